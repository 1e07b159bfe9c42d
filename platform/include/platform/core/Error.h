// An error value: what failed (domain), its code and a readable description.
// Errors travel as values through callbacks; nothing throws across the public API.
// Threading: a plain value, usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <cstdint>

namespace platform {

struct Error {
  std::string domain;
  long code = 0;
  std::string description;
  // Set when the error stands for an HTTP answer (status >= 400) rather than a transport failure.
  std::optional<int> httpStatus;
  // The answer's bytes that came with an HTTP error, when there were any.
  std::vector<uint8_t> responseData;
  // For a failed transfer: its cause in a few words, fit for a log line ("connection refused at
  // 127.0.0.1:9527", "certificate not trusted: certificate has expired"). Empty when not known.
  std::string reason;

  static Error make(std::string domain, long code, std::string description) {
    Error e;
    e.domain = std::move(domain);
    e.code = code;
    e.description = std::move(description);
    return e;
  }
  std::string toString() const;
};

// Domains used by the platform layer.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

// The URL error codes the kit tells apart.
enum URLErrorCode : long {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorBadServerResponse = -1011,
  kURLErrorUserCancelledAuthentication = -1012,
  kURLErrorCannotParseResponse = -1017,
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateUntrusted = -1202,
  kURLErrorClientCertificateRejected = -1205,
  kURLErrorClientCertificateRequired = -1206,
};

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : m_value(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : m_error(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return m_value.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *m_value; }
  T& value() & { return *m_value; }
  T&& value() && { return std::move(*m_value); }
  const T* operator->() const { return &*m_value; }
  const T& operator*() const { return *m_value; }
  const Error& error() const { return *m_error; }

 private:
  std::optional<T> m_value;
  std::optional<Error> m_error;
};

// For fallible calls without a value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace platform
