// The kit's client identity and its answers to authentication challenges (connection style).
#include <gtest/gtest.h>

#include <fstream>

#include "KitTestSupport.h"
#include "card_opening/Tools/BVKHttpsHelper.h"

using namespace brivan;
using namespace platform;

namespace {

// Plays authentication challenges to the kit's HTTPS helper without opening a connection. A test
// builds a challenge from a method, a failure count and, where needed, a server trust made from a
// PKI certificate; the helper answers through this sender and also returns the credential it used,
// or nothing. Every callback appends its word, so comparing with "cancel;" also proves that there
// was exactly one answer. The fixture adds the test CA as a trust anchor before each test and puts
// bundle and settings back afterwards.
class RecordingSender : public URLAuthenticationChallengeSender {
 public:
  std::string answer;
  std::optional<URLCredential> credential;
  void useCredential_forAuthenticationChallenge(const URLCredential& c, const URLAuthenticationChallenge&) override {
    answer += "use;";
    credential = c;
  }
  void continueWithoutCredentialForAuthenticationChallenge(const URLAuthenticationChallenge&) override { answer += "without;"; }
  void cancelAuthenticationChallenge(const URLAuthenticationChallenge&) override { answer += "cancel;"; }
  void performDefaultHandlingForAuthenticationChallenge(const URLAuthenticationChallenge&) override { answer += "default;"; }
  void rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge&) override { answer += "reject;"; }
};

// Pairs a leaf certificate with the host name it is to be judged for. Nothing is evaluated here;
// that is left to the helper under test.
std::shared_ptr<SecTrust> trustFor(const std::string& leaf, const std::string& host) {
  std::ifstream in(kittest::pki(leaf), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return SecTrust::create(SecCertificate::createFromPEM(pem), host);
}

URLAuthenticationChallenge challengeFor(const char* method, long failures, std::shared_ptr<RecordingSender> sender,
                                        std::shared_ptr<SecTrust> trust = nullptr) {
  URLProtectionSpace space("127.0.0.1", 8443, "https", std::nullopt, method);
  space.setServerTrust(std::move(trust));
  return URLAuthenticationChallenge(space, std::nullopt, failures, std::nullopt, std::move(sender));
}

class CardOpeningHttpsIdentity : public ::testing::Test {
 protected:
  void SetUp() override { Settings::shared().set(settings::kExtraTrustAnchors, kittest::pki("ca.pem")); }
  // Runs after a failed assertion too, so a replaced bundle or passphrase does not reach the next
  // test.
  void TearDown() override {
    kittest::restoreKitBundle();
    Settings::shared().resetAll();
  }
};

}  // namespace

TEST_F(CardOpeningHttpsIdentity, ExtractsTheBundledArchive) {
  auto record = BVKHttpsHelper::extractIdentity();
  ASSERT_TRUE(record->identity());
  EXPECT_EQ(record->identity()->certificate()->subjectSummary(), "BrivanKit Client");
  ASSERT_EQ(record->certificates().size(), 2u);  // the leaf and the test CA, as the archive holds them
  EXPECT_EQ(record->certificates()[1]->subjectSummary(), "Brivan Test CA");
  ASSERT_TRUE(record->trust());
  EXPECT_TRUE(record->trust()->evaluate());  // a client certificate of the trusted test CA
}

TEST_F(CardOpeningHttpsIdentity, MissingWrongOrBrokenArchivesGiveAnEmptyRecord) {
  // Pairs of archive name and raw bytes: no archive file at all, a file of plain text, and a PEM
  // certificate where the archive should be.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"", "this is no archive"}, {"ca.pem", ""}}) {
    kittest::useKitBundleWithArchive(name, bytes);
    // The record itself is there even when extraction fails; failure shows only in its empty
    // members.
    auto record = BVKHttpsHelper::extractIdentity();
    EXPECT_FALSE(record->identity()) << name << bytes;
    EXPECT_TRUE(record->certificates().empty());
    EXPECT_FALSE(record->trust());
  }
  // Brings the good archive back, so that the passphrase is the only thing wrong in the last
  // check.
  kittest::restoreKitBundle();
  Settings::shared().set(settings::kClientArchivePassphrase, "not the passphrase");
  EXPECT_FALSE(BVKHttpsHelper::extractIdentity()->identity());
}

