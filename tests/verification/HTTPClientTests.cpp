// Requests as the HTTP client host object builds them (no network needed).
#include <gtest/gtest.h>

#include "platform/net/HTTPClient.h"

using platform::HTTPClient;
using platform::HTTPParameterEncoding;
using platform::Json;

TEST(YVHTTPClient, JSONEncodingWritesAPrettyBodyOnlyForMethodsWithBodies) {
  auto host = HTTPClient::create("127.0.0.9", 9527, true);
  host->setDefaultParameterEncoding(HTTPParameterEncoding::JSON);
  // The non-ASCII uid and the empty number must both survive encoding, as the parsed body is
  // compared with these parameters.
  Json params{{"type", "INIT_V3"}, {"uid", "用户"}, {"body", {{"mobileNo", ""}}}};
  auto post = host->requestWithPath_params_httpMethod_ssl("/yvsdk/call", params, "POST", true);
  EXPECT_EQ(post->urlRequest().URLString(), "https://127.0.0.9:9527/yvsdk/call");
  EXPECT_EQ(post->urlRequest().HTTPMethod(), "POST");
  EXPECT_EQ(post->urlRequest().valueForHTTPHeaderField("content-type"), "application/json; charset=utf-8");
  ASSERT_TRUE(post->urlRequest().HTTPBody());
  std::string body = platform::stringFromData(*post->urlRequest().HTTPBody());
  // Comparing parsed values ignores layout, so the indentation needs its own check below: a line
  // break, two spaces and a quote.
  EXPECT_EQ(Json::parse(body), params);
  EXPECT_NE(body.find("\n  \""), std::string::npos);
  EXPECT_EQ(post->urlRequest().allHTTPHeaderFields().size(), 1u);  // nothing else is added

  auto get = host->requestWithPath_params_httpMethod_ssl("/yvsdk/file/ab", Json{{"a", "b c"}}, "GET", true);
  // For GET the parameters go into the query, with the space written as %20, and there is no body.
  EXPECT_EQ(get->urlRequest().URLString(), "https://127.0.0.9:9527/yvsdk/file/ab?a=b%20c");
  EXPECT_FALSE(get->urlRequest().HTTPBody());
  auto bare = host->requestWithPath_params_httpMethod_ssl("/x", Json(), "GET", false);
  // The `ssl` argument of the request picks the scheme, although the host was created with true.
  // Null parameters add no question mark.
  EXPECT_EQ(bare->urlRequest().URLString(), "http://127.0.0.9:9527/x");
  EXPECT_TRUE(bare->urlRequest().allHTTPHeaderFields().empty());
}

TEST(YVHTTPClient, NeverCacheAndTimeOut) {
  auto host = HTTPClient::create("::1", 0, true);
  host->setTimeoutInterval(7);
  auto request = host->requestWithPath_params_httpMethod_ssl("call", Json::object(), "POST", true);
  // An IPv6 address is put in brackets, port 0 is left out, and a path without a leading slash
  // gets one.
  EXPECT_EQ(request->urlRequest().URLString(), "https://[::1]/call");
  // The host's time-out was set before the request was built, and the request carries it.
  EXPECT_EQ(request->urlRequest().timeoutInterval(), 7);
  EXPECT_EQ(request->urlRequest().cachePolicy(), platform::URLRequestCachePolicy::UseProtocolCachePolicy);
  request->setNeverCache(true);
  // The policy can still be changed on a request that is already built.
  EXPECT_EQ(request->urlRequest().cachePolicy(), platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
}
