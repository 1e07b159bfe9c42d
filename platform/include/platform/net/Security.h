// Certificates, client identities, server trust and PKCS#12 import (OpenSSL underneath).
//
//   auto items = platform::SecPKCS12Import(archiveBytes, "");
//   if (items.ok() && !items->empty()) { auto identity = items->front().identity; ... }
//
//   auto trust = platform::SecTrust::create(chain, "127.0.0.1");
//   platform::Status verdict = trust->evaluateWithError();   // chain + host name
//
// Trust evaluation is the standard one: the chain must lead to a trusted anchor, every certificate
// must be within its validity period, and the leaf must name the host (DNS name or IP address in
// its subject alternative names). The anchors are the system's (OpenSSL's default paths) plus the
// CA certificates of the PEM file named by the "TrustAnchorsFile" setting, read at each evaluation.
// Threading: objects are immutable after creation and may be shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"

namespace platform {

class SecCertificate {
 public:
  // From DER bytes; null when they are no certificate.
  static std::shared_ptr<SecCertificate> createWithData(const Data& der);
  // Every certificate of a PEM text (an empty list when there is none).
  static std::vector<std::shared_ptr<SecCertificate>> createFromPEM(const std::string& pem);

  Data data() const;                    // DER
  std::string subjectSummary() const;   // the subject's common name, or the whole subject line
  std::string issuerSummary() const;
  bool operator==(const SecCertificate& other) const;

  struct Impl;
  const Impl& impl() const { return *m_impl; }
  explicit SecCertificate(std::unique_ptr<Impl> impl);
  ~SecCertificate();

 private:
  std::unique_ptr<Impl> m_impl;
};

// A certificate with its private key.
class SecIdentity {
 public:
  std::shared_ptr<SecCertificate> certificate() const { return m_certificate; }

  struct Key;
  const Key& key() const { return *m_key; }
  SecIdentity(std::shared_ptr<SecCertificate> certificate, std::unique_ptr<Key> key);
  ~SecIdentity();

 private:
  std::shared_ptr<SecCertificate> m_certificate;
  std::unique_ptr<Key> m_key;
};

// A certificate chain (leaf first) to be judged for a host name: the leaf must be fit for a TLS
// server and name the host. Without a host name only the chain is judged (any purpose).
class SecTrust {
 public:
  static std::shared_ptr<SecTrust> create(std::vector<std::shared_ptr<SecCertificate>> certificates,
                                          std::optional<std::string> host);

  const std::vector<std::shared_ptr<SecCertificate>>& certificates() const { return m_certificates; }
  const std::optional<std::string>& host() const { return m_host; }
  // Ok when trusted; else an error in kURLErrorDomain with code kURLErrorServerCertificateUntrusted
  // whose description names the reason ("certificate has expired", "hostname mismatch", ...).
  Status evaluateWithError() const;
  bool evaluate() const { return evaluateWithError().ok(); }

  SecTrust(std::vector<std::shared_ptr<SecCertificate>> certificates, std::optional<std::string> host);

 private:
  std::vector<std::shared_ptr<SecCertificate>> m_certificates;
  std::optional<std::string> m_host;
};

// One item of a PKCS#12 archive: its identity, the trust built for the identity's certificate and
// the archive's certificate chain (the leaf first, then the other certificates as stored).
struct PKCS12ImportItem {
  std::shared_ptr<SecIdentity> identity;
  std::shared_ptr<SecTrust> trust;
  std::vector<std::shared_ptr<SecCertificate>> chain;
  std::optional<std::string> label;
};

// Imports an archive with its passphrase (UTF-8). Errors in the domain "OSStatus": kSecAuthFailed
// (wrong passphrase or broken integrity check), kSecDecodeFailed (not a PKCS#12 archive).
Result<std::vector<PKCS12ImportItem>> SecPKCS12Import(const Data& archive, const std::string& passphrase);

inline constexpr const char* kOSStatusErrorDomain = "OSStatus";
inline constexpr long kSecAuthFailed = -25293;
inline constexpr long kSecDecodeFailed = -26275;

}  // namespace platform
