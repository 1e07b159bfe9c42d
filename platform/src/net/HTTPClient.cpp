/*
 * Turns a path, JSON parameters and a method into a request to one fixed host, sends it through a
 * session and reports the outcome to the request's handlers. A client keeps two sessions, each
 * built on first use: an ephemeral one for secure requests and a default one for the rest. A
 * request is good for one run: it is built, given handlers and enqueued, then it finishes or is
 * cancelled and cannot be enqueued again. Its flags have no lock, so enqueueing and cancelling are
 * bound to the main thread.
 */
#include "platform/net/HTTPClient.h"

#include "platform/core/DispatchQueue.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Url.h"

namespace platform {

HTTPClientRequest::HTTPClientRequest(URLRequest request, bool secure)
    : m_request(std::move(request)), m_secure(secure) {}

void HTTPClientRequest::addCompletionHandler(CompletionHandler handler) {
  if (handler) m_handlers.push_back(std::move(handler));
}

void HTTPClientRequest::setNeverCache(bool neverCache) {
  m_neverCache = neverCache;
  m_request.setCachePolicy(neverCache ? URLRequestCachePolicy::ReloadIgnoringLocalCacheData
                                      : URLRequestCachePolicy::UseProtocolCachePolicy);
}

void HTTPClientRequest::finish(std::optional<Data> data, std::optional<HTTPURLResponse> response,
                               std::optional<Error> error) {
  // The task is released even for a cancelled request, whose completion still arrives here but
  // must not record a result or reach a handler.
  m_running = false;
  m_task.reset();
  if (m_cancelled || m_finished) return;
  m_finished = true;
  if (!error && response) {
    // An answer of status 400 or above is a failure that keeps its status and bytes.
    error = httpStatusError(*response, data.value_or(Data{}));
  }
  m_responseData = std::move(data);
  m_response = std::move(response);
  m_error = std::move(error);
  // Handlers may start new requests or drop the last reference to this one.
  auto self = shared_from_this();
  // The list is moved to a local first, so a handler that adds another handler to this request
  // cannot disturb the loop.
  auto handlers = std::move(m_handlers);
  m_handlers.clear();
  for (auto& handler : handlers) handler(self);
}

std::shared_ptr<HTTPClient> HTTPClient::create(std::string hostName, int port, bool secure) {
  return std::shared_ptr<HTTPClient>(new HTTPClient(std::move(hostName), port, secure));
}

HTTPClient::HTTPClient(std::string hostName, int port, bool secure)
    : m_hostName(std::move(hostName)), m_port(port), m_secure(secure) {}

HTTPClient::~HTTPClient() {
  if (m_ephemeralSession) m_ephemeralSession->finishTasksAndInvalidate();
  if (m_defaultSession) m_defaultSession->finishTasksAndInvalidate();
}

std::string HTTPClient::urlStringForPath(const std::string& path, bool secure) const {
  std::string url = secure ? "https://" : "http://";
  // A literal IPv6 address needs brackets.
  if (m_hostName.find(':') != std::string::npos) url += "[" + m_hostName + "]";
  else url += m_hostName;
  if (m_port > 0) url += ":" + std::to_string(m_port);
  if (path.empty() || path.front() != '/') url += "/";
  url += path;
  return url;
}

namespace {

bool methodTakesBody(const std::string& method) {
  return method != "GET" && method != "DELETE" && method != "HEAD";
}

std::string queryString(const Json& params) {
  std::string query;
  if (!params.is_object()) return query;
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (!query.empty()) query += "&";
    // Strings go in without JSON quotes, other values as their JSON text: {"n": 5, "q": "x"}
    // becomes "n=5&q=x".
    std::string value = it.value().is_string() ? it.value().get<std::string>() : json::write(it.value());
    query += percentEncode(it.key()) + "=" + percentEncode(value);
  }
  return query;
}

}  // namespace

std::shared_ptr<HTTPClientRequest> HTTPClient::requestWithPath_params_httpMethod_ssl(const std::string& path,
                                                                                    const Json& params,
                                                                                    const std::string& method,
                                                                                    bool ssl) {
  URLRequest request(urlStringForPath(path, ssl));
  request.setHTTPMethod(method);
  request.setTimeoutInterval(m_timeout);
  // Parameters that are empty or not an object are ignored, leaving the request without a body or
  // Content-Type.
  bool hasParams = params.is_object() && !params.empty();
  if (hasParams) {
    if (m_encoding == HTTPParameterEncoding::JSON && methodTakesBody(method)) {
      request.setValue_forHTTPHeaderField("application/json; charset=utf-8", "Content-Type");
      request.setHTTPBody(json::writePrettyData(params));
    } else if (!methodTakesBody(method)) {
      std::string url = request.URLString();
      // The path may already carry a query: "/items?page=2" with {"n": 5} ends in "?page=2&n=5".
      // GET, DELETE and HEAD come here whatever the encoding setting is.
      url += (url.find('?') == std::string::npos ? "?" : "&") + queryString(params);
      request.setURL(std::move(url));
    } else {
      request.setValue_forHTTPHeaderField("application/x-www-form-urlencoded; charset=utf-8", "Content-Type");
      request.setHTTPBody(dataFromString(queryString(params)));
    }
  }
  return std::make_shared<HTTPClientRequest>(std::move(request), ssl);
}

std::shared_ptr<URLSession> HTTPClient::sessionFor(bool secure) {
  // A reference to the member, so the assignment below fills the cache. The delegate is therefore
  // asked once per kind of session, before the session exists.
  auto& slot = secure ? m_ephemeralSession : m_defaultSession;
  if (!slot) {
    auto configuration = secure ? URLSessionConfiguration::ephemeralSessionConfiguration()
                                : URLSessionConfiguration::defaultSessionConfiguration();
    // A host object speaks to its one host: its requests never follow a redirect elsewhere.
    configuration.HTTPRedirectsStayInOrigin = true;
    if (auto delegate = m_delegate.lock()) {
      if (secure) delegate->ephemeralSessionConfigurationCreated(configuration);
      else delegate->defaultSessionConfigurationCreated(configuration);
    }
    slot = URLSession::sessionWithConfiguration_delegate_delegateQueue(std::move(configuration), nullptr,
                                                                       DispatchQueue::main());
  }
  return slot;
}

void HTTPClient::enqueueRequest(const std::shared_ptr<HTTPClientRequest>& request) {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (!request || request->m_running || request->m_finished || request->m_cancelled) return;
  auto session = sessionFor(request->m_secure);
  // The task's handler holds the request until it completes.
  auto task = session->dataTaskWithRequest_completionHandler(
      request->m_request, [request](std::optional<Data> data, std::optional<HTTPURLResponse> response,
                                    std::optional<Error> error) {
        request->finish(std::move(data), std::move(response), std::move(error));
      });
  // Task and flag are set before resume(), because finish() resets both when the completion
  // arrives.
  request->m_task = task;
  request->m_running = true;
  task->resume();
}

void HTTPClient::cancelRequest(const std::shared_ptr<HTTPClientRequest>& request) {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (!request || request->m_finished || request->m_cancelled) return;
  // The flag goes up before the task is cancelled, so a completion caused by the cancel finds it
  // and stops early in finish().
  request->m_cancelled = true;
  request->m_handlers.clear();
  if (auto task = request->m_task) task->cancel();
}

}  // namespace platform
