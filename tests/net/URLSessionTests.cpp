// URL sessions against real HTTPS servers on loopback: trust evaluation, client certificates asked
// during the handshake, completions on the main run loop, time-outs and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "TlsTestServer.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/net/Security.h"
#include "platform/net/URLSession.h"

using namespace platform;
using nettest::pki;
using nettest::TlsTestServer;

namespace {

// The first three answers call the handler before the challenge method returns. Drop lets the
// handler be destroyed uncalled, while Never stores it, so the session gets neither an answer nor
// a sign that none will come.
enum class Answer { Default, UseCredential, Cancel, Drop, Never };

// Records each challenge before answering it from the script in its public fields. Nothing here is
// locked: the fixture's sessions deliver on the main queue, and the tests read the records on the
// main thread between runs of its loop.
class TestDelegate : public URLSessionDelegate {
 public:
  Answer trustAnswer = Answer::Default;
  Answer clientAnswer = Answer::UseCredential;
  // File name resolved through pki(). It is read only when a client certificate challenge is
  // answered with UseCredential, so other scripts ignore it.
  std::string archive = "client.p12";

  struct Seen {
    std::string method, host;
    bool onMain;
    // The verdict at the moment of the challenge; also false when the challenge carries no server
    // trust.
    bool trustEvaluates;
    std::vector<std::string> names;
  };
  std::vector<Seen> seen;
  // A count rather than a flag, so that a second notice would fail a comparison with 1.
  int invalidations = 0;

  void URLSession_didReceiveChallenge_completionHandler(const std::shared_ptr<URLSession>&,
                                                        const URLAuthenticationChallenge& challenge,
                                                        URLSessionChallengeCompletionHandler handler) override {
    const auto& space = challenge.protectionSpace();
    // The trust is evaluated here whatever answer follows, so a script that cancels or drops still
    // leaves a verdict in the record.
    Seen s{space.authenticationMethod(), space.host(), RunLoop::isMainThread(),
           space.serverTrust() && space.serverTrust()->evaluate(), space.distinguishedNames()};
    seen.push_back(s);
    // Only server trust has its own script. Any other method takes clientAnswer, so under the
    // default UseCredential it would be answered with a client certificate. A test of another
    // method needs its own delegate, as the Basic one does.
    Answer a = s.method == kURLAuthenticationMethodServerTrust ? trustAnswer : clientAnswer;
    switch (a) {
      case Answer::Default:
        handler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
        break;
      case Answer::Cancel:
        handler(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
        break;
      case Answer::Drop:
        break;  // the handler goes away unanswered
      case Answer::Never:
        // Moving the handler into the member keeps it alive past this call. Left in the parameter
        // it would be destroyed on return and the case would turn into Drop, which ends in a
        // cancellation instead of a time-out.
        m_kept = std::move(handler);
        break;
      case Answer::UseCredential:
        if (s.method == kURLAuthenticationMethodServerTrust) {
          // Offering this credential does not overrule the evaluation: the case
          // UnknownCAEvenWithCredential takes this branch and still expects the certificate to be
          // refused as untrusted.
          handler(URLSessionAuthChallengeDisposition::UseCredential,
                  URLCredential::credentialForTrust(space.serverTrust()));
        } else {
          // The archive is imported anew for each challenge. Its first item supplies both the
          // private identity and the chain sent along with it.
          auto items = SecPKCS12Import(nettest::readFile(pki(archive)), "");
          // A failed import returns from this method here, before front() is reached, and leaves
          // the handler unanswered as in Drop.
          ASSERT_TRUE(items.ok());
          handler(URLSessionAuthChallengeDisposition::UseCredential,
                  URLCredential::credentialWithIdentity_certificates_persistence(
                      items->front().identity, items->front().chain, URLCredentialPersistence::ForSession));
        }
        break;
    }
  }
  void URLSession_didBecomeInvalidWithError(const std::shared_ptr<URLSession>&, const std::optional<Error>&) override {
    ++invalidations;
  }

  // Compares the text of the method names and adds each result as 0 or 1, so one trust and one
  // certificate challenge give 1 for either name.
  int count(const char* method) const {
    int n = 0;
    for (const auto& s : seen) n += s.method == method;
    return n;
  }

 private:
  URLSessionChallengeCompletionHandler m_kept;
};

// What one completion handed over. The optionals keep "no data" apart from an empty body, which
// the fault tests need when they check that data is absent.
struct Outcome {
  bool done = false;
  bool onMain = false;
  std::optional<Data> data;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;
  // Gives an empty string for absent data as well as for an empty body; check data itself where
  // the difference matters.
  std::string text() const { return data ? stringFromData(*data) : ""; }
};

class NetURLSession : public ::testing::Test {
 protected:
  // The test servers' certificates come from a private CA, so default trust handling refuses them
  // unless that CA is added as an anchor first.
  void SetUp() override { Settings::shared().set(settings::kExtraTrustAnchors, pki("ca.pem")); }
  // Settings is one shared object for the whole process, so an anchor left behind would make later
  // tests trust the test CA too.
  void TearDown() override { Settings::shared().reset(settings::kExtraTrustAnchors); }

