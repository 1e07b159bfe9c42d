// Where the kit's client certificate and its order queries may go: to the card-opening service
// (BVKServiceBaseURL) and nowhere else, whatever another server asks or a redirect says.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "KitTestSupport.h"
#include "card_opening/BrivanKit.h"
#include "card_opening/Tools/BVKHttpsHelper.h"
#include "card_opening/Tools/PMNetworking/PMHTTPSessionManager.h"
#include "net/TlsTestServer.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Log.h"

using namespace brivan;
using platform::Error;
using platform::Json;

namespace {

// Checks, at the client and at loopback servers, where the kit presents its certificate and sends
// its order queries. The fixture trusts the test CA and registers an app before each test; the
// test then sets kServiceBaseURL, the address that every rule here is measured against, and may
// change it between requests. Replies arrive through the main run loop, so a test that sends
// something pumps the loop until its callback has run. The first test needs no server: it hands
// challenges straight to the helper, and a recording sender appends one word per call, so a
// missing or doubled answer shows as well as a wrong one.
class AnswerRecorder : public platform::URLAuthenticationChallengeSender {
 public:
  std::string answer;
  void useCredential_forAuthenticationChallenge(const platform::URLCredential&,
                                                const platform::URLAuthenticationChallenge&) override {
    answer += "use;";
  }
  void continueWithoutCredentialForAuthenticationChallenge(const platform::URLAuthenticationChallenge&) override {
    answer += "without;";
  }
  void cancelAuthenticationChallenge(const platform::URLAuthenticationChallenge&) override { answer += "cancel;"; }
  void performDefaultHandlingForAuthenticationChallenge(const platform::URLAuthenticationChallenge&) override {
    answer += "default;";
  }
  void rejectProtectionSpaceAndContinueWithChallenge(const platform::URLAuthenticationChallenge&) override {
    answer += "reject;";
  }
};

// done is kept apart from the two results, so a callback that brings neither still ends the wait.
struct Reply {
  bool done = false;
  std::optional<Json> json;
  std::optional<Error> error;
};

class CardOpeningTransportSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Settings::shared().set(platform::settings::kExtraTrustAnchors, kittest::pki("ca.pem"));
    BrivanKit::registerApp_appKey("app-1", "key-1");
  }
  // Drops the trust anchor and the service address together, so neither reaches the next test.
  void TearDown() override { platform::Settings::shared().resetAll(); }

  // Posts to a URL of the test's choosing, which need not belong to the configured service. The
  // callbacks share ownership of the reply, so one that comes after the 20-second wait still
  // writes to live memory. After a timeout the returned reply has neither json nor error.
  Reply post(const std::string& url) {
    auto reply = std::make_shared<Reply>();
    PMHTTPSessionManager::create()->POST_parameters_success_failure(
        url, Json{{"appKey", "key-1"}},
        [reply](PMSessionTask, const Json& j) {
          reply->json = j;
          reply->done = true;
        },
        [reply](PMSessionTask, const Error& e) {
          reply->error = e;
          reply->done = true;
        });
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return reply->done; }, platform::seconds(20)));
    return *reply;
  }
};

}  // namespace

