// OpenSSL handles behind the security objects, for the transfer engine.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/net/Security.h"

namespace platform {

struct SecCertificate::Impl {
  X509* x509 = nullptr;  // owned
  ~Impl() { X509_free(x509); }
};

struct SecIdentity::Key {
  EVP_PKEY* pkey = nullptr;  // owned
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace net_detail {

// Takes a new reference to `x509`.
std::shared_ptr<SecCertificate> wrapCertificate(X509* x509);
// The anchors of trust evaluation (system + "TrustAnchorsFile"), shared while the setting stays the
// same. The caller owns one reference.
X509_STORE* trustStore();
// What was wrong with the "TrustAnchorsFile" of the last trustStore() ("trust-anchor file missing:
// /path"), or empty.
std::string trustAnchorsProblem();
// One anchor of trustStore() as PEM text (empty when it has none). curl is handed this instead of
// the system bundle, which it would otherwise parse for every connection only for the transfer
// engine to replace it with trustStore().
std::string oneAnchorPEM();
// Sets the host (DNS name or IP address, brackets allowed) that the leaf must name.
void setVerifyHost(X509_VERIFY_PARAM* param, const std::string& host);
// The readable reason of an X509 verification error.
std::string verifyErrorString(long code);

}  // namespace net_detail
}  // namespace platform
