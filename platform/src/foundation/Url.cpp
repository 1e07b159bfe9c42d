/*
 * Splits an absolute URL into scheme, host, port, path, query and fragment, and answers questions
 * about the result, such as its origin or whether it points at the local machine. parse() cuts
 * pieces off a shrinking view, so the order of its steps matters. Scheme and host are stored in
 * lower case, which lets the later comparisons be plain string equality. Percent coding is
 * separate: parse() leaves escapes as they are.
 */
#include "platform/foundation/Url.h"

#include <cctype>

namespace platform {

std::optional<Url> Url::parse(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  // The first colon ends the scheme, which must be non-empty and start with a letter.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  Url url;
  url.m_text = std::string(text);
  for (size_t i = 0; i < colon; ++i)
    url.m_scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  std::string_view rest = text.substr(colon + 1);

  // The fragment goes first because a "?" after "#" belongs to it: "a#b?c" has the fragment "b?c"
  // and no query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.m_fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.m_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.m_path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    // User information up to the last "@" is dropped from the host, though m_text keeps it.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view hostPart = authority;
    // An IPv6 host has colons of its own, so its end is found by the bracket. The brackets stay in
    // the host.
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      hostPart = authority.substr(0, close + 1);
      authority = authority.substr(close + 1);
      if (!authority.empty() && authority[0] != ':') return std::nullopt;
    } else {
      size_t pc = authority.rfind(':');
      hostPart = authority.substr(0, pc);
      authority = pc == std::string_view::npos ? std::string_view() : authority.substr(pc);
    }
    if (!authority.empty() && authority[0] == ':') {
      std::string_view digits = authority.substr(1);
      if (!digits.empty()) {
        long port = 0;
        for (char c : digits) {
          if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
          port = port * 10 + (c - '0');
          // Checked after each digit, so a long run of digits cannot overflow the number.
          if (port > 65535) return std::nullopt;
        }
        url.m_port = static_cast<int>(port);
      }
    }
    for (char c : hostPart) url.m_host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  } else {
    url.m_path = std::string(rest);
  }
  return url;
}

std::optional<int> Url::effectivePort() const {
  if (m_port) return m_port;
  if (m_scheme == "https") return 443;
  if (m_scheme == "http") return 80;
  return std::nullopt;
}

std::string Url::origin() const {
  std::string o = m_scheme + "://" + m_host;
  bool defaultPort = (m_scheme == "https" && m_port == 443) || (m_scheme == "http" && m_port == 80);
  if (m_port && !defaultPort) o += ":" + std::to_string(*m_port);
  return o;
}

bool isLoopbackHost(std::string_view host) {
  // parse() keeps the brackets of "[::1]"; without them the host compares equal to "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

bool isHttpsOrLoopbackHttp(const Url& url) {
  return url.scheme() == "https" || (url.scheme() == "http" && isLoopbackHost(url.host()));
}

// Works byte by byte, so a two-byte "é" becomes "%C3%A9". "/" and "?" are escaped too, which makes
// this fit for single components, not whole URLs.
std::string percentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present and valid; otherwise the "%" is copied as it stands. "+" is
    // not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && val(text[i + 1]) >= 0 &&
        val(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(val(text[i + 1]) * 16 + val(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace platform
