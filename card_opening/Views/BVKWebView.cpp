/*
 * Registers the web view under its class name for interface files and passes reload() on to the
 * platform's web view.
 */
#include "card_opening/Views/BVKWebView.h"

#include "platform/ui/InterfaceFile.h"

namespace brivan {

static const platform::InterfaceClassRegistration g_registration("BVKWebView", [] { return BVKWebView::create(); });

std::shared_ptr<BVKWebView> BVKWebView::create(platform::Rect frame) {
  return std::shared_ptr<BVKWebView>(new BVKWebView(frame));
}

void BVKWebView::reload() { WebView::reload(); }

}  // namespace brivan
