// The services as programs, the way a host developer runs them: their help, and that they serve
// everything the demo's flows use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ServiceClients.h"
#include "platform/testing/TestEnvironment.h"

using namespace servicetest;

namespace {

// A program run with its output read through a pipe; ended (SIGTERM, then SIGKILL) when it goes.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    // O_CLOEXEC closes both pipe ends at exec, while the dup2 copies on 1 and 2 stay open. The
    // program thus holds the write side only as its stdout and stderr, and closing those gives the
    // reader end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      // These pointers reach into args, so the strings must stay untouched until execv; the array
      // has to end with a null pointer.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test process, which would otherwise run or be flushed twice.
      _exit(127);
    }
    ::close(out[1]);
    m_out = out[0];
  }
  ~Program() {
    // A program already reaped gets no signal, because its process id may belong to another
    // process by then.
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGTERM);
      if (!waitExit(10)) {
        ::kill(m_pid, SIGKILL);
        // Waiting again after SIGKILL reaps the child, so no zombie is left behind.
        waitExit(10);
      }
    }
    if (m_out >= 0) ::close(m_out);
  }

  // Output until `pattern` matches it (or `seconds` pass, or the program closes its output).
  std::string readUntil(const std::regex& pattern, double seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[4096];
    // The search covers everything read since the start, so a pattern that came in an earlier call
    // returns at once. The result doesn't say whether it matched; callers search the text again.
    while (!std::regex_search(m_text, pattern) && std::chrono::steady_clock::now() < until) {
      pollfd p{m_out, POLLIN, 0};
      // Polling in 100 ms slices lets the loop check its deadline even while the program prints
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) break;
      m_text.append(buf, static_cast<size_t>(n));
    }
    return m_text;
  }
  // Whether it ended within `seconds`; its exit code in *code.
  bool waitExit(double seconds, int* code = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // WNOHANG returns at once while the child runs. A successful call reaps it, and m_exited
      // then keeps the destructor from signalling.
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        // Death by a signal gives -1, so a test expecting 0 also fails when the program was killed
        // instead of returning.
        if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void terminate() { ::kill(m_pid, SIGTERM); }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  bool m_exited = false;
  std::string m_text;
};

TEST(ServicePrograms, BothExplainThemselves) {
  for (const char* program : {BRIVAN_CARD_SERVICE_PROGRAM, BRIVAN_VERIFICATION_SERVICE_PROGRAM}) {
    SCOPED_TRACE(program);
    Program p({program, "--help"});
    // In this regex syntax [^]* also crosses line breaks, which a dot would not, so the two
    // options may stand on different lines of the help.
    std::string text = p.readUntil(std::regex("--port[^]*--help"));
    int code = -1;
    ASSERT_TRUE(p.waitExit(10, &code));
    EXPECT_EQ(code, 0);
    EXPECT_NE(text.find("usage:"), std::string::npos);
  }
}

TEST(ServicePrograms, TheCardServiceServesTheFlowsPagesTheirEndpointsAndThePaymentPage) {
  auto web = platform::testing::scratchDirectory() / "program-web";
  std::filesystem::create_directories(web);
  std::ofstream(web / "index.html") << "<!doctype html><title>开卡</title>";
  // The refusal checks below look for this exact text in the response bodies.
  std::ofstream(web / ".secret") << "not for the web";
  // Port 0 lets the system choose free ports, so parallel runs don't collide; the real numbers are
  // read from the printed lines.
  Program p({BRIVAN_CARD_SERVICE_PROGRAM, "--host", "127.0.0.1", "--port", "0", "--pay-host", "127.0.0.1", "--web-root",
             web.string(), "--register", "app-p:key-p"});
  std::smatch card, pay;
  std::regex cardLine("listening on https://127\\.0\\.0\\.1:(\\d+)"), payLine("WeChat Pay pages on https://127\\.0\\.0\\.1:(\\d+)");
  // Waiting for the payment line alone is enough only while the card service's line is printed
  // before it.
  std::string text = p.readUntil(payLine);
  ASSERT_TRUE(std::regex_search(text, card, cardLine)) << text;
  ASSERT_TRUE(std::regex_search(text, pay, payLine)) << text;
  EXPECT_EQ(text.find("key-p"), std::string::npos);
  int cardPort = std::stoi(card[1]), payPort = std::stoi(pay[1]);

  auto c = client("127.0.0.1", cardPort);
  auto config = c->Post("/web/api/config", "{}", "application/json");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200) << config->body;
  // The configuration must name the port really bound for the payment pages, which is known only
  // once the program runs.
  EXPECT_NE(config->body.find("https://127.0.0.1:" + std::to_string(payPort)), std::string::npos) << config->body;
  auto numbers = c->Post("/web/api/numbers", "{}", "application/json");
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->status, 200);
  auto page = c->Get("/web/sdk/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // A NUL in the path would cut the file name short; hidden files stay hidden.
  for (const char* path : {"/web/sdk/index.html%00.png", "/web/sdk/.secret", "/web/sdk/%2esecret"}) {
    auto refused = c->Get(path);
    ASSERT_TRUE(refused) << path;
    EXPECT_GE(refused->status, 400) << path;
    EXPECT_EQ(refused->body.find("not for the web"), std::string::npos) << path;
  }
  auto payClient = client("127.0.0.1", payPort);
  auto payPage = payClient->Get("/pay/h5.html?orderId=S1&amount=19&redirect_url=https%3A%2F%2F127.0.0.1%2F");
  ASSERT_TRUE(payPage);
  // Any answer but a 404 or a server error passes: this shows that the route exists, not what the
  // page holds.
  EXPECT_LT(payPage->status, 500);
  EXPECT_NE(payPage->status, 404);

  p.terminate();
  int code = -1;
  // SIGTERM has to lead to an orderly return with code 0; a program simply killed by the signal
  // would give -1.
  EXPECT_TRUE(p.waitExit(15, &code));
  EXPECT_EQ(code, 0);
}

TEST(ServicePrograms, TheVerificationServiceRunsOnTheTestCertificateByDefault) {
  Program p({BRIVAN_VERIFICATION_SERVICE_PROGRAM, "--address", "127.0.0.1", "--port", "0", "--app-id", "app-v",
             "--app-secret", "secret-v"});
  std::smatch m;
  std::string text = p.readUntil(std::regex("on https://127\\.0\\.0\\.1:(\\d+)/yvsdk/call"));
  ASSERT_TRUE(std::regex_search(text, m, std::regex("on https://127\\.0\\.0\\.1:(\\d+)/yvsdk/call"))) << text;
  auto c = client("127.0.0.1", std::stoi(m[1]));
  auto answer = c->Post("/yvsdk/call",
                        R"({"type":"INIT_V3","uid":"u1","appId":"app-v","appSecret":"secret-v","body":{"mobileNo":"","device":{}}})",
                        "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("\"sessionId\""), std::string::npos) << answer->body;
}

}  // namespace
