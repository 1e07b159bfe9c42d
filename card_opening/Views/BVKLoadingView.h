// The loading indicator that covers a page of the flow until the page says it is ready: an
// animated SVG shown in a small web view, a quarter of its size, loaded once when the indicator
// comes from its interface file.
//
// The request (the kit bundle's "loading.svg", local cache ignored, 30 s time-out) is kept in
// loadingRequest() as well, since a web view without an engine keeps no request.
// Threading: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/View.h"
#include "platform/web/WebView.h"

namespace brivan {

class BRIVAN_EXPORT BVKLoadingView : public platform::View {
 public:
  static std::shared_ptr<BVKLoadingView> create(platform::Rect frame = {});
  std::string className() const override { return "BVKLoadingView"; }

  std::shared_ptr<platform::WebView> webView() const { return m_webView.lock(); }
  void setWebView(const std::shared_ptr<platform::WebView>& view) { m_webView = view; }
  const std::optional<platform::URLRequest>& loadingRequest() const { return m_request; }

  void awakeFromNib() override;
  void loadLoadingWeb();
  void startAnimating();
  void stopAnimating();

  bool setOutlet(const std::string& name, const std::shared_ptr<platform::View>& view) override;

 protected:
  explicit BVKLoadingView(platform::Rect frame) : View(frame) {}

 private:
  std::weak_ptr<platform::WebView> m_webView;
  std::optional<platform::URLRequest> m_request;
};

}  // namespace brivan