TEST_F(CardOpeningTransportSecurity, TheClientCertificateAnswersOnlyTheServicesHostAndPort) {
  // The capitals and the path are deliberate: the match must ignore the case of the host and look
  // at host and port only.
  platform::Settings::shared().set(platform::settings::kServiceBaseURL, "https://Service.Example:8443/eas");
  struct Case {
    const char* host;
    int port;
    // The whole expected record. The rows cover a changed port, the https default port, a foreign
    // host on the right port, and a host that merely begins with the service's name, which a
    // prefix comparison would accept.
    const char* answer;
  } cases[] = {
      {"service.example", 8443, "use;"},  {"SERVICE.example", 8443, "use;"}, {"service.example", 8444, "default;"},
      {"service.example", 443, "default;"}, {"evil.example", 8443, "default;"}, {"service.example.evil", 8443, "default;"},
  };
  for (const auto& c : cases) {
    auto sender = std::make_shared<AnswerRecorder>();
    platform::URLProtectionSpace space(c.host, c.port, "https", std::nullopt,
                                       platform::kURLAuthenticationMethodClientCertificate);
    auto used = BVKHttpsHelper::connectionwillSendRequestForAuthenticationChallenge(
        platform::URLAuthenticationChallenge(space, std::nullopt, 0, std::nullopt, sender));
    EXPECT_EQ(sender->answer, c.answer) << c.host << ":" << c.port;
    // The return value has to agree with the answer sent: a credential comes back exactly when one
    // was used.
    EXPECT_EQ(used.has_value(), std::string(c.answer) == "use;") << c.host << ":" << c.port;
  }
}

TEST_F(CardOpeningTransportSecurity, AnotherServerThatAsksForTheCertificateGetsNone) {
  nettest::TlsTestServer other("server", "ca.pem");  // requires a certificate of the test CA
  // Counts requests that reached the handler, which takes a completed TLS handshake.
  int answered = 0;
  other.server().Post("/eas/c/sdk/orderDetail", [&](const httplib::Request&, httplib::Response& res) {
    ++answered;
    res.set_content("{\"code\":\"0\"}", "application/json");
  });
  // Limits to one second the server's wait for another request on an idle connection.
  other.server().set_keep_alive_timeout(1);
  ASSERT_TRUE(other.start());
  // The service is elsewhere: the same host on another port.
  platform::Settings::shared().set(platform::settings::kServiceBaseURL, "https://127.0.0.1:1");
  Reply reply = post(other.url("/eas/c/sdk/orderDetail"));
  ASSERT_TRUE(reply.error) << "the kit's identity was presented to " << other.url("");
  // The exact code matters: a refused connection or an untrusted server would also give an error,
  // but would prove nothing about the certificate.
  EXPECT_EQ(reply.error->code, platform::kURLErrorClientCertificateRequired) << reply.error->toString();
  EXPECT_EQ(answered, 0);

  // The same server as the service gets it.
  platform::Settings::shared().set(platform::settings::kServiceBaseURL, other.url(""));
  // The control: only the configured address has changed, so success here shows that the failure
  // above came from withholding the certificate.
  reply = post(other.url("/eas/c/sdk/orderDetail"));
  ASSERT_FALSE(reply.error) << reply.error->toString();
  EXPECT_EQ(answered, 1);
}

TEST_F(CardOpeningTransportSecurity, AnOrderQueryNeverFollowsARedirectToAnotherOrigin) {
  // No client CA is given, so this server asks for no certificate and would readily answer a
  // redirected query.
  nettest::TlsTestServer elsewhere("server", nullptr);
  // The handler runs on a server thread while the test's own thread reads the list.
  std::mutex mutex;
  std::vector<std::string> stolen;
  elsewhere.server().Post("/eas/c/sdk/orderDetail", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    stolen.push_back(req.body);
    res.set_content("{\"code\":\"0\",\"data\":{\"from\":\"elsewhere\"}}", "application/json");
  });
  elsewhere.server().set_keep_alive_timeout(1);
  ASSERT_TRUE(elsewhere.start());
  nettest::TlsTestServer service("server", "ca.pem");
  std::string target = elsewhere.url("/eas/c/sdk/orderDetail", "localhost");
  service.server().Post("/eas/c/sdk/orderDetail", [&](const httplib::Request&, httplib::Response& res) {
    // 307 keeps the method and body, so a client that followed it would post the whole query again
    // and the handler above would record it.
    res.status = 307;
    res.set_header("Location", target);
  });
  service.server().set_keep_alive_timeout(1);
  ASSERT_TRUE(service.start());
  platform::Settings::shared().set(platform::settings::kServiceBaseURL, service.url(""));

  Reply reply;
  BrivanKit::queryOrderWithOrderId_step_result("S1", BVKStepCardAudit,
                                               [&](std::optional<Json> j, std::optional<Error> e) {
                                                 reply.json = std::move(j);
                                                 reply.error = std::move(e);
                                                 reply.done = true;
                                               });
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return reply.done; }, platform::seconds(20)));
  ASSERT_TRUE(reply.error) << "the query took its answer from " << target << ": " << reply.json->dump();
  EXPECT_EQ(reply.error->code, platform::kURLErrorBadServerResponse);
  // The code alone could stand for other bad responses; the text ties the error to the redirect.
  EXPECT_NE(reply.error->description.find("another origin"), std::string::npos) << reply.error->description;
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(stolen.empty()) << stolen.front();
}