  // Uses the main queue for delivery, so callbacks arrive only while a test runs the main run
  // loop, as load() does.
  std::shared_ptr<URLSession> session(std::shared_ptr<TestDelegate> delegate) {
    return URLSession::sessionWithConfiguration_delegate_delegateQueue(
        URLSessionConfiguration::ephemeralSessionConfiguration(), std::move(delegate), DispatchQueue::main());
  }

  // Turns the asynchronous task into a blocking call: it starts the task, runs the main loop until
  // the completion sets done, and returns a copy of the result. Call it on the main thread. If the
  // wait runs out, the test is marked as failed and the returned Outcome still has done == false
  // and no error.
  Outcome load(const std::shared_ptr<URLSession>& s, URLRequest request, double wait = 20) {
    // Shared with the completion, because a completion that comes after the wait has run out would
    // otherwise write into a dead stack frame.
    auto out = std::make_shared<Outcome>();
    auto task = s->dataTaskWithRequest_completionHandler(
        std::move(request), [out](std::optional<Data> d, std::optional<HTTPURLResponse> r, std::optional<Error> e) {
          out->done = true;
          out->onMain = RunLoop::isMainThread();
          out->data = std::move(d);
          out->response = std::move(r);
          out->error = std::move(e);
        });
    task->resume();
    // EXPECT and not ASSERT, since a fatal check can only be used in a function returning void.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return out->done; }, seconds(wait)));
    return *out;
  }
};

TEST_F(NetURLSession, PostOverMutualTLSAsksBothChallengesAndCompletesOnMain) {
  TlsTestServer server;
  // Filled on a server thread. The handler sets both before it answers, so they hold their values
  // once load() has returned.
  std::string seenBody, seenType;
  server.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seenBody = req.body;
    seenType = req.get_header_value("content-type");
    res.set_header("X-Answer", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  ASSERT_TRUE(server.start());
  auto delegate = std::make_shared<TestDelegate>();
  auto s = session(delegate);

  URLRequest request(server.url("/echo"));
  request.setHTTPMethod("POST");
  request.setValue_forHTTPHeaderField("application/json", "content-type");
  // The line breaks and spaces are deliberate: a body that was reformatted on its way would no
  // longer equal seenBody.
  request.setHTTPBody(dataFromString("{\n  \"a\": 1\n}"));
  Outcome out = load(s, request);

  // The message dereferences error, which is empty on success. That works because the streamed
  // operands are evaluated only when the check fails.
  ASSERT_FALSE(out.error) << out.error->toString();
  EXPECT_TRUE(out.onMain);
  EXPECT_EQ(out.text(), "{\"ok\":true}");
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->statusCode(), 200);
  // Set as X-Answer and asked for as x-answer: header lookup ignores case.
  EXPECT_EQ(out.response->valueForHTTPHeaderField("x-answer"), "yes");
  EXPECT_EQ(out.response->MIMEType(), "application/json");
  EXPECT_EQ(seenBody, "{\n  \"a\": 1\n}");
  EXPECT_EQ(seenType, "application/json");
  // Fatal checks, because front() and back() below need recorded entries. The handshake verifies
  // the server before the client certificate is chosen, so front() is the trust challenge and
  // back() the certificate one.
  ASSERT_EQ(delegate->count(kURLAuthenticationMethodServerTrust), 1);
  ASSERT_EQ(delegate->count(kURLAuthenticationMethodClientCertificate), 1);
  for (const auto& seen : delegate->seen) {
    EXPECT_TRUE(seen.onMain);
    EXPECT_EQ(seen.host, "127.0.0.1");
  }
  EXPECT_TRUE(delegate->seen.front().trustEvaluates);
  // The server names the CA it accepts client certificates from.
  ASSERT_FALSE(delegate->seen.back().names.empty());
  EXPECT_NE(delegate->seen.back().names.front().find("Brivan Test CA"), std::string::npos);
}

// A null client CA makes the server request no certificate. The delegate would still offer one if
// asked, so a count of 0 shows that the challenge never arose, not that it was declined.
TEST_F(NetURLSession, ClientCertificateIsAskedOnlyWhenTheServerRequestsOne) {
  TlsTestServer server("server", nullptr);
  server.server().Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  ASSERT_TRUE(server.start());
  auto delegate = std::make_shared<TestDelegate>();
  Outcome out = load(session(delegate), URLRequest(server.url("/plain")));
  ASSERT_FALSE(out.error) << out.error->toString();
  EXPECT_EQ(out.text(), "hi");
  EXPECT_EQ(delegate->count(kURLAuthenticationMethodServerTrust), 1);
  EXPECT_EQ(delegate->count(kURLAuthenticationMethodClientCertificate), 0);
}

// An HTTP error status is a successful transfer: error stays empty while response and data are
// filled. Callers that want an error build it from those two with httpStatusError().
TEST_F(NetURLSession, ErrorStatusesArriveAsAnswersWithTheirBodies) {
  TlsTestServer server;
  server.server().Post("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"code\":\"E\"}", "application/json");
  });
  ASSERT_TRUE(server.start());
  URLRequest request(server.url("/fail"));
  request.setHTTPMethod("POST");
  Outcome out = load(session(std::make_shared<TestDelegate>()), request);
  ASSERT_FALSE(out.error) << out.error->toString();
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->statusCode(), 500);
  auto asError = httpStatusError(*out.response, *out.data);
  ASSERT_TRUE(asError);
  EXPECT_EQ(asError->httpStatus, 500);
  EXPECT_EQ(stringFromData(Data(asError->responseData)), "{\"code\":\"E\"}");
  // 399 is the last status below the error range, so it yields no error where 500 above did.
  EXPECT_FALSE(httpStatusError(HTTPURLResponse("u", 399, {}), {}));
}

