// What a web view tells its delegate: every navigation before it starts (the delegate may refuse
// it), the start, finish and failure of loads, and authentication challenges of the pages' servers
// (TLS client-certificate requests and HTTP authentication, answered through the challenge's sender
// as in the connection style of URLConnection.h; a challenge left unanswered is cancelled).
// Threading: called on the main thread.
#pragma once

#include <memory>

#include "platform/core/Error.h"
#include "platform/net/AuthenticationChallenge.h"
#include "platform/net/URLRequest.h"
#include "platform/web/Forward.h"

namespace platform {

enum class WebNavigationType { LinkClicked, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

const char* toString(WebNavigationType type);

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;

  // Asked for every navigation of every frame, custom schemes ("weixin://…") included, before
  // anything is fetched. Returning false leaves the page as it was.
  virtual bool webView_shouldStartLoadWithRequest_navigationType(WebView& webView, const URLRequest& request,
                                                                 WebNavigationType type);
  virtual void webViewDidStartLoad(WebView& webView);
  // Only loads that committed a document count; a failed load is reported as a failure instead.
  virtual void webViewDidFinishLoad(WebView& webView);
  virtual void webView_didFailLoadWithError(WebView& webView, const Error& error);
  // A server asks for a client certificate (or other credentials). The default performs default
  // handling: no certificate is sent.
  virtual void webView_didReceiveAuthenticationChallenge(WebView& webView, const URLAuthenticationChallenge& challenge);
};

}  // namespace platform
