// URLs of the form scheme://[user@]host[:port]/path?query#fragment, and other schemes
// ("weixin://pay?x=1", "about:blank"). Threading: a plain value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Url {
 public:
  // Absent when the text has no scheme or holds spaces or control characters.
  static std::optional<Url> parse(std::string_view text);

  const std::string& absoluteString() const { return m_text; }
  const std::string& scheme() const { return m_scheme; }  // lower-cased
  const std::string& host() const { return m_host; }
  std::optional<int> port() const { return m_port; }
  // The port, or the scheme's default (443 for https, 80 for http), or absent.
  std::optional<int> effectivePort() const;
  const std::string& path() const { return m_path; }
  const std::optional<std::string>& query() const { return m_query; }
  const std::optional<std::string>& fragment() const { return m_fragment; }
  // "scheme://host[:port]" as a web page's origin reads it (the port only when not the default).
  std::string origin() const;

  bool operator==(const Url& o) const { return m_text == o.m_text; }

 private:
  std::string m_text, m_scheme, m_host, m_path;
  std::optional<int> m_port;
  std::optional<std::string> m_query, m_fragment;
};

// A host name or address of this machine: "localhost", 127.0.0.0/8 or ::1 (bracketed or not, any case).
bool isLoopbackHost(std::string_view host);
// Whether the kit may send to or fetch from `url` at all: https, or plain http only to this machine.
bool isHttpsOrLoopbackHttp(const Url& url);

// Percent-encoding of the characters outside the unreserved set.
std::string percentEncode(std::string_view text);
std::string percentDecode(std::string_view text);

}  // namespace platform
