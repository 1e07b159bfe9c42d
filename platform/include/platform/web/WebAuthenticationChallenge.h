// An authentication challenge raised by a page's server: a TLS client-certificate request or
// HTTP authentication. Answer it once: with the client identity, by cancelling, or by letting the
// engine handle it. A challenge released unanswered is cancelled.
//
//   challenge->useClientIdentityPKCS12(archiveBytes, "");
//
// Server trust never comes here as a challenge: the web view evaluates it itself against the
// system's anchors and the configured ones ("TrustAnchorsFile").
// Threading: main thread only.
#pragma once

#include <string>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"

namespace platform {

class WebAuthenticationChallenge {
 public:
  enum class Method { ClientCertificate, HTTPBasic, HTTPDigest, Other };

  virtual ~WebAuthenticationChallenge() = default;

  virtual Method method() const = 0;
  virtual std::string host() const = 0;
  virtual int port() const = 0;
  // 0 the first time; 1 when an earlier answer was refused.
  virtual int previousFailureCount() const = 0;
  virtual bool isAnswered() const = 0;

  // Answers a client-certificate request with the identity of a PKCS#12 archive (key and chain),
  // kept for the rest of the session. Fails (and leaves the challenge unanswered) when the archive
  // does not import.
  virtual Status useClientIdentityPKCS12(const Data& archive, const std::string& passphrase) = 0;
  virtual void cancel() = 0;
  virtual void performDefaultHandling() = 0;
};

const char* toString(WebAuthenticationChallenge::Method method);

}  // namespace platform
