// A private PulseAudio server for the microphone tests of one process: its own folder, its own unix
// socket with a cookie, no session bus, no autospawn. A sine (amplitude 0.5: −9.03 dBFS RMS, −6.02 peak)
// plays into a null sink whose monitor is the server's default capture device, so that `pulsesrc` hears
// a real sound server deliver sound. (The server's own sine source delivers in two-second blocks, far
// too coarse for a microphone.)
//
//   std::string why;
//   auto server = pulse_test::PulseServer::start(&why);
//   ASSERT_TRUE(server) << why;
//   ...                 // the process's PulseAudio clients now reach this server
//   server->kill();     // as a crash would end it
//
// While a server object lives, PULSE_SERVER, PULSE_COOKIE and PULSE_CLIENTCONFIG of this process name
// it; they are put back when it goes, so one lives at a time (end the old one before starting another). The server dies with the thread that started it, so a crashed
// test leaves none behind. Every wait has a deadline.
// Threading: main thread (it changes the process's environment).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pulse_test {

class PulseServer {
 public:
  // The tone of the sine source, in hertz.
  static constexpr int kToneHz = 440;

  // A running server, or null with `why` saying what went wrong (its log included).
  static std::unique_ptr<PulseServer> start(std::string* why, double deadlineSeconds = 15) {
    if (liveCount() > 0) {
      if (why) *why = "another PulseServer of this process still lives: end it first";
      return nullptr;
    }
    std::unique_ptr<PulseServer> server(new PulseServer());
    std::string failure = server->launch(deadlineSeconds);
    if (!failure.empty()) {
      if (why) *why = failure;
      return nullptr;
    }
    return server;
  }

  ~PulseServer() {
    --liveCount();
    stop();
    for (auto& [name, value] : m_savedEnvironment) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Ends the server at once (SIGKILL), as a crash would; its clients see the connection drop.
  void kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    reap(5);
  }
  // Ends it politely, then by force after a deadline.
  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    if (!reap(5)) kill();
  }
  bool isRunning() { return m_pid > 0 && !reap(0); }
  std::string log() const {
    std::ifstream in(m_folder / "log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  PulseServer() { ++liveCount(); }
  static int& liveCount() {
    static int count = 0;
    return count;
  }

  std::string launch(double deadlineSeconds) {
    char folder[] = "/tmp/brivan-pulse.XXXXXX";  // short: a socket path has at most 107 bytes
    if (!mkdtemp(folder)) return std::string("no folder for the server: ") + std::strerror(errno);
    m_folder = folder;
    const std::string dir = m_folder.string(), socketPath = dir + "/native", cookie = dir + "/cookie";
    std::filesystem::create_directories(m_folder / "runtime");
    std::filesystem::create_directories(m_folder / "state");
    std::ofstream(m_folder / "client.conf") << "autospawn = no\n";
    const std::string program = findProgram("pulseaudio");
    if (program.empty()) return "pulseaudio is not installed (scripts/bootstrap installs it)";

    // The server's sinks render in blocks as long as the longest latency their streams allow, two
    // seconds when none asks: a quiet loopback asks for 10 ms, so that the monitor delivers at once.
    // The socket comes last, so that everything else is there once a client can connect.
    std::ofstream(m_folder / "server.pa") << "load-module module-null-sink sink_name=room rate=48000\n"
                                          << "load-module module-sine sink=room frequency=" << kToneHz << "\n"
                                          << "load-module module-null-source source_name=quiet\n"
                                          << "load-module module-loopback source=quiet sink=room latency_msec=10\n"
                                          << "set-default-source room.monitor\n"
                                          << "load-module module-native-protocol-unix socket=" << socketPath
                                          << " auth-cookie=" << cookie << "\n";
    // -n: none of the system's default modules. Not --system: a per-user server, run as whoever we are.
    std::vector<std::string> args = {program, "-n", "-F", dir + "/server.pa", "--daemonize=no", "--system=no",
                                     "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
                                     "--high-priority=no", "--log-target=stderr", "--log-level=warning"};
    std::vector<std::string> env = {"HOME=" + dir, "XDG_RUNTIME_DIR=" + dir + "/runtime",
                                    "PULSE_RUNTIME_PATH=" + dir + "/runtime", "PULSE_STATE_PATH=" + dir + "/state",
                                    // no session bus: nothing may start a bus daemon for the server
                                    "DBUS_SESSION_BUS_ADDRESS=disabled:", "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string logPath = dir + "/log";
    const pid_t parent = getpid();

    m_pid = fork();
    if (m_pid < 0) return std::string("fork failed: ") + std::strerror(errno);
    if (m_pid == 0) {  // only async-signal-safe calls from here to exec
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }

    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
    while (!accepts(socketPath)) {
      if (reap(0)) return "pulseaudio exited before it listened; its log:\n" + log();
      if (std::chrono::steady_clock::now() >= until) {
        stop();
        return "pulseaudio did not listen within " + std::to_string(deadlineSeconds) + " s; its log:\n" + log();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    setEnvironment("PULSE_SERVER", "unix:" + socketPath);
    setEnvironment("PULSE_COOKIE", cookie);
    setEnvironment("PULSE_CLIENTCONFIG", dir + "/client.conf");
    // The first block a fresh server renders is two seconds long, whatever its streams ask for: let a
    // first recording client sit it out, so that the tests' clients hear sound at once.
    const int seconds = int(std::max(1.0, deadlineSeconds));
    const std::string prime = "timeout " + std::to_string(seconds) +
                              " parec --raw --latency-msec=10 2>/dev/null | head -c 8192 | wc -c";
    std::string got;
    if (std::FILE* p = popen(prime.c_str(), "r")) {
      char line[64];
      while (std::fgets(line, sizeof line, p)) got += line;
      pclose(p);
    }
    if (std::atoi(got.c_str()) != 8192) {
      stop();
      return "pulseaudio delivered no sound within " + std::to_string(seconds) + " s; its log:\n" + log();
    }
    return {};
  }

  // Whether a connection to the socket is taken (the server listens once its modules are loaded).
  static bool accepts(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

  static std::string findProgram(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      const auto path = std::filesystem::path(dir) / name;
      if (access(path.c_str(), X_OK) == 0) return path.string();
    }
    return {};
  }

  // Whether the server has exited (and was reaped), waiting at most `seconds` for it.
  bool reap(double seconds) {
    if (m_pid <= 0) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void setEnvironment(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    m_savedEnvironment.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }

  std::filesystem::path m_folder;
  pid_t m_pid = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_savedEnvironment;
};

}  // namespace pulse_test
