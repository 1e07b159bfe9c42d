// The response to an HTTP request: final URL, status code and header fields.
//
// Sessions hand every answer over as it came, whatever its status. Clients that treat an HTTP error
// status as a failure turn it into an error value with httpStatusError(), which keeps the status
// and the answer's bytes.
// Threading: a plain value, usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"
#include "platform/net/URLRequest.h"

namespace platform {

class HTTPURLResponse {
 public:
  HTTPURLResponse() = default;
  HTTPURLResponse(std::string urlString, int statusCode, HTTPHeaderFields headers)
      : m_url(std::move(urlString)), m_status(statusCode), m_headers(std::move(headers)) {}

  const std::string& URLString() const { return m_url; }
  int statusCode() const { return m_status; }
  const HTTPHeaderFields& allHeaderFields() const { return m_headers; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const {
    return headerValue(m_headers, field);
  }
  // The media type of the content-type field without parameters, lower-cased ("application/json").
  std::optional<std::string> MIMEType() const;
  // The content-length field, or -1.
  std::int64_t expectedContentLength() const;

  // "not found", "internal server error", ... (lower case, as HTTP names them).
  static std::string localizedStringForStatusCode(int statusCode);

 private:
  std::string m_url;
  int m_status = 0;
  HTTPHeaderFields m_headers;
};

// An error standing for an answer with status 400 or above (absent below 400): domain
// kURLErrorDomain, code kURLErrorBadServerResponse, httpStatus set, responseData the answer's bytes.
std::optional<Error> httpStatusError(const HTTPURLResponse& response, const Data& body);

}  // namespace platform
