// Builds without WebKitGTK: web views have no engine.
#include "WebEngine.h"

namespace platform {

std::unique_ptr<WebEngine> makeWebEngine(WebView::EngineEvents&) { return nullptr; }

Status webEngineStatus() {
  return Error::make("PlatformWebErrorDomain", 1, "this build has no web engine (WebKitGTK was not found)");
}

}  // namespace platform
