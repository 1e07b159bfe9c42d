// What the kit's client archive yields: the client identity, its certificate chain as the archive
// gives it, and the trust built for the identity. An empty record (all absent) when the archive is
// missing or cannot be imported.
// Threading: a value; any thread.
#pragma once

#include <memory>
#include <vector>

#include "kit/BrivanKitExport.h"
#include "platform/net/Security.h"

namespace brivan {

class BRIVAN_EXPORT BVKIdentityAndTrust {
 public:
  static std::shared_ptr<BVKIdentityAndTrust> create() { return std::shared_ptr<BVKIdentityAndTrust>(new BVKIdentityAndTrust()); }

  const std::shared_ptr<platform::SecIdentity>& identity() const { return m_identity; }
  void setIdentity(std::shared_ptr<platform::SecIdentity> v) { m_identity = std::move(v); }
  const std::vector<std::shared_ptr<platform::SecCertificate>>& certificates() const { return m_certificates; }
  void setCertificates(std::vector<std::shared_ptr<platform::SecCertificate>> v) { m_certificates = std::move(v); }
  const std::shared_ptr<platform::SecTrust>& trust() const { return m_trust; }
  void setTrust(std::shared_ptr<platform::SecTrust> v) { m_trust = std::move(v); }

 private:
  BVKIdentityAndTrust() = default;
  std::shared_ptr<platform::SecIdentity> m_identity;
  std::vector<std::shared_ptr<platform::SecCertificate>> m_certificates;
  std::shared_ptr<platform::SecTrust> m_trust;
};

}  // namespace brivan
