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
    m_webView = view;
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
  if (path) {
    BVKLoadingRequest request;
    request.url = "file://" + platform::percentEncode(path->string());
    // Slashes stay as they are in a file URL's path.
    std::string decoded;
    for (size_t i = 0; i < request.url.size(); ++i) {
      if (request.url.compare(i, 3, "%2F") == 0) {
        decoded += '/';
        i += 2;
      } else {
        decoded += request.url[i];
      }
    }
    request.url = decoded;
    m_request = request;
  } else {
    platform::log::warning("BVKLoadingView", "No loading image in the kit's bundle");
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
