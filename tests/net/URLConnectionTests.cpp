// The older connection style: challenges answered through the sender, then response, data, end.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "TlsTestServer.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/net/URLConnection.h"

using namespace platform;
using nettest::pki;
using nettest::TlsTestServer;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Compilers that lack __has_feature skip this block; the last test therefore also looks at the
// __SANITIZE_ macros.
#define BRIVAN_UNDER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define BRIVAN_UNDER_TSAN 1
#endif
#endif

namespace {

// Writes each callback down as one word in `events`, so a test can compare the whole sequence of a
// load. `mode` picks the reply to every challenge of that load.
class RecordingConnectionDelegate : public URLConnectionDelegate {
 public:
  enum class Mode { AnswerWithArchive, Cancel, DefaultOnly, Ignore } mode = Mode::AnswerWithArchive;
  std::vector<std::string> events;
  std::vector<long> failureCounts;
  std::optional<Error> error;
  Data data;
  int status = 0;
  // Sticky: one challenge delivered off the main thread turns it false for good.
  bool onMain = true;

  void connection_willSendRequestForAuthenticationChallenge(const std::shared_ptr<URLConnection>&,
                                                            const URLAuthenticationChallenge& challenge) override {
    onMain = onMain && RunLoop::isMainThread();
    const auto& method = challenge.protectionSpace().authenticationMethod();
    // Any method other than server trust is recorded as "client". The event is pushed before the
    // reply, so even a challenge left unanswered shows up in the list.
    events.push_back(method == kURLAuthenticationMethodServerTrust ? "trust" : "client");
    failureCounts.push_back(challenge.previousFailureCount());
    ASSERT_TRUE(challenge.sender());
    switch (mode) {
      case Mode::Ignore:
        return;  // the sender goes away unanswered
      case Mode::Cancel:
        challenge.sender()->cancelAuthenticationChallenge(challenge);
        return;
      case Mode::DefaultOnly:
        challenge.sender()->performDefaultHandlingForAuthenticationChallenge(challenge);
        return;
      case Mode::AnswerWithArchive:
        break;
    }
    // The trust challenge is answered with the trust object it carried itself; the other kind gets
    // the identity and chain of the archive's first item.
    if (method == kURLAuthenticationMethodServerTrust) {
      challenge.sender()->useCredential_forAuthenticationChallenge(
          URLCredential::credentialForTrust(challenge.protectionSpace().serverTrust()), challenge);
    } else {
      auto items = SecPKCS12Import(nettest::readFile(pki("client.p12")), "");
      ASSERT_TRUE(items.ok());
      challenge.sender()->useCredential_forAuthenticationChallenge(
          URLCredential::credentialWithIdentity_certificates_persistence(items->front().identity, items->front().chain,
                                                                         URLCredentialPersistence::ForSession),
          challenge);
    }
  }
  void connection_didReceiveResponse(const std::shared_ptr<URLConnection>&, const HTTPURLResponse& r) override {
    events.push_back("response");
    status = r.statusCode();
  }
  void connection_didReceiveData(const std::shared_ptr<URLConnection>&, const Data& d) override {
    events.push_back("data");
    // Appends, since a body may come in several calls; each call also adds its own "data" event.
    data.insert(data.end(), d.begin(), d.end());
  }
  void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override { events.push_back("finish"); }
  void connection_didFailWithError(const std::shared_ptr<URLConnection>&, const Error& e) override {
    events.push_back("fail");
    error = e;
  }
  // Looks at the last event only, and is false while nothing has happened yet. `run` polls it to
  // learn that a load ended either way.
  bool over() const { return !events.empty() && (events.back() == "finish" || events.back() == "fail"); }
};

class NetURLConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any load starts. The default-handling test passes its trust challenge without
    // supplying a credential of its own.
    Settings::shared().set(settings::kExtraTrustAnchors, pki("ca.pem"));
    m_server.server().Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>页</p>", "text/html"); });
    ASSERT_TRUE(m_server.start());
  }
  void TearDown() override { Settings::shared().resetAll(); }

  // Creates a connection that is expected to run at once, then turns the main run loop until the
  // load finishes or fails, for at most 20 s. A failed load must count as finished too.
  std::shared_ptr<RecordingConnectionDelegate> run(RecordingConnectionDelegate::Mode mode) {
    auto delegate = std::make_shared<RecordingConnectionDelegate>();
    delegate->mode = mode;
    auto connection = URLConnection::connectionWithRequest_delegate(URLRequest(m_server.url("/page")), delegate);
    EXPECT_TRUE(connection->isRunning());
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return delegate->over(); }, seconds(20)));
    EXPECT_TRUE(connection->isFinished());
    return delegate;
  }

  TlsTestServer m_server;
};

}  // namespace

