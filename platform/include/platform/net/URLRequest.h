// An HTTP request: URL, method, header fields, body, time-out and cache policy.
//
//   platform::URLRequest request("https://127.0.0.1:8443/eas/c/sdk/orderDetail");
//   request.setHTTPMethod("POST");
//   request.setValue_forHTTPHeaderField("application/json", "content-type");
//   request.setHTTPBody(platform::dataFromString(text));
//   request.setTimeoutInterval(30);
//
// Header names compare without regard to case; setting a field replaces every earlier value of it.
// The time-out is an idle time-out in seconds: the request fails with kURLErrorTimedOut when no
// byte moves for that long (connecting and the TLS handshake included).
// Threading: a plain value, usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Url.h"

namespace platform {

enum class URLRequestCachePolicy {
  UseProtocolCachePolicy,
  ReloadIgnoringLocalCacheData,
  ReturnCacheDataElseLoad,
  ReturnCacheDataDontLoad,
};

using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup in a header list; the first match.
std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name);

class URLRequest {
 public:
  static constexpr double kDefaultTimeoutInterval = 60.0;

  URLRequest() = default;
  explicit URLRequest(std::string urlString,
                      URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy,
                      double timeoutInterval = kDefaultTimeoutInterval);

  // The URL as given, and parsed (absent when the text is no URL).
  const std::string& URLString() const { return m_url; }
  std::optional<Url> URL() const { return Url::parse(m_url); }
  void setURL(std::string urlString) { m_url = std::move(urlString); }

  // "GET" unless set.
  const std::string& HTTPMethod() const { return m_method; }
  void setHTTPMethod(std::string method) { m_method = std::move(method); }

  const HTTPHeaderFields& allHTTPHeaderFields() const { return m_headers; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const {
    return headerValue(m_headers, field);
  }
  // Replaces the field's values; an absent value removes the field.
  void setValue_forHTTPHeaderField(std::optional<std::string> value, std::string_view field);
  // Appends a value, joined to an existing one with ",".
  void addValue_forHTTPHeaderField(const std::string& value, std::string_view field);

  const std::optional<Data>& HTTPBody() const { return m_body; }
  void setHTTPBody(std::optional<Data> body) { m_body = std::move(body); }

  double timeoutInterval() const { return m_timeout; }
  void setTimeoutInterval(double seconds) { m_timeout = seconds; }

  URLRequestCachePolicy cachePolicy() const { return m_cachePolicy; }
  void setCachePolicy(URLRequestCachePolicy policy) { m_cachePolicy = policy; }

 private:
  std::string m_url;
  std::string m_method = "GET";
  HTTPHeaderFields m_headers;
  std::optional<Data> m_body;
  double m_timeout = kDefaultTimeoutInterval;
  URLRequestCachePolicy m_cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
};

}  // namespace platform
