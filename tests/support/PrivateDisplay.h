// A private X server for the window tests of one process, started before the toolkit opens a display,
// so that the real input events (xdotool, through the server's XTest extension) of parallel tests
// never meet.
//
//   if (!wintest::PrivateDisplay::ensure()) GTEST_SKIP() << "no Xvfb to start";
//   wintest::xdotool("mousemove --window " + id + " 20 40 click 1");
//
// Threading: main thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace wintest {

// The display scale the tests run at: the screen's default scale, so the window's pixels are the
// renderer's pixels one for one.
inline constexpr int kDeviceScale = 2;

class PrivateDisplay {
 public:
  static bool ensure() {
    static PrivateDisplay d;
    return d.m_ok;
  }
  ~PrivateDisplay() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }

 private:
  PrivateDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x1400x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GDK_SCALE", std::to_string(kDeviceScale).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    m_ok = true;
  }
  pid_t m_pid = -1;
  bool m_ok = false;
};

inline bool hasXdotool() { return std::system("command -v xdotool >/dev/null") == 0; }
inline bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

// xdotool's words that put the pointer at a point of the window, given in the window's points.
inline std::string pointerAt(const std::string& windowId, double x, double y) {
  return "mousemove --window " + windowId + " " + std::to_string(static_cast<int>(x * kDeviceScale)) + " " +
         std::to_string(static_cast<int>(y * kDeviceScale));
}

}  // namespace wintest
