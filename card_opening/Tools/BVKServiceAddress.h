// Which addresses belong to the card-opening service (BVKServiceBaseURL) and to the payment hosts
// (BVKWeChatPayHost, BVKAlipayGatewayHost), read from the settings at each call. The kit's
// credentials, its client certificate and its native connections go only where these say.
// Threading: any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Url.h"

namespace brivan {

// The BVKServiceBaseURL setting as the kit's addresses are formed from it ("%@/web/sdk/index.html"):
// without trailing slashes, which would give paths with "//" that the service does not know.
std::string bvkServiceBaseURLString();
// The service's base URL, when it parses and has a host.
std::optional<platform::Url> bvkServiceBaseURL();
// "scheme://host[:port]" of the service, or empty.
std::string bvkServiceOrigin();
// The service base URL is fit to carry the kit's credentials: https, or http to a loopback host
// (a service on this machine). Otherwise `why` says what is wrong.
bool bvkServiceBaseURLIsSecure(std::string* why = nullptr);
// A TLS peer is the service: same host (case aside) and same port.
bool bvkIsServiceEndpoint(const std::string& host, int port);
// An address of the service's origin.
bool bvkIsServiceAddress(const std::string& url);
// An https address on one of the payment hosts (each setting is "host" or "host:port").
bool bvkIsPaymentAddress(const std::string& url);
// A main-frame address the flow may open on a page's request: the service's or a payment host's,
// over https (or the service's own scheme when it is a loopback http service).
bool bvkIsFlowAddress(const std::string& url);

}  // namespace brivan
