// One call to the verification service: the parameter dictionary is POSTed as a pretty-printed JSON
// body to "/yvsdk/call" on the service's host (the "YVHostName" setting), port 9527, over HTTPS; the
// raw answer goes back, with the dictionary and the tag, to a delegate (held weakly) or a block.
//
//   auto request = brivan::YVNetworkRequest::create();
//   request->postParameters_forTag_callback(envelope, 3, [](auto&, auto& params, auto tag, auto& data, auto& error) {});
//
// The process-wide list yvNetworkRequests() keeps every started call alive until its answer has been
// delivered. A cancelled call is never delivered; cancel() also drops it from the list. A call that
// fails in transport is told as one warning naming its cause (refused, not trusted, not resolved…);
// the same cause is not told again until a call gets an answer.
// Threading: main thread only; answers arrive on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/net/HTTPClient.h"
#include "verification/Tools/YVRequestDelegate.h"

namespace brivan {

class YVModelDelegate;

class BRIVAN_EXPORT YVNetworkRequest : public platform::HTTPClientDelegate,
                                       public std::enable_shared_from_this<YVNetworkRequest> {
 public:
  static constexpr int kPort = 9527;
  static constexpr const char* kCallPath = "/yvsdk/call";

  static std::shared_ptr<YVNetworkRequest> create();
  ~YVNetworkRequest() override;

  // The class-wide host object, made on the first call from the host name setting.
  static platform::HTTPClient& host();
  // The calls started and not yet delivered, oldest first.
  static const std::vector<std::shared_ptr<YVNetworkRequest>>& yvNetworkRequests();

  std::shared_ptr<YVNetworkRequest> postParameters_forTag_forDelegete(platform::Json params, std::int64_t tag,
                                                                     std::weak_ptr<YVRequestDelegate> delegate);
  std::shared_ptr<YVNetworkRequest> postParameters_forTag_callback(platform::Json params, std::int64_t tag,
                                                                  YVRequestHandler handler);
  std::shared_ptr<YVNetworkRequest> _postParameters_forTag_orForDelegete_orForHandler(
      platform::Json params, std::int64_t tag, std::weak_ptr<YVRequestDelegate> delegate, YVRequestHandler handler);
  // A GET of a path on the same host, delivered like a POST (block only).
  std::shared_ptr<YVNetworkRequest> getDataWithPath_forTag_callback(const std::string& path, std::int64_t tag,
                                                                   YVRequestHandler handler);
  void cancel();

  // Opaque back-reference for the model layer (its screen delegate); never read here.
  std::weak_ptr<YVModelDelegate> argument() const { return m_argument; }
  void setArgument(std::weak_ptr<YVModelDelegate> argument) { m_argument = std::move(argument); }
  const std::shared_ptr<platform::HTTPClientRequest>& httpRequest() const { return m_httpRequest; }
  std::int64_t requestTag() const { return m_requestTag; }
  const platform::Json& params() const { return m_params; }
  std::weak_ptr<YVRequestDelegate> yvReqDelegate() const { return m_yvReqDelegate; }
  const YVRequestHandler& requestHandler() const { return m_requestHandler; }

  // The session-configuration hooks: the platform's defaults stand.
  void defaultSessionConfigurationCreated(platform::URLSessionConfiguration& configuration) override;
  void ephemeralSessionConfigurationCreated(platform::URLSessionConfiguration& configuration) override;
  void backgroundSessionConfigurationCreated(platform::URLSessionConfiguration& configuration) override;

 private:
  YVNetworkRequest() = default;
  void start();
  static void completed(const std::shared_ptr<platform::HTTPClientRequest>& httpRequest);

  std::weak_ptr<YVModelDelegate> m_argument;
  std::shared_ptr<platform::HTTPClientRequest> m_httpRequest;
  YVRequestHandler m_requestHandler;
  std::int64_t m_requestTag = 0;
  platform::Json m_params = platform::Json::object();
  std::weak_ptr<YVRequestDelegate> m_yvReqDelegate;
};

}  // namespace brivan
