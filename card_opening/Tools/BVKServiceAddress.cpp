#include "card_opening/Tools/BVKServiceAddress.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/Settings.h"

namespace brivan {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Lets an IPv6 host compare equal with or without its URL brackets: "[::1]" becomes "::1".
std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Host and port of a "host[:port]" setting; the port defaults to https's.
bool matchesHostSetting(const platform::Url& url, const std::string& setting) {
  if (setting.empty()) return false;
  // The scheme is put in front so that the setting parses as a URL: "host" then stands for port
  // 443 and "host:8443" for 8443 alone.
  auto configured = platform::Url::parse("https://" + setting);
  if (!configured || configured->host().empty()) return false;
  return lower(url.host()) == lower(configured->host()) && url.effectivePort() == configured->effectivePort();
}

}  // namespace

std::string bvkServiceBaseURLString() {
  std::string base = platform::Settings::shared().get(platform::settings::kServiceBaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::optional<platform::Url> bvkServiceBaseURL() {
  auto url = platform::Url::parse(bvkServiceBaseURLString());
  if (!url || url->host().empty()) return std::nullopt;
  return url;
}

std::string bvkServiceOrigin() {
  auto base = bvkServiceBaseURL();
  return base ? lower(base->origin()) : std::string();
}

bool bvkServiceBaseURLIsSecure(std::string* why) {
  auto base = bvkServiceBaseURL();
  std::string reason;
  if (!base) {
    reason = "BVKServiceBaseURL is not an address";
  } else if (platform::isHttpsOrLoopbackHttp(*base)) {
    return true;
  } else {
    reason = "BVKServiceBaseURL must be https (http only for a loopback service): the requests carry the "
             "application key";
  }
  if (why) *why = reason;
  return false;
}

bool bvkIsServiceEndpoint(const std::string& host, int port) {
  auto base = bvkServiceBaseURL();
  if (!base) return false;
  return lower(unbracketed(host)) == lower(unbracketed(base->host())) && base->effectivePort() == port;
}

bool bvkIsServiceAddress(const std::string& url) {
  auto u = platform::Url::parse(url);
  std::string origin = bvkServiceOrigin();
  // The origin includes scheme and port, so an http address does not match an https service on the
  // same host.
  return u && !u->host().empty() && !origin.empty() && lower(u->origin()) == origin;
}

bool bvkIsPaymentAddress(const std::string& url) {
  auto u = platform::Url::parse(url);
  if (!u || u->scheme() != "https" || u->host().empty()) return false;
  auto& settings = platform::Settings::shared();
  return matchesHostSetting(*u, settings.get(platform::settings::kWeChatPayHost)) ||
         matchesHostSetting(*u, settings.get(platform::settings::kAlipayGatewayHost));
}

bool bvkIsFlowAddress(const std::string& url) {
  if (bvkIsPaymentAddress(url)) return true;
  if (!bvkIsServiceAddress(url)) return false;
  // The dereference below relies on bvkIsServiceAddress having parsed the same text already.
  auto u = platform::Url::parse(url);
  // An http address gets this far only if the service itself is http; it then passes for a
  // loopback service and is refused for any other host.
  return u->scheme() == "https" || bvkServiceBaseURLIsSecure();
}

}  // namespace brivan
