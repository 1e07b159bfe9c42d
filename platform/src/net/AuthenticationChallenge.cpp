/*
 * Builds the credentials that answer an authentication challenge; each factory sets the kind
 * together with the fields that belong to it, so a reader must check the kind before using them.
 */
#include "platform/net/AuthenticationChallenge.h"

namespace platform {

URLCredential URLCredential::credentialForTrust(std::shared_ptr<SecTrust> trust) {
  URLCredential c;
  c.m_kind = Kind::Trust;
  c.m_trust = std::move(trust);
  // The caller has no choice of persistence here, unlike in the other two factories: a trust
  // credential is marked for the session.
  c.m_persistence = URLCredentialPersistence::ForSession;
  return c;
}

URLCredential URLCredential::credentialWithIdentity_certificates_persistence(
    std::shared_ptr<SecIdentity> identity, std::vector<std::shared_ptr<SecCertificate>> certificates,
    URLCredentialPersistence persistence) {
  URLCredential c;
  c.m_kind = Kind::Identity;
  c.m_identity = std::move(identity);
  c.m_certificates = std::move(certificates);
  c.m_persistence = persistence;
  return c;
}

URLCredential URLCredential::credentialWithUser_password_persistence(std::string user, std::string password,
                                                                     URLCredentialPersistence persistence) {
  URLCredential c;
  c.m_kind = Kind::Password;
  c.m_user = std::move(user);
  c.m_password = std::move(password);
  c.m_persistence = persistence;
  return c;
}

}  // namespace platform
