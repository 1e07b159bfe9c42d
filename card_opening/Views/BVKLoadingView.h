// The loading indicator that covers a page of the flow until the page says it is ready: an
// animated SVG shown in a small web view, a quarter of its size, loaded once when the indicator
// comes from its interface file.
//
// NOTE: until the platform web view exists, the `webView` outlet is any view; the loading request
// (the kit bundle's "loading.svg", caches ignored, 30 s time-out) is kept in loadingRequest() for
// the web view to load.
// Threading: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "card_opening/BrivanKitExport.h"
#include "platform/ui/View.h"

namespace brivan {

// What the indicator asks its web view to load.
struct BVKLoadingRequest {
  std::string url;                 // file URL of the image
  int cachePolicy = 4;             // ignore local and remote caches
  double timeoutInterval = 30;     // seconds
};

class BRIVAN_EXPORT BVKLoadingView : public platform::View {
 public:
  static std::shared_ptr<BVKLoadingView> create(platform::Rect frame = {});
  std::string className() const override { return "BVKLoadingView"; }

  std::shared_ptr<platform::View> webView() const { return m_webView.lock(); }
  void setWebView(const std::shared_ptr<platform::View>& view) { m_webView = view; }
  const std::optional<BVKLoadingRequest>& loadingRequest() const { return m_request; }

  void awakeFromNib() override;
  void loadLoadingWeb();
  void startAnimating();
  void stopAnimating();

  bool setOutlet(const std::string& name, const std::shared_ptr<platform::View>& view) override;

 protected:
  explicit BVKLoadingView(platform::Rect frame) : View(frame) {}

 private:
  std::weak_ptr<platform::View> m_webView;
  std::optional<BVKLoadingRequest> m_request;
};

}  // namespace brivan
