// Shared pieces of the browser tests: skipping without an engine, waiting on the main loop, and a
// delegate that records what a web view reports.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/web/WebView.h"
#include "platform/web/WebViewDelegate.h"

namespace webtest {

// A macro because GTEST_SKIP returns from the function it is written in; inside a helper it would
// leave only the helper. Use it directly in a test body or another void function, before creating
// a web view. The do/while makes it a single statement, so it also works under an if without
// braces.
#define SKIP_WITHOUT_WEB_ENGINE()                                                   \
  do {                                                                              \
    auto status_ = ::platform::WebView::engineStatus();                             \
    if (!status_.ok()) GTEST_SKIP() << "no web engine: " << status_.error().description; \
  } while (0)

// Runs the main loop while waiting, so work queued there can proceed; sleeping on this thread
// would hold it up. Check the result, as the wait is bounded by the given seconds.
inline bool waitUntil(const std::function<bool()>& condition, double seconds = 15) {
  return platform::RunLoop::main().runUntil(condition, platform::seconds(seconds));
}

inline platform::URLRequest request(const std::string& url, double timeout = 10) {
  return platform::URLRequest(url, platform::URLRequestCachePolicy::UseProtocolCachePolicy, timeout);
}

class RecordingDelegate : public platform::WebViewDelegate {
 public:
  struct Navigation {
    std::string url;
    platform::WebNavigationType type;
  };
  std::vector<Navigation> navigations;
  std::vector<platform::Error> failures;
  int finished = 0;
  // While unset, each load is allowed.
  std::function<bool(const platform::URLRequest&, platform::WebNavigationType)> policy;

  bool webView_shouldStartLoadWithRequest_navigationType(platform::WebView&, const platform::URLRequest& request,
                                                         platform::WebNavigationType type) override {
    // Recorded before the policy is asked, so refused loads appear in the list too.
    navigations.push_back({request.URLString(), type});
    return policy ? policy(request, type) : true;
  }
  void webViewDidFinishLoad(platform::WebView&) override { ++finished; }
  void webView_didFailLoadWithError(platform::WebView&, const platform::Error& error) override {
    failures.push_back(error);
  }
};

}  // namespace webtest