TEST_F(NetURLConnection, ChallengesComeFirstThenTheAnswerOnTheMainThread) {
  auto d = run(RecordingConnectionDelegate::Mode::AnswerWithArchive);
  EXPECT_EQ(d->events, (std::vector<std::string>{"trust", "client", "response", "data", "finish"}));
  EXPECT_EQ(d->failureCounts, (std::vector<long>{0, 0}));
  EXPECT_TRUE(d->onMain);
  EXPECT_EQ(d->status, 200);
  EXPECT_EQ(stringFromData(d->data), "<p>页</p>");
}

TEST_F(NetURLConnection, CancelledOrUnansweredChallengesFailTheLoad) {
  // Each mode gets a fresh delegate and connection. The load ends at the trust challenge, so no
  // "client" event follows, and silence gives the same error code as an explicit cancel.
  for (auto mode : {RecordingConnectionDelegate::Mode::Cancel, RecordingConnectionDelegate::Mode::Ignore}) {
    auto d = run(mode);
    EXPECT_EQ(d->events, (std::vector<std::string>{"trust", "fail"}));
    ASSERT_TRUE(d->error);
    EXPECT_EQ(d->error->code, kURLErrorUserCancelledAuthentication);
  }
}

TEST_F(NetURLConnection, DefaultHandlingSendsNoClientCertificate) {
  auto d = run(RecordingConnectionDelegate::Mode::DefaultOnly);
  // Default handling gets past the trust step; the load then fails because the server insists on a
  // client certificate.
  EXPECT_EQ(d->events, (std::vector<std::string>{"trust", "client", "fail"}));
  ASSERT_TRUE(d->error);
  EXPECT_EQ(d->error->code, kURLErrorClientCertificateRequired);
}

TEST_F(NetURLConnection, CancelStopsTheDelegateCalls) {
  auto delegate = std::make_shared<RecordingConnectionDelegate>();
  // Created unstarted, so that start and cancel follow each other without the main run loop
  // turning in between.
  auto connection = URLConnection::connectionWithRequest_delegate_startImmediately(URLRequest(m_server.url("/page")),
                                                                                  delegate, false);
  EXPECT_FALSE(connection->isRunning());
  connection->start();
  connection->cancel();
  // The condition is never true, so the loop runs the full half second and gives late callbacks
  // time to show up.
  RunLoop::main().runUntil([] { return false; }, seconds(0.5));
  EXPECT_TRUE(delegate->events.empty() || delegate->events.back() != "finish");
  EXPECT_FALSE(delegate->error);
  EXPECT_TRUE(connection->isFinished());
}

TEST_F(NetURLConnection, AProcessMayExitWithLoadsInFlight) {
#if defined(__SANITIZE_ADDRESS__) || defined(BRIVAN_UNDER_ASAN)
  GTEST_SKIP() << "the leak checker stalls in forked children of a threaded process; the plain build runs this";
#endif
#if defined(BRIVAN_UNDER_TSAN) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot start threads in the fork of a threaded process; the plain build runs this";
#endif
  // Loads still in their handshake or waiting for an answer when the host application exits.
  m_server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Longer than the longest wait of a child below (80 ms), so these loads are still unanswered
    // when it exits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content("late", "text/plain");
  });
  for (int round = 0; round < 6; ++round) {
    // Only the forking thread exists in the child; the server's threads stay in the parent and
    // answer the child's loads from there.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<std::shared_ptr<URLConnection>> loads;
      for (int i = 0; i < 4; ++i)
        loads.push_back(URLConnection::connectionWithRequest_delegate(
            URLRequest(m_server.url(i % 2 ? "/slow" : "/page")), std::make_shared<RecordingConnectionDelegate>()));
      // Rounds 0 to 5 wait 5, 20, 35, 50, 65 and 80 ms, so the exit meets the loads at different
      // stages.
      RunLoop::main().runUntil([] { return false; }, milliseconds(5 + round * 15));
      // Runs exit handlers and static destructors, which _exit would skip. `loads` is not
      // destroyed first, because exit does not unwind the stack.
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, hence the order; a child killed by a
    // signal is reported with its number.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << (WIFSIGNALED(status) ? ": killed by signal " + std::to_string(WTERMSIG(status)) : "");
  }
}
