// The kit's TLS client identity and its answers to the card-opening service's challenges.
//
//   auto record = brivan::BVKHttpsHelper::extractIdentity();     // the "client.cer" archive
//   brivan::BVKHttpsHelper::connectionwillSendRequestForAuthenticationChallenge(challenge);
//
// The archive is the resource "client" of type "cer" in the kit's bundle, a PKCS#12 archive opened
// with the "BVKClientArchivePassphrase" setting (empty by default). Nothing is cached: every
// client-certificate challenge imports the archive again.
//
// Answers (connection style, through the challenge's sender):
//  * a challenge that failed before (previous failure count not 0) is cancelled;
//  * server trust: the standard evaluation for the requested host; trusted → a credential for the
//    trust, else cancelled;
//  * client certificate: to the host and port of BVKServiceBaseURL, the archive's identity and chain
//    with per-session persistence (without a usable archive, default handling: no certificate is
//    sent, and a service that requires one fails the load with kURLErrorClientCertificateRequired);
//    to any other server, default handling: no certificate is sent;
//  * any other method: default handling.
// Threading: main thread (the delegate calls that use it arrive there); keeps no state.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "card_opening/Tools/BVKIdentityAndTrust.h"
#include "kit/BrivanKitExport.h"
#include "platform/net/AuthenticationChallenge.h"

namespace brivan {

class BRIVAN_EXPORT BVKHttpsHelper {
 public:
  static std::shared_ptr<BVKIdentityAndTrust> extractIdentity();

  // Answers through the sender; returns the credential used, or absent.
  static std::optional<platform::URLCredential> connectionwillSendRequestForAuthenticationChallenge(
      const platform::URLAuthenticationChallenge& challenge);

  // The same rules as a disposition and credential, for the session style (no failure-count rule:
  // a session asks once per handshake).
  static std::pair<platform::URLSessionAuthChallengeDisposition, std::optional<platform::URLCredential>>
  answerForSessionChallenge(const platform::URLAuthenticationChallenge& challenge);
};

}  // namespace brivan