TEST_F(NetURLSession, ASecureRequestFollowsRedirectsOnlyToSecureAddresses) {
  // A plain HTTP listener that would receive the body in clear if the redirect were followed.
  httplib::Server plain;
  // Atomic because the listener's thread sets it and this thread reads it.
  std::atomic<bool> plainReached{false};
  plain.Post("/leak", [&](const httplib::Request&, httplib::Response& res) {
    plainReached = true;
    res.set_content("leaked", "text/plain");
  });
  // Binding comes first because the redirect below needs the port number; the thread then only has
  // to accept connections.
  int plainPort = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(plainPort, 0);
  std::thread plainThread([&] { plain.listen_after_bind(); });

  TlsTestServer server;
  server.server().Post("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
    // Status 307 tells the client to repeat the same method and body at the new address, so
    // following it would send the form data there.
    res.status = 307;
    res.set_header("Location", "http://127.0.0.1:" + std::to_string(plainPort) + "/leak");
  });
  server.server().Post("/to-secure", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    // Built inside the handler, when the server is already running and its address is settled.
    res.set_header("Location", server.url("/landing"));
  });
  server.server().Post("/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("landed:" + req.body, "text/plain");
  });
  ASSERT_TRUE(server.start());

  // The second path is the control: it shows that redirects are followed and the body is sent
  // again, so the refusal of the first comes from the target's scheme and not from redirects being
  // off. Each path gets a fresh session.
  for (const char* path : {"/to-plain", "/to-secure"}) {
    URLRequest request(server.url(path));
    request.setHTTPMethod("POST");
    request.setHTTPBody(dataFromString("appKey=secret"));
    Outcome out = load(session(std::make_shared<TestDelegate>()), request);
    if (std::string(path) == "/to-plain") {
      EXPECT_TRUE(out.error) << "a redirect from HTTPS to HTTP must not be followed";
    } else {
      ASSERT_FALSE(out.error) << out.error->toString();
      EXPECT_EQ(out.text(), "landed:appKey=secret");
    }
  }
  // The error alone would not show that nothing was sent; this shows that the clear-text handler
  // never ran.
  EXPECT_FALSE(plainReached.load());
  // stop() makes listen_after_bind() return. Joining first would wait forever.
  plain.stop();
  plainThread.join();
}

