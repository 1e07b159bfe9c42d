// Pages over TLS: server trust by the standard evaluation with the configured anchors, and the
// client-certificate request answered through the challenge's sender.
#include <gtest/gtest.h>

#include "BrowserTestSupport.h"
#include "net/TlsTestServer.h"
#include "platform/foundation/Settings.h"
#include "platform/net/Security.h"

using platform::URLAuthenticationChallenge;
using platform::WebView;
using webtest::waitUntil;

namespace {

// Adds certificate handling to the recording delegate: each challenge's method is noted, then
// answered through the challenge's sender, either with the identity from client.p12 or, when
// answer is false, with a cancellation.
class IdentityDelegate : public webtest::RecordingDelegate {
 public:
  std::vector<std::string> methods;
  bool answer = true;
  void webView_didReceiveAuthenticationChallenge(WebView&, const URLAuthenticationChallenge& challenge) override {
    methods.push_back(challenge.protectionSpace().authenticationMethod());
    if (!answer) {
      challenge.sender()->cancelAuthenticationChallenge(challenge);
      // Returns so that a cancelled challenge is not also given a credential.
      return;
    }
    auto items = platform::SecPKCS12Import(nettest::readFile(nettest::pki("client.p12")), "");
    ASSERT_TRUE(items.ok());
    const auto& item = items->front();
    challenge.sender()->useCredential_forAuthenticationChallenge(
        platform::URLCredential::credentialWithIdentity_certificates_persistence(
            item.identity, item.chain, platform::URLCredentialPersistence::ForSession),
        challenge);
  }
};

// The trust anchors live in shared settings, so they are reset on both sides of a test. GoogleTest
// runs TearDown even after a fatal assertion, so one test's anchors do not leak into the next.
struct WebViewTlsTest : ::testing::Test {
  void SetUp() override {
    SKIP_WITHOUT_WEB_ENGINE();
    platform::Settings::shared().reset(platform::settings::kExtraTrustAnchors);
  }
  void TearDown() override { platform::Settings::shared().reset(platform::settings::kExtraTrustAnchors); }
};

// Three loads share one view and delegate: unknown CA, configured CA, expired certificate. The
// finish and navigation counts therefore add up across them, while failures is cleared before the
// second load.
TEST_F(WebViewTlsTest, PagesLoadOnlyFromTrustedServersAndGetTheClientIdentity) {
  nettest::TlsTestServer service("server", "ca.pem");
  std::vector<std::string> clients;
  service.server().Get("/page.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>安全</title></head><body>ok</body></html>", "text/html; charset=utf-8");
  });
  // Idle connections close after one second, so one that the engine leaves open does not occupy a
  // server thread for long.
  service.server().set_keep_alive_timeout(1);
  ASSERT_TRUE(service.start());
  nettest::TlsTestServer expired("expired", nullptr, "127.0.0.2");
  expired.server().Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>expired</title>", "text/html");
  });
  expired.server().set_keep_alive_timeout(1);
  ASSERT_TRUE(expired.start());

  auto view = WebView::create();
  auto delegate = std::make_shared<IdentityDelegate>();
  view->setDelegate(delegate);

  // Without the kit's anchors the test CA is unknown: the load fails and nothing commits.
  view->loadRequest(webtest::request(service.url("/page.html")));
  ASSERT_TRUE(waitUntil([&] { return !delegate->failures.empty(); }));
  EXPECT_EQ(delegate->failures.back().code, platform::kURLErrorServerCertificateUntrusted);
  EXPECT_EQ(delegate->finished, 0);

  // With them the chain evaluates as trusted; the server then asks for the client certificate.
  platform::Settings::shared().set(platform::settings::kExtraTrustAnchors, nettest::pki("ca.pem"));
  delegate->failures.clear();
  view->loadRequest(webtest::request(service.url("/page.html")));
  // Waits for either outcome, so a failed load ends the wait early and the next line can print its
  // description. That front() is evaluated only when the assertion fails.
  ASSERT_TRUE(waitUntil([&] { return delegate->finished == 1 || !delegate->failures.empty(); }));
  ASSERT_EQ(delegate->finished, 1) << delegate->failures.front().description;
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "安全");
  ASSERT_FALSE(delegate->methods.empty());
  // The list also covers the first load, so this being its first entry shows that server trust was
  // decided without a challenge to the delegate.
  EXPECT_EQ(delegate->methods.front(), platform::kURLAuthenticationMethodClientCertificate);
  // The retry after accepting the chain is the same navigation: the delegate was asked once.
  EXPECT_EQ(delegate->navigations.size(), 2u);

  // An expired certificate stays untrusted whatever the anchors.
  view->loadRequest(webtest::request(expired.url("/page.html")));
  ASSERT_TRUE(waitUntil([&] { return !delegate->failures.empty(); }));
  EXPECT_EQ(delegate->failures.back().code, platform::kURLErrorServerCertificateUntrusted);
  // Still the one finish from the second load.
  EXPECT_EQ(delegate->finished, 1);
}

TEST_F(WebViewTlsTest, ACancelledCertificateRequestFailsTheLoad) {
  // With the CA configured, server trust passes and the cancelled client certificate is what fails
  // the load.
  platform::Settings::shared().set(platform::settings::kExtraTrustAnchors, nettest::pki("ca.pem"));
  nettest::TlsTestServer service("server", "ca.pem");
  service.server().Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>ok</title>", "text/html");
  });
  service.server().set_keep_alive_timeout(1);
  ASSERT_TRUE(service.start());
  auto view = WebView::create();
  auto delegate = std::make_shared<IdentityDelegate>();
  delegate->answer = false;
  view->setDelegate(delegate);
  view->loadRequest(webtest::request(service.url("/page.html")));
  ASSERT_TRUE(waitUntil([&] { return !delegate->failures.empty(); }));
  EXPECT_EQ(delegate->finished, 0);
  // Exactly one challenge: after the cancellation the delegate is not asked again.
  EXPECT_EQ(delegate->methods.size(), 1u);
}

}  // namespace
