// Authentication challenges of URL loading: the protection space (host, port, protocol, method),
// the credentials that answer a challenge, and the sender through which the older connection style
// answers it.
//
// Three methods reach delegates:
//  * server trust (kURLAuthenticationMethodServerTrust): the protection space carries the server's
//    SecTrust (chain and host). Answers: use a credential for the trust (the load goes on only if
//    the trust evaluates as trusted: verification is never switched off), default handling (the
//    standard evaluation decides), cancel (the load fails with kURLErrorCancelled). A chain that
//    does not evaluate fails the load with kURLErrorServerCertificateUntrusted whatever the answer.
//  * client certificate (kURLAuthenticationMethodClientCertificate): asked exactly when the server
//    requests a certificate during the TLS handshake; distinguishedNames lists the CA names the
//    server accepts. Answers: use a credential with an identity (and its chain), default handling
//    or continue without credential (no certificate is sent), cancel (the handshake is aborted,
//    kURLErrorCancelled). A server that then refuses the connection gives
//    kURLErrorClientCertificateRequired (none sent) or kURLErrorClientCertificateRejected (sent).
//  * HTTP basic (kURLAuthenticationMethodHTTPBasic): an answer 401 with a Basic challenge. A
//    user/password credential retries the request (previousFailureCount counts the tries);
//    default handling delivers the 401 answer as it is; cancel fails the load with
//    kURLErrorUserCancelledAuthentication.
// Credentials are not remembered: every new connection asks again (TLS sessions are not resumed).
// Threading: values, any thread. Senders are called on the thread the challenge was delivered on
// and may be called from any thread; only the first answer counts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/Security.h"
#include "platform/net/URLResponse.h"

namespace platform {

inline constexpr const char* kURLAuthenticationMethodDefault = "NSURLAuthenticationMethodDefault";
inline constexpr const char* kURLAuthenticationMethodHTTPBasic = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr const char* kURLAuthenticationMethodHTTPDigest = "NSURLAuthenticationMethodHTTPDigest";
inline constexpr const char* kURLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";
inline constexpr const char* kURLAuthenticationMethodClientCertificate = "NSURLAuthenticationMethodClientCertificate";

enum class URLCredentialPersistence { None, ForSession, Permanent, Synchronizable };

class URLCredential {
 public:
  enum class Kind { Trust, Identity, Password };

  static URLCredential credentialForTrust(std::shared_ptr<SecTrust> trust);
  static URLCredential credentialWithIdentity_certificates_persistence(
      std::shared_ptr<SecIdentity> identity, std::vector<std::shared_ptr<SecCertificate>> certificates,
      URLCredentialPersistence persistence);
  static URLCredential credentialWithUser_password_persistence(std::string user, std::string password,
                                                               URLCredentialPersistence persistence);

  Kind kind() const { return m_kind; }
  const std::shared_ptr<SecTrust>& trust() const { return m_trust; }
  const std::shared_ptr<SecIdentity>& identity() const { return m_identity; }
  // The chain sent with the identity's certificate (a copy of the leaf in it is skipped).
  const std::vector<std::shared_ptr<SecCertificate>>& certificates() const { return m_certificates; }
  const std::string& user() const { return m_user; }
  bool hasPassword() const { return !m_password.empty(); }
  const std::string& password() const { return m_password; }  // never log it
  URLCredentialPersistence persistence() const { return m_persistence; }

 private:
  Kind m_kind = Kind::Trust;
  std::shared_ptr<SecTrust> m_trust;
  std::shared_ptr<SecIdentity> m_identity;
  std::vector<std::shared_ptr<SecCertificate>> m_certificates;
  std::string m_user, m_password;
  URLCredentialPersistence m_persistence = URLCredentialPersistence::None;
};

class URLProtectionSpace {
 public:
  URLProtectionSpace(std::string host, int port, std::string protocol, std::optional<std::string> realm,
                     std::string authenticationMethod)
      : m_host(std::move(host)), m_port(port), m_protocol(std::move(protocol)), m_realm(std::move(realm)),
        m_method(std::move(authenticationMethod)) {}

  const std::string& host() const { return m_host; }
  int port() const { return m_port; }
  const std::string& protocol() const { return m_protocol; }  // "https"
  const std::optional<std::string>& realm() const { return m_realm; }
  const std::string& authenticationMethod() const { return m_method; }
  bool receivesCredentialSecurely() const { return m_protocol == "https"; }

  // Server trust challenges only.
  const std::shared_ptr<SecTrust>& serverTrust() const { return m_trust; }
  void setServerTrust(std::shared_ptr<SecTrust> trust) { m_trust = std::move(trust); }
  // Client certificate challenges only: the issuers the server accepts (one-line names).
  const std::vector<std::string>& distinguishedNames() const { return m_names; }
  void setDistinguishedNames(std::vector<std::string> names) { m_names = std::move(names); }

 private:
  std::string m_host;
  int m_port;
  std::string m_protocol;
  std::optional<std::string> m_realm;
  std::string m_method;
  std::shared_ptr<SecTrust> m_trust;
  std::vector<std::string> m_names;
};

class URLAuthenticationChallenge;

// How the connection style answers a challenge (the session style answers with a disposition).
class URLAuthenticationChallengeSender {
 public:
  virtual ~URLAuthenticationChallengeSender() = default;
  virtual void useCredential_forAuthenticationChallenge(const URLCredential& credential,
                                                        const URLAuthenticationChallenge& challenge) = 0;
  virtual void continueWithoutCredentialForAuthenticationChallenge(const URLAuthenticationChallenge& challenge) = 0;
  virtual void cancelAuthenticationChallenge(const URLAuthenticationChallenge& challenge) = 0;
  virtual void performDefaultHandlingForAuthenticationChallenge(const URLAuthenticationChallenge& challenge) = 0;
  virtual void rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge& challenge) = 0;
};

class URLAuthenticationChallenge {
 public:
  URLAuthenticationChallenge(URLProtectionSpace protectionSpace, std::optional<URLCredential> proposedCredential,
                             long previousFailureCount, std::optional<HTTPURLResponse> failureResponse,
                             std::shared_ptr<URLAuthenticationChallengeSender> sender)
      : m_space(std::move(protectionSpace)), m_proposed(std::move(proposedCredential)),
        m_failures(previousFailureCount), m_failureResponse(std::move(failureResponse)),
        m_sender(std::move(sender)) {}

  const URLProtectionSpace& protectionSpace() const { return m_space; }
  const std::optional<URLCredential>& proposedCredential() const { return m_proposed; }
  long previousFailureCount() const { return m_failures; }
  const std::optional<HTTPURLResponse>& failureResponse() const { return m_failureResponse; }
  // Present in the connection style; null for session challenges.
  const std::shared_ptr<URLAuthenticationChallengeSender>& sender() const { return m_sender; }

 private:
  URLProtectionSpace m_space;
  std::optional<URLCredential> m_proposed;
  long m_failures;
  std::optional<HTTPURLResponse> m_failureResponse;
  std::shared_ptr<URLAuthenticationChallengeSender> m_sender;
};

enum class URLSessionAuthChallengeDisposition {
  UseCredential,
  PerformDefaultHandling,
  CancelAuthenticationChallenge,
  RejectProtectionSpace,
};

}  // namespace platform
