/*
 * Implements the header handling of requests and the reading of responses: type, length, status
 * text and the error made from a failing status. Header fields are a list of pairs compared
 * without regard to case, so lookups and edits scan it in order and keep the spelling that was
 * stored. Malformed or absent values become an empty optional or -1 rather than an error.
 */
#include "platform/net/URLRequest.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/net/URLResponse.h"
#include "platform/net/URLSession.h"

namespace platform {

namespace {

// The casts to unsigned char are needed because tolower is undefined for negative values, which
// bytes above 127 would give where char is signed.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// The first match wins. An empty optional means the field is absent, while a field present without
// content gives an empty string.
std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (equalsIgnoringCase(k, name)) return v;
  return std::nullopt;
}

URLRequest::URLRequest(std::string urlString, URLRequestCachePolicy cachePolicy, double timeoutInterval)
    : m_url(std::move(urlString)), m_timeout(timeoutInterval), m_cachePolicy(cachePolicy) {}

// Removes every spelling of the field before appending, so setting "accept" replaces an existing
// "Accept" and moves it to the end. No value means the field is just deleted.
void URLRequest::setValue_forHTTPHeaderField(std::optional<std::string> value, std::string_view field) {
  m_headers.erase(std::remove_if(m_headers.begin(), m_headers.end(),
                                 [&](const auto& h) { return equalsIgnoringCase(h.first, field); }),
                  m_headers.end());
  if (value) m_headers.emplace_back(std::string(field), std::move(*value));
}

void URLRequest::addValue_forHTTPHeaderField(const std::string& value, std::string_view field) {
  for (auto& h : m_headers) {
    if (equalsIgnoringCase(h.first, field)) {
      // Joins onto the first match and keeps its spelling: "a" followed by "b" becomes "a,b".
      h.second += "," + value;
      return;
    }
  }
  m_headers.emplace_back(std::string(field), value);
}

std::optional<std::string> HTTPURLResponse::MIMEType() const {
  auto type = valueForHTTPHeaderField("content-type");
  if (!type) return std::nullopt;
  // Cuts the parameters off, so "Text/HTML; charset=utf-8" ends as "text/html". Without a
  // semicolon find returns npos and the whole value is used.
  std::string t = trim(std::string_view(*type).substr(0, type->find(';')));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

std::int64_t HTTPURLResponse::expectedContentLength() const {
  auto v = valueForHTTPHeaderField("content-length");
  if (!v) return -1;
  std::string t = trim(*v);
  std::int64_t n = -1;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The entire trimmed text must be a number: "12x" stops the parser at the x and gives -1, as
  // does a value too large for 64 bits.
  if (ec != std::errc() || p != t.data() + t.size()) return -1;
  return n;
}

std::string HTTPURLResponse::localizedStringForStatusCode(int statusCode) {
  switch (statusCode) {
    case 200: return "no error";
    case 201: return "created";
    case 204: return "no content";
    case 301: return "moved permanently";
    case 302: return "found";
    case 304: return "not modified";
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timed out";
    case 413: return "request too large";
    case 429: return "too many requests";
    case 500: return "internal server error";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    case 504: return "gateway timed out";
    default: break;
  }
  // Codes without their own text fall back to their class, tested from the top down: 418 fails the
  // 500 test and gives "client error". Anything below 200, zero included, ends as "informational".
  if (statusCode >= 500) return "server error";
  if (statusCode >= 400) return "client error";
  if (statusCode >= 300) return "redirected";
  if (statusCode >= 200) return "success";
  return "informational";
}

// Only codes from 400 up are errors; redirects pass as none. A 404 gives the message "HTTP 404 not
// found" and the shorter reason "HTTP 404", and the body is copied along so callers can still read
// the server's explanation.
std::optional<Error> httpStatusError(const HTTPURLResponse& response, const Data& body) {
  if (response.statusCode() < 400) return std::nullopt;
  Error e = Error::make(kURLErrorDomain, kURLErrorBadServerResponse,
                        "HTTP " + std::to_string(response.statusCode()) + " " +
                            HTTPURLResponse::localizedStringForStatusCode(response.statusCode()));
  e.httpStatus = response.statusCode();
  e.responseData = body;
  e.reason = "HTTP " + std::to_string(response.statusCode());
  return e;
}

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() { return {}; }

URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() {
  URLSessionConfiguration c;
  c.ephemeral = true;
  return c;
}

}  // namespace platform