TEST_F(CardOpeningHttpsIdentity, ChallengeThatFailedBeforeIsCancelledWhateverItsMethod) {
  for (const char* method : {kURLAuthenticationMethodServerTrust, kURLAuthenticationMethodClientCertificate,
                             kURLAuthenticationMethodHTTPBasic}) {
    auto sender = std::make_shared<RecordingSender>();
    // The server trust passed here is accepted when the failure count is 0, as the host test below
    // shows. With a count of 1 it is cancelled, so the count is looked at before the method.
    auto used = BVKHttpsHelper::connectionwillSendRequestForAuthenticationChallenge(
        challengeFor(method, 1, sender, trustFor("server.pem", "127.0.0.1")));
    EXPECT_FALSE(used) << method;
    EXPECT_EQ(sender->answer, "cancel;") << method;
  }
}

TEST_F(CardOpeningHttpsIdentity, ClientCertificateChallengeGetsTheArchivesChain) {
  auto sender = std::make_shared<RecordingSender>();
  auto used = BVKHttpsHelper::connectionwillSendRequestForAuthenticationChallenge(
      challengeFor(kURLAuthenticationMethodClientCertificate, 0, sender));
  ASSERT_TRUE(used);
  EXPECT_EQ(sender->answer, "use;");
  EXPECT_EQ(used->kind(), URLCredential::Kind::Identity);
  EXPECT_EQ(used->persistence(), URLCredentialPersistence::ForSession);
  auto archive = BVKHttpsHelper::extractIdentity();
  ASSERT_EQ(used->certificates().size(), archive->certificates().size());
  for (size_t i = 0; i < archive->certificates().size(); ++i)
    EXPECT_TRUE(*used->certificates()[i] == *archive->certificates()[i]);
  // Without an archive no certificate is sent (default handling); the challenge is not cancelled,
  // so that the load fails with the client-certificate error and not as a cancel.
  kittest::useKitBundleWithArchive("");
  auto none = std::make_shared<RecordingSender>();
  EXPECT_FALSE(BVKHttpsHelper::connectionwillSendRequestForAuthenticationChallenge(
      challengeFor(kURLAuthenticationMethodClientCertificate, 0, none)));
  EXPECT_EQ(none->answer, "default;");
}

TEST_F(CardOpeningHttpsIdentity, ServerTrustIsEvaluatedForTheRequestedHost) {
  struct Case {
    const char* leaf;
    const char* host;
    const char* answer;
  } cases[] = {
      {"server.pem", "127.0.0.1", "use;"},  {"server.pem", "localhost", "use;"},
      {"server.pem", "evil.example", "cancel;"}, {"rogue-server.pem", "127.0.0.1", "cancel;"},
      {"expired.pem", "127.0.0.1", "cancel;"},  {"payment.pem", "127.0.0.1", "cancel;"},
  };
  for (const auto& c : cases) {
    auto sender = std::make_shared<RecordingSender>();
    auto used = BVKHttpsHelper::connectionwillSendRequestForAuthenticationChallenge(
        challengeFor(kURLAuthenticationMethodServerTrust, 0, sender, trustFor(c.leaf, c.host)));
    EXPECT_EQ(sender->answer, c.answer) << c.leaf << " for " << c.host;
    // Converted to std::string because comparing two character pointers would compare addresses,
    // not text.
    EXPECT_EQ(used.has_value(), std::string(c.answer) == "use;");
    if (used) {
      EXPECT_EQ(used->kind(), URLCredential::Kind::Trust);
    }
  }
}

TEST_F(CardOpeningHttpsIdentity, OtherMethodsGetDefaultHandling) {
  // The failure count is 0 here, so the method alone leads to the default handling.
  auto sender = std::make_shared<RecordingSender>();
  EXPECT_FALSE(BVKHttpsHelper::connectionwillSendRequestForAuthenticationChallenge(
      challengeFor(kURLAuthenticationMethodHTTPBasic, 0, sender)));
  EXPECT_EQ(sender->answer, "default;");
}