// Faults of the peer or the answer to a challenge: each ends as an error of the task.
struct FaultCase {
  // Also becomes the name of the test instance, so it must be unique in the table and consist of
  // letters, digits or underscores.
  const char* name;
  const char* serverCert;
  const char* clientCA;
  const char* host;  // the name the client uses
  Answer trust, client;
  // Matters only if the handshake gets as far as the certificate challenge and client is
  // UseCredential.
  const char* archive;
  // The expected code within kURLErrorDomain.
  long code;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. Without it a failing case is printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class NetURLSessionFault : public NetURLSession, public ::testing::WithParamInterface<FaultCase> {};

// Runs one row of the table: the server gets the row's certificate and CA, the delegate gets its
// answers. The test anchor from the base fixture is in place, so a refusal stems from the row and
// not from a missing CA.
TEST_P(NetURLSessionFault, EndsAsError) {
  const FaultCase& c = GetParam();
  TlsTestServer server(c.serverCert, c.clientCA);
  bool reached = false;
  server.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("x", "text/plain");
  });
  ASSERT_TRUE(server.start());
  auto delegate = std::make_shared<TestDelegate>();
  // The script has to be complete before load(), because the delegate reads it when the challenges
  // arrive.
  delegate->trustAnswer = c.trust;
  delegate->clientAnswer = c.client;
  delegate->archive = c.archive;
  Outcome out = load(session(delegate), URLRequest(server.url("/x", c.host)));
  ASSERT_TRUE(out.error) << "answer: " << out.text();
  EXPECT_EQ(out.error->domain, kURLErrorDomain);
  EXPECT_EQ(out.error->code, c.code) << out.error->toString();
  EXPECT_FALSE(out.data);
  // The fault must stop the exchange before the request is handled; an error reported after the
  // handler had run would fail here.
  EXPECT_FALSE(reached);
}

// The first four rows fail the trust evaluation, and two of the others stop at the trust
// challenge: cancelling and dropping the handler give the same code. The last three pass trust and
// fail over the client certificate, with three codes to tell apart: Default, which sends none,
// ends as required; Cancel ends as cancelled; and the archive rogue-client.p12 is sent but refused
// by the server, which ends as rejected.
INSTANTIATE_TEST_SUITE_P(
    NetTLS, NetURLSessionFault,
    ::testing::Values(
        FaultCase{"UnknownCA", "rogue-server", "ca.pem", "", Answer::Default, Answer::UseCredential, "client.p12",
                  kURLErrorServerCertificateUntrusted},
        FaultCase{"UnknownCAEvenWithCredential", "rogue-server", "ca.pem", "", Answer::UseCredential,
                  Answer::UseCredential, "client.p12", kURLErrorServerCertificateUntrusted},
        FaultCase{"Expired", "expired", "ca.pem", "", Answer::Default, Answer::UseCredential, "client.p12",
                  kURLErrorServerCertificateUntrusted},
        FaultCase{"WrongHostName", "payment", "ca.pem", "", Answer::Default, Answer::UseCredential, "client.p12",
                  kURLErrorServerCertificateUntrusted},
        FaultCase{"TrustCancelled", "server", "ca.pem", "", Answer::Cancel, Answer::UseCredential, "client.p12",
                  kURLErrorCancelled},
        FaultCase{"TrustHandlerDropped", "server", "ca.pem", "", Answer::Drop, Answer::UseCredential, "client.p12",
                  kURLErrorCancelled},
        FaultCase{"NoClientCertificate", "server", "ca.pem", "", Answer::Default, Answer::Default, "client.p12",
                  kURLErrorClientCertificateRequired},
        FaultCase{"ClientCertificateCancelled", "server", "ca.pem", "", Answer::Default, Answer::Cancel, "client.p12",
                  kURLErrorCancelled},
        FaultCase{"ClientFromUnknownCA", "server", "ca.pem", "", Answer::Default, Answer::UseCredential,
                  "rogue-client.p12", kURLErrorClientCertificateRejected}),
    [](const ::testing::TestParamInfo<FaultCase>& tp) { return std::string(tp.param.name); });

// Starts one server for each host name with the same certificate, so the name check has to accept
// both a DNS name and an IPv6 address.
TEST_F(NetURLSession, LocalhostAndIPv6LoopbackAreNamedByTheCertificate) {
  for (const char* host : {"localhost", "::1"}) {
    TlsTestServer server("server", "ca.pem", host);
    server.server().Get("/n", [](const httplib::Request&, httplib::Response& res) { res.set_content("n", "text/plain"); });
    // Recorded without leaving the test, so a machine that lacks one of the two loopback names
    // still has the other one checked.
    if (!server.start()) {
      ADD_FAILURE() << "no server on " << host;
      continue;
    }
    Outcome out = load(session(std::make_shared<TestDelegate>()), URLRequest(server.url("/n")));
    EXPECT_FALSE(out.error) << host << ": " << out.error->toString();
    EXPECT_EQ(out.text(), "n") << host;
  }
}