TEST_F(CardOpeningTransportSecurity, AServiceAddressInClearIsRefusedUnlessOnThisMachine) {
  // A plain-HTTP listener that would take the application key in clear.
  httplib::Server clear;
  int received = 0;
  clear.Post("/eas/c/sdk/orderDetail", [&](const httplib::Request&, httplib::Response& res) {
    ++received;
    res.set_content("{\"code\":\"0\"}", "application/json");
  });
  clear.set_keep_alive_timeout(1);
  // Binding before the thread starts makes the port known here, for use in the addresses below.
  int port = clear.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { clear.listen_after_bind(); });
  while (!clear.is_running()) std::this_thread::yield();

  // Scheme and host decide together: plain http passes for loopback only, an upper-case scheme
  // gains nothing, and ftp is refused even on loopback.
  const struct {
    std::string base;
    bool refused;
  } cases[] = {
      {"http://service.example:" + std::to_string(port), true},  // nothing is sent, not even a lookup
      {"HTTP://10.0.0.7:8080", true},
      {"ftp://127.0.0.1:21", true},
      {"http://127.0.0.1:" + std::to_string(port), false},
      {"http://localhost:" + std::to_string(port), false},
  };
  std::vector<std::string> lines;
  platform::log::setSinkForTesting([&](platform::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    platform::Settings::shared().set(platform::settings::kServiceBaseURL, c.base);
    // Must be new for each address, as a done left over from the last one would end the wait at
    // once.
    Reply reply;
    BrivanKit::queryOrderWithOrderId_step_result("S1", BVKStepCardAudit,
                                                 [&](std::optional<Json> j, std::optional<Error> e) {
                                                   reply.json = std::move(j);
                                                   reply.error = std::move(e);
                                                   reply.done = true;
                                                 });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return reply.done; }, platform::seconds(20)));
    // The flow reports a refusal by returning null, with no callback to wait for.
    auto flow = BrivanKit::starOpenCardWithUserId_completion(std::string("user-1"), nullptr);
    if (c.refused) {
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(reply.error->domain, kBVKErrorDomain);
      EXPECT_EQ(reply.error->code, BVKErrorInsecureServiceURL);
      EXPECT_NE(reply.error->description.find("must be https"), std::string::npos) << reply.error->description;
      EXPECT_FALSE(flow);
    } else {
      EXPECT_FALSE(reply.error) << reply.error->toString();
      EXPECT_TRUE(flow);
    }
  }
  // The sink refers to the local list of lines, so it has to go before that list does.
  platform::log::setSinkForTesting(nullptr);
  int flowRefusals = 0;
  for (const auto& l : lines)
    if (l.rfind("BVKErrorLog：BVKServiceBaseURL must be https", 0) == 0) ++flowRefusals;
  EXPECT_EQ(flowRefusals, 6);  // the query's and the flow's, for each refused address
  // One query for each of the two accepted addresses; starting a flow adds nothing to this count.
  EXPECT_EQ(received, 2);
  // listen_after_bind returns only once the server is stopped, so joining first would hang.
  clear.stop();
  serving.join();
}
