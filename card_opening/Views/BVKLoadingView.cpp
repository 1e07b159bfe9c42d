/*
 * Loads the indicator's picture once and afterwards only shows or hides it. setOutlet() has to
 * connect the web view before awakeFromNib() runs loadLoadingWeb(), or there is nothing to load
 * into. startAnimating() and stopAnimating() change just alpha and hidden and leave the web view
 * alone.
 */
#include "card_opening/Views/BVKLoadingView.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Url.h"
#include "platform/storage/Bundle.h"
#include "platform/ui/InterfaceFile.h"

namespace brivan {

namespace {
const platform::InterfaceClassRegistration kRegistration("BVKLoadingView", [] { return BVKLoadingView::create(); });
}

std::shared_ptr<BVKLoadingView> BVKLoadingView::create(platform::Rect frame) {
  return std::shared_ptr<BVKLoadingView>(new BVKLoadingView(frame));
}

bool BVKLoadingView::setOutlet(const std::string& name, const std::shared_ptr<platform::View>& view) {
  if (name == "webView") {
    auto web = std::dynamic_pointer_cast<platform::WebView>(view);
    if (!web) return false;
    // Held weakly, so the view tree has to keep the web view alive; once it is gone, webView()
    // gives null and loading is skipped.
    m_webView = web;
    return true;
  }
  return View::setOutlet(name, view);
}

void BVKLoadingView::awakeFromNib() {
  View::awakeFromNib();
  loadLoadingWeb();
}

void BVKLoadingView::loadLoadingWeb() {
  auto path = platform::Bundle::kit()->pathForResource("loading", "svg");
  if (!path) {
    platform::log::warning("BVKLoadingView", "No loading image in the kit's bundle");
  } else {
    // A file URL keeps the path's slashes.
    std::string url = "file://";
    for (const auto& part : *path) {
      if (part == "/") continue;
      url += "/" + platform::percentEncode(part.string());
    }
    // The closest policy the platform has: the process's web session keeps no caches anyway.
    m_request = platform::URLRequest(url, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 30);
    if (auto web = webView()) web->loadRequest(*m_request);
  }
  if (auto web = webView()) web->setTransform(platform::AffineTransform::scale(0.25, 0.25));
}

void BVKLoadingView::startAnimating() {
  setAlpha(1.0);
  setHidden(false);
}

void BVKLoadingView::stopAnimating() {
  setAlpha(0);
  setHidden(true);
}

}  // namespace brivan