TEST_F(NetURLSession, WithoutExtraAnchorsTheTestCAIsNotTrusted) {
  // Replaces the anchor that SetUp installed; the reset in TearDown clears this value as well.
  Settings::shared().set(settings::kExtraTrustAnchors, "");
  TlsTestServer server("server", nullptr);
  server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  ASSERT_TRUE(server.start());
  // A null delegate leaves the trust decision to default handling. The server requests no client
  // certificate either, so trust is the only thing that can fail.
  Outcome out = load(URLSession::sessionWithConfiguration_delegate_delegateQueue(
                         URLSessionConfiguration::defaultSessionConfiguration(), nullptr, DispatchQueue::main()),
                     URLRequest(server.url("/x")));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, kURLErrorServerCertificateUntrusted);
}

TEST_F(NetURLSession, StalledServerTimesOutAfterTheRequestTimeout) {
  std::atomic<bool> release{false};  // outlives the server's handler threads
  TlsTestServer server;
  server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    // At most 400 waits of 10 ms, about 4 s, well beyond the 0.5 s request time-out. Release ends
    // the wait early, so the server need not sit out the rest.
    for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  });
  ASSERT_TRUE(server.start());
  URLRequest request(server.url("/stall"));
  request.setTimeoutInterval(0.5);
  // A steady clock, since a change of the system time during the wait would distort the
  // measurement.
  auto started = std::chrono::steady_clock::now();
  Outcome out = load(session(std::make_shared<TestDelegate>()), request);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Set before the checks, because a failing ASSERT leaves the test at once and the handler should
  // already be on its way out by then.
  release = true;
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, kURLErrorTimedOut);
  // A small allowance below 0.5 s for timer precision. The upper bound of 3.5 s stays under the
  // handler's 4 s, so a late answer cannot pass for a time-out.
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 3.5);
}

TEST_F(NetURLSession, UnansweredChallengeTimesOut) {
  TlsTestServer server;
  ASSERT_TRUE(server.start());
  auto delegate = std::make_shared<TestDelegate>();
  // The handshake waits for this answer, so no route is registered on the server. The request
  // time-out has to cover the time spent waiting for the delegate too; a dropped handler would end
  // as cancelled instead.
  delegate->trustAnswer = Answer::Never;
  URLRequest request(server.url("/x"));
  request.setTimeoutInterval(0.4);
  Outcome out = load(session(delegate), request);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, kURLErrorTimedOut);
}

TEST_F(NetURLSession, CancelledTaskCompletesOnceWithCancelled) {
  std::atomic<bool> release{false};  // outlives the server's handler threads
  TlsTestServer server;
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  });
  ASSERT_TRUE(server.start());
  auto s = session(std::make_shared<TestDelegate>());
  int calls = 0;
  std::optional<Error> error;
  // The completion captures locals by reference, unlike the one in load(), so the test has to see
  // it run before returning. It is counted to reveal a second call.
  auto task = s->dataTaskWithRequest_completionHandler(
      URLRequest(server.url("/slow")), [&](std::optional<Data>, std::optional<HTTPURLResponse>, std::optional<Error> e) {
        ++calls;
        error = e;
      });
  task->resume();
  // A condition that is never true makes the loop run for the full 0.3 s, which gives the request
  // time to get under way before it is cancelled.
  RunLoop::main().runUntil([] { return false; }, seconds(0.3));
  task->cancel();
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return calls > 0; }, seconds(10)));
  // Lets the server send its late answer, then runs the loop for another 0.2 s. If that answer
  // triggered a second completion, calls would be 2.
  release = true;
  RunLoop::main().runUntil([] { return false; }, seconds(0.2));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kURLErrorCancelled);
  EXPECT_EQ(task->state(), URLSessionDataTask::State::Completed);
}

