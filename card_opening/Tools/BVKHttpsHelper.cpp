#include "card_opening/Tools/BVKHttpsHelper.h"

#include "card_opening/Tools/BVKBundle.h"
#include "card_opening/Tools/BVKServiceAddress.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"

namespace brivan {

using platform::URLSessionAuthChallengeDisposition;

std::shared_ptr<BVKIdentityAndTrust> BVKHttpsHelper::extractIdentity() {
  auto record = BVKIdentityAndTrust::create();
  auto bundle = bvkBundle();
  auto archive = bundle->dataForResource("client", "cer");
  if (!archive) {
    platform::log::warning("BVKHttpsHelper", "the client archive client.cer is missing from the kit's bundle " +
                                                 platform::log::excerpt(bundle->bundlePath().string(), 300));
    return record;
  }
  // The import's reason names what failed (not an archive, wrong passphrase), never the passphrase.
  auto items = platform::SecPKCS12Import(*archive, platform::Settings::shared().get(platform::settings::kClientArchivePassphrase));
  if (!items.ok()) {
    platform::log::warning("BVKHttpsHelper", "the client archive client.cer cannot be imported: " + items.error().description);
    return record;
  }
  if (items->empty()) {
    platform::log::warning("BVKHttpsHelper", "the client archive client.cer holds no identity");
    return record;
  }
  const auto& first = items->front();
  record->setIdentity(first.identity);
  record->setTrust(first.trust);
  record->setCertificates(first.chain);
  return record;
}

std::pair<URLSessionAuthChallengeDisposition, std::optional<platform::URLCredential>>
BVKHttpsHelper::answerForSessionChallenge(const platform::URLAuthenticationChallenge& challenge) {
  const auto& space = challenge.protectionSpace();
  const std::string& method = space.authenticationMethod();
  if (method == platform::kURLAuthenticationMethodServerTrust) {
    const auto& trust = space.serverTrust();
    // The trust names the host that was asked for; the evaluation checks the chain and that name.
    if (trust && trust->evaluate())
      return {URLSessionAuthChallengeDisposition::UseCredential, platform::URLCredential::credentialForTrust(trust)};
    return {URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt};
  }
  if (method == platform::kURLAuthenticationMethodClientCertificate) {
    // The identity is the kit's to the card-opening service alone: any other server that asks
    // (a payment page, a redirect's target, a framed page) gets none.
    if (!bvkIsServiceEndpoint(space.host(), space.port())) {
      platform::log::warning("BVKHttpsHelper", "no client certificate for " + platform::log::excerpt(space.host(), 100) +
                                                   ":" + std::to_string(space.port()) + ", which is not the service");
      return {URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt};
    }
    auto record = extractIdentity();
    // Without a usable identity (the reason is logged) no certificate is sent: the service then
    // refuses the connection, and the load fails with the client-certificate error rather than
    // looking cancelled.
    if (!record->identity()) return {URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt};
    return {URLSessionAuthChallengeDisposition::UseCredential,
            platform::URLCredential::credentialWithIdentity_certificates_persistence(
                record->identity(), record->certificates(), platform::URLCredentialPersistence::ForSession)};
  }
  return {URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt};
}

std::optional<platform::URLCredential> BVKHttpsHelper::connectionwillSendRequestForAuthenticationChallenge(
    const platform::URLAuthenticationChallenge& challenge) {
  // The sender may be null. Nothing is answered then, but the return value still tells which
  // credential was chosen.
  const auto& sender = challenge.sender();
  if (challenge.previousFailureCount() != 0) {
    // A rejected credential ends the load instead of looping.
    if (sender) sender->cancelAuthenticationChallenge(challenge);
    return std::nullopt;
  }
  auto [disposition, credential] = answerForSessionChallenge(challenge);
  switch (disposition) {
    case URLSessionAuthChallengeDisposition::UseCredential:
      if (sender) sender->useCredential_forAuthenticationChallenge(*credential, challenge);
      return credential;
    case URLSessionAuthChallengeDisposition::PerformDefaultHandling:
      if (sender) sender->performDefaultHandlingForAuthenticationChallenge(challenge);
      return std::nullopt;
    case URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge:
    // answerForSessionChallenge does not return this value; it is listed to complete the switch
    // and shares the cancel below.
    case URLSessionAuthChallengeDisposition::RejectProtectionSpace:
      break;
  }
  if (sender) sender->cancelAuthenticationChallenge(challenge);
  return std::nullopt;
}

}  // namespace brivan
