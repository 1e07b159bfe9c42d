// Forward declarations of the web area.
#pragma once

namespace platform {
enum class WebNavigationType;
class WebView;
class WebViewDelegate;
class WebScriptReply;
class WebViewJavascriptBridge;
}  // namespace platform