TEST_F(NetURLSession, InvalidatedSessionTellsTheDelegateAfterItsLastTask) {
  TlsTestServer server;
  server.server().Get("/a", [](const httplib::Request&, httplib::Response& res) { res.set_content("a", "text/plain"); });
  ASSERT_TRUE(server.start());
  auto delegate = std::make_shared<TestDelegate>();
  auto s = session(delegate);
  bool done = false;
  auto task = s->dataTaskWithRequest_completionHandler(URLRequest(server.url("/a")),
                                                       [&](auto, auto, auto) { done = true; });
  task->resume();
  // Called while the task is still running: that task may finish, and only then is the delegate
  // told.
  s->finishTasksAndInvalidate();
  // The main loop has not run since the task started, so no notice can have been delivered yet.
  EXPECT_EQ(delegate->invalidations, 0);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done && delegate->invalidations == 1; }, seconds(20)));
  // An invalidated session lets go of its delegate.
  EXPECT_EQ(s->delegate(), nullptr);
  bool late = false;
  std::optional<Error> lateError;
  // A task made after invalidation still reports through its completion, as cancelled. The test
  // keeps no reference to it, so the completion must arrive without the caller holding the task.
  s->dataTaskWithRequest_completionHandler(URLRequest(server.url("/a")), [&](auto, auto, std::optional<Error> e) {
     late = true;
     lateError = e;
   })->resume();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return late; }, seconds(5)));
  ASSERT_TRUE(lateError);
  EXPECT_EQ(lateError->code, kURLErrorCancelled);
}

// Both failures arrive through the completion, not when the task is created. The first text has no
// scheme and is no URL at all; the second is well formed but has a scheme the session does not
// load. One session serves both, so the first failure must not spoil it.
TEST_F(NetURLSession, BadAndUnsupportedURLs) {
  auto s = session(std::make_shared<TestDelegate>());
  Outcome bad = load(s, URLRequest("not a url"));
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, kURLErrorBadURL);
  Outcome ftp = load(s, URLRequest("ftp://127.0.0.1/x"));
  ASSERT_TRUE(ftp.error);
  EXPECT_EQ(ftp.error->code, -1002);
}

TEST_F(NetURLSession, NoServerListeningCannotConnect) {
  int port;
  {
    // Starting a server and letting it go out of scope yields a port that was just in use and now
    // has no listener, which is more dependable than a fixed number.
    TlsTestServer gone;
    ASSERT_TRUE(gone.start());
    port = gone.port();
  }
  Outcome out = load(session(std::make_shared<TestDelegate>()),
                     URLRequest("https://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, kURLErrorCannotConnectToHost);
}

// The first request has no Authorization header and gets 401, so the delegate is asked with
// failure count 0 and answers "wrong". That gets 401 again, the count is 1, the answer is "right"
// and the body arrives. Hence the failures {0, 1}.
TEST_F(NetURLSession, BasicAuthenticationRetriesWithTheCredentialAndCountsFailures) {
  TlsTestServer server("server", nullptr);
  server.server().Get("/basic", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Basic dTpyaWdodA==") {
      res.set_content("in", "text/plain");
      return;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"kit\"");
  });
  ASSERT_TRUE(server.start());
  struct BasicDelegate : URLSessionDelegate {
    std::vector<long> failures;
    std::vector<std::string> realms;
    void URLSession_didReceiveChallenge_completionHandler(const std::shared_ptr<URLSession>&,
                                                          const URLAuthenticationChallenge& ch,
                                                          URLSessionChallengeCompletionHandler h) override {
      // The TLS trust challenge comes here too. It is passed on unrecorded, so that failures holds
      // only the counts of the Basic challenges.
      if (ch.protectionSpace().authenticationMethod() != kURLAuthenticationMethodHTTPBasic) {
        h(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
        return;
      }
      failures.push_back(ch.previousFailureCount());
      realms.push_back(ch.protectionSpace().realm().value_or(""));
      h(URLSessionAuthChallengeDisposition::UseCredential,
        URLCredential::credentialWithUser_password_persistence(
            "u", ch.previousFailureCount() == 0 ? "wrong" : "right", URLCredentialPersistence::None));
    }
  };
  auto delegate = std::make_shared<BasicDelegate>();
  Outcome out = load(URLSession::sessionWithConfiguration_delegate_delegateQueue(
                         URLSessionConfiguration::ephemeralSessionConfiguration(), delegate, DispatchQueue::main()),
                     URLRequest(server.url("/basic")));
  ASSERT_FALSE(out.error) << out.error->toString();
  EXPECT_EQ(out.text(), "in");
  EXPECT_EQ(delegate->failures, (std::vector<long>{0, 1}));
  // The header carries the realm in quotes; the protection space holds it without them.
  EXPECT_EQ(delegate->realms.front(), "kit");
}

}  // namespace
