// A request for a web view: the address, extra header fields and the time-out of the load.
//
//   platform::WebRequest r("https://127.0.0.1:8443/web/sdk/index.html");
//   r.setValueForHTTPHeaderField("https://127.0.0.1:8443/", "Referer");
//
// Threading: a plain value.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Time.h"

namespace platform {

enum class WebCachePolicy { UseProtocolCachePolicy, ReloadIgnoringLocalAndRemoteCacheData };

struct WebRequest {
  WebRequest() = default;
  explicit WebRequest(std::string address, Duration timeout = seconds(60))
      : url(std::move(address)), timeoutInterval(timeout) {}

  std::string url;
  // Header fields in the order they were set; names compare case-insensitively.
  std::vector<std::pair<std::string, std::string>> headerFields;
  Duration timeoutInterval = seconds(60);
  WebCachePolicy cachePolicy = WebCachePolicy::UseProtocolCachePolicy;

  std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const;
  // Replaces a field of the same name; an absent value removes it.
  void setValueForHTTPHeaderField(std::optional<std::string> value, const std::string& name);
};

}  // namespace platform
