// An HTTP client host object: one host name, port and scheme, a default parameter encoding, and
// requests built from a path, parameters and a method, run on URL sessions with completions on the
// main queue.
//
//   auto host = platform::HTTPClient::create("127.0.0.1", 9527, true);
//   host->setDefaultParameterEncoding(platform::HTTPParameterEncoding::JSON);
//   auto request = host->requestWithPath_params_httpMethod_ssl("/yvsdk/call", params, "POST", true);
//   request->addCompletionHandler([](const auto& r) { use(r->responseData(), r->error()); });
//   request->setNeverCache(true);
//   host->enqueueRequest(request);
//
// With the JSON encoding, parameters of a request whose method is not GET, DELETE or HEAD are written
// as a pretty-printed UTF-8 JSON body with Content-Type "application/json; charset=utf-8"; otherwise
// they go into the query (percent-encoded). HTTPS requests run on an ephemeral session (nothing kept),
// plain HTTP ones on a default session; the delegate may adjust each configuration when it is made.
// A finished request carries the answer's bytes and, for a transport failure or an answer with HTTP
// status 400 or above, an error (the latter keeps the status and the bytes). A cancelled request
// never runs its completion handlers. Server trust is the standard evaluation (URLSession.h).
// Requests never follow a redirect that leaves the host's origin (they fail instead), and a POST is
// never sent twice by the transport (URLSession.h).
// Threading: main thread only; completion handlers run on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Json.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/net/URLSession.h"

namespace platform {

enum class HTTPParameterEncoding { URL, JSON };

class HTTPClientDelegate {
 public:
  virtual ~HTTPClientDelegate() = default;
  virtual void defaultSessionConfigurationCreated(URLSessionConfiguration& /*configuration*/) {}
  virtual void ephemeralSessionConfigurationCreated(URLSessionConfiguration& /*configuration*/) {}
  virtual void backgroundSessionConfigurationCreated(URLSessionConfiguration& /*configuration*/) {}
};

class HTTPClient;

class HTTPClientRequest : public std::enable_shared_from_this<HTTPClientRequest> {
 public:
  using CompletionHandler = std::function<void(const std::shared_ptr<HTTPClientRequest>&)>;

  void addCompletionHandler(CompletionHandler handler);
  // Marks the request never to be answered from or kept in a cache.
  void setNeverCache(bool neverCache);
  bool neverCache() const { return m_neverCache; }

  const URLRequest& urlRequest() const { return m_request; }
  bool isSecure() const { return m_secure; }
  bool isRunning() const { return m_running; }
  bool isFinished() const { return m_finished; }
  bool isCancelled() const { return m_cancelled; }

  // After completion.
  const std::optional<Data>& responseData() const { return m_responseData; }
  const std::optional<HTTPURLResponse>& response() const { return m_response; }
  const std::optional<Error>& error() const { return m_error; }

  explicit HTTPClientRequest(URLRequest request, bool secure);

 private:
  friend class HTTPClient;
  void finish(std::optional<Data> data, std::optional<HTTPURLResponse> response, std::optional<Error> error);

  URLRequest m_request;
  bool m_secure;
  bool m_neverCache = false;
  bool m_running = false;
  bool m_finished = false;
  bool m_cancelled = false;
  std::vector<CompletionHandler> m_handlers;
  std::shared_ptr<URLSessionDataTask> m_task;
  std::optional<Data> m_responseData;
  std::optional<HTTPURLResponse> m_response;
  std::optional<Error> m_error;
};

class HTTPClient : public std::enable_shared_from_this<HTTPClient> {
 public:
  // A port of 0 means the scheme's default.
  static std::shared_ptr<HTTPClient> create(std::string hostName, int port = 0, bool secure = false);
  ~HTTPClient();

  const std::string& hostName() const { return m_hostName; }
  int port() const { return m_port; }
  bool isSecure() const { return m_secure; }
  HTTPParameterEncoding defaultParameterEncoding() const { return m_encoding; }
  void setDefaultParameterEncoding(HTTPParameterEncoding encoding) { m_encoding = encoding; }
  void setDelegate(std::weak_ptr<HTTPClientDelegate> delegate) { m_delegate = std::move(delegate); }
  // The idle time-out given to the requests it builds; the platform's default unless set.
  double timeoutInterval() const { return m_timeout; }
  void setTimeoutInterval(double seconds) { m_timeout = seconds; }

  // "scheme://host[:port]<path>".
  std::string urlStringForPath(const std::string& path, bool secure) const;
  // A request for the path; parameters may be null (none).
  std::shared_ptr<HTTPClientRequest> requestWithPath_params_httpMethod_ssl(const std::string& path,
                                                                          const Json& params,
                                                                          const std::string& method, bool ssl);
  // Starts the request (once; a cancelled or started request is left alone).
  void enqueueRequest(const std::shared_ptr<HTTPClientRequest>& request);
  // Cancels a running request; its completion handlers are dropped uncalled.
  static void cancelRequest(const std::shared_ptr<HTTPClientRequest>& request);

 private:
  HTTPClient(std::string hostName, int port, bool secure);
  std::shared_ptr<URLSession> sessionFor(bool secure);

  std::string m_hostName;
  int m_port;
  bool m_secure;
  HTTPParameterEncoding m_encoding = HTTPParameterEncoding::URL;
  std::weak_ptr<HTTPClientDelegate> m_delegate;
  double m_timeout = URLRequest::kDefaultTimeoutInterval;
  std::shared_ptr<URLSession> m_ephemeralSession;
  std::shared_ptr<URLSession> m_defaultSession;
};

}  // namespace platform
