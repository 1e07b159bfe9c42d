// Certificates, trust evaluation and PKCS#12 import.
#include <gtest/gtest.h>

#include "TlsTestServer.h"
#include "platform/foundation/Settings.h"
#include "platform/net/Security.h"

using namespace platform;
using nettest::pki;

namespace {

// The name needs its extension, as it is appended to the PKI folder path as it stands. A file that
// can't be opened reads as empty data, so a mistyped name shows up only in what the caller expects
// of the list.
std::vector<std::shared_ptr<SecCertificate>> pem(const std::string& name) {
  return SecCertificate::createFromPEM(platform::stringFromData(nettest::readFile(pki(name))));
}

class NetSecurity : public ::testing::Test {
 protected:
  // Settings are shared by the whole process, so the anchor set here reaches the evaluations
  // without being passed to them.
  void SetUp() override { Settings::shared().set(settings::kExtraTrustAnchors, pki("ca.pem")); }
  // Also undoes the change the trust test makes to the anchors midway, so the next test starts
  // from the defaults.
  void TearDown() override { Settings::shared().resetAll(); }
};

}  // namespace

TEST_F(NetSecurity, TrustJudgesChainValidityAndHostName) {
  struct Case {
    const char* leaf;
    std::optional<std::string> host;
    bool trusted;
    const char* reason;
  } cases[] = {
      {"server.pem", "127.0.0.1", true, ""},
      {"server.pem", "127.0.0.20", true, ""},
      {"server.pem", "::1", true, ""},
      {"server.pem", "[::1]", true, ""},
      {"server.pem", "localhost", true, ""},
      {"server.pem", "LOCALHOST", true, ""},
      {"server.pem", "127.0.0.21", false, "IP address mismatch"},
      {"server.pem", "other.localhost", false, "hostname mismatch"},
      {"payment.pem", "payment.localhost", true, ""},
      {"expired.pem", "127.0.0.1", false, "expired"},
      {"rogue-server.pem", "127.0.0.1", false, "issuer"},
      {"client.pem", "127.0.0.1", false, "purpose"},   // a client certificate cannot serve
      {"client.pem", std::nullopt, true, ""},          // but its chain is sound
  };
  for (const auto& c : cases) {
    auto trust = SecTrust::create(pem(c.leaf), c.host);
    Status s = trust->evaluateWithError();
    EXPECT_EQ(s.ok(), c.trusted) << c.leaf << " for " << c.host.value_or("(none)");
    if (!s.ok()) {
      EXPECT_EQ(s.error().code, kURLErrorServerCertificateUntrusted);
      // The reason is matched as a case-sensitive part of the description, so the remaining
      // wording may change freely.
      EXPECT_NE(s.error().description.find(c.reason), std::string::npos) << s.error().description;
    }
  }
  Settings::shared().set(settings::kExtraTrustAnchors, "");
  EXPECT_FALSE(SecTrust::create(pem("server.pem"), "127.0.0.1")->evaluate());  // the test CA is no system anchor
  EXPECT_FALSE(SecTrust::create({}, "127.0.0.1")->evaluate());
}

TEST_F(NetSecurity, CertificatesRoundTripThroughDER) {
  auto certs = pem("ca.pem");
  ASSERT_EQ(certs.size(), 1u);
  auto again = SecCertificate::createWithData(certs[0]->data());
  ASSERT_TRUE(again);
  // Compares the certificates, not the pointers to them.
  EXPECT_TRUE(*again == *certs[0]);
  EXPECT_EQ(again->subjectSummary(), "Brivan Test CA");
  // Input that can't be parsed is reported through the result alone: a null certificate here, an
  // empty list from the PEM reader below.
  EXPECT_FALSE(SecCertificate::createWithData(dataFromString("junk")));
  EXPECT_TRUE(SecCertificate::createFromPEM("no pem here").empty());
}

TEST_F(NetSecurity, PKCS12ImportGivesIdentityChainAndTrust) {
  auto items = SecPKCS12Import(nettest::readFile(pki("client.p12")), "");
  ASSERT_TRUE(items.ok()) << items.error().toString();
  ASSERT_EQ(items->size(), 1u);
  const auto& item = items->front();
  ASSERT_TRUE(item.identity);
  EXPECT_EQ(item.identity->certificate()->subjectSummary(), "BrivanKit Client");
  ASSERT_EQ(item.chain.size(), 2u);
  // The chain starts with the identity's own certificate and its issuer follows, so code that
  // passes the chain on passes the leaf too.
  EXPECT_TRUE(*item.chain[0] == *item.identity->certificate());
  EXPECT_EQ(item.chain[1]->subjectSummary(), "Brivan Test CA");
  EXPECT_EQ(item.label, "BrivanKit Client");
  EXPECT_TRUE(item.trust->evaluate());

  auto wrong = SecPKCS12Import(nettest::readFile(pki("client.p12")), "secret");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().domain, kOSStatusErrorDomain);
  EXPECT_EQ(wrong.error().code, kSecAuthFailed);
  // These inputs are no archives, so they must give the decode error and not the authentication
  // error above. The last is a readable certificate file, which is still not a PKCS#12 container.
  for (const auto& junk : {Data{}, dataFromString("not an archive"), nettest::readFile(pki("ca.pem"))}) {
    auto broken = SecPKCS12Import(junk, "");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().code, kSecDecodeFailed);
  }
}
