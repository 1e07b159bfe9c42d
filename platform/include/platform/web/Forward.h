// Forward declarations of the web area.
#pragma once

namespace platform {
struct WebRequest;
enum class WebNavigationType;
class WebView;
class WebViewDelegate;
class WebAuthenticationChallenge;
class WebScriptReply;
class WebViewJavascriptBridge;
}  // namespace platform
