// The web view of a flow page: the platform web view plus whether its first page has loaded.
// Threading: main thread only.
#pragma once

#include <memory>

#include "kit/BrivanKitExport.h"
#include "platform/web/WebView.h"

namespace brivan {

class BRIVAN_EXPORT BVKWebView : public platform::WebView {
 public:
  static std::shared_ptr<BVKWebView> create(platform::Rect frame = {});
  std::string className() const override { return "BVKWebView"; }

  // Set by the controller when the first page load finishes; never reset.
  bool isLoadSuccess() const { return m_isLoadSuccess; }
  void setIsLoadSuccess(bool v) { m_isLoadSuccess = v; }

  void reload() override;

 protected:
  explicit BVKWebView(platform::Rect frame) : WebView(frame) {}

 private:
  bool m_isLoadSuccess = false;
};

}  // namespace brivan
