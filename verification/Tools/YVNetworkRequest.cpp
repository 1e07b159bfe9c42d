#include "verification/Tools/YVNetworkRequest.h"

#include <algorithm>

#include "platform/core/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"

namespace brivan {

namespace {

// Created together on the first host() and kept for the process (never destroyed, so that no
// session is torn down while the process exits).
std::shared_ptr<platform::HTTPClient>* g_host = nullptr;
std::shared_ptr<YVNetworkRequest>* g_hostDelegate = nullptr;
std::vector<std::shared_ptr<YVNetworkRequest>>* g_requests = nullptr;

// Holds the owning references to the running calls: a caller may drop its own pointer and still
// get the answer.
std::vector<std::shared_ptr<YVNetworkRequest>>& requests() {
  if (!g_requests) g_requests = new std::vector<std::shared_ptr<YVNetworkRequest>>();
  return *g_requests;
}

// The cause of the last failure that was warned about; cleared when a call gets an answer.
std::string g_lastWarnedCause;

// A failed call is one warning that names its cause (the host hears only "-2"); the same cause
// again, as when the client log's upload follows a failed call, is not repeated until a call gets
// through. Only the command goes to the line: the envelope carries the credentials and the session.
void reportFailure(const YVNetworkRequest* request, const platform::Error& error) {
  const platform::Json* type = request ? platform::json::member(request->params(), "type") : nullptr;
  std::string command = type && type->is_string() ? platform::log::excerpt(type->get<std::string>(), 40) : "call";
  platform::log::debug("YVNetworkRequest", command + " 网络回来了,有错误:" + platform::log::excerpt(error.toString(), 400));
  std::string cause = error.reason.empty() ? platform::log::excerpt(error.description, 200) : platform::log::excerpt(error.reason, 300);
  if (cause == g_lastWarnedCause) return;
  g_lastWarnedCause = cause;
  platform::log::warning("YVNetworkRequest", command + " failed: " + cause);
}

}  // namespace

namespace {
// The "YVRequestTimeoutInterval" setting (seconds); the platform's default where it is not a positive number.
double requestTimeout() {
  double t = platform::Settings::shared().getNumber(platform::settings::kVerificationTimeoutInterval);
  return t > 0 ? t : platform::URLRequest::kDefaultTimeoutInterval;
}

// The value the kit itself last gave the host object. The setting is only the default: once the host
// application sets the host object's time-out itself, its value stands.
double g_timeoutFromSetting = platform::URLRequest::kDefaultTimeoutInterval;

void applyTimeoutSetting(platform::HTTPClient& client) {
  if (client.timeoutInterval() != g_timeoutFromSetting) return;
  g_timeoutFromSetting = requestTimeout();
  client.setTimeoutInterval(g_timeoutFromSetting);
}
}  // namespace

std::shared_ptr<YVNetworkRequest> YVNetworkRequest::create() {
  return std::shared_ptr<YVNetworkRequest>(new YVNetworkRequest());
}

YVNetworkRequest::~YVNetworkRequest() = default;

// The settings are read for the host name only when the client is created, so a later change of
// that setting has no effect on a running process.
platform::HTTPClient& YVNetworkRequest::host() {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (!g_host) {
    requests();
    g_host = new std::shared_ptr<platform::HTTPClient>(platform::HTTPClient::create(
        platform::Settings::shared().get(platform::settings::kVerificationHostName), kPort, true));
    (*g_host)->setDefaultParameterEncoding(platform::HTTPParameterEncoding::JSON);
    // The host's delegate is weak: keep the object that configured it.
    g_hostDelegate = new std::shared_ptr<YVNetworkRequest>(create());
    (*g_host)->setDelegate(*g_hostDelegate);
  }
  return **g_host;
}

const std::vector<std::shared_ptr<YVNetworkRequest>>& YVNetworkRequest::yvNetworkRequests() { return requests(); }

std::shared_ptr<YVNetworkRequest> YVNetworkRequest::postParameters_forTag_forDelegete(
    platform::Json params, std::int64_t tag, std::weak_ptr<YVRequestDelegate> delegate) {
  return _postParameters_forTag_orForDelegete_orForHandler(std::move(params), tag, std::move(delegate), nullptr);
}

std::shared_ptr<YVNetworkRequest> YVNetworkRequest::postParameters_forTag_callback(platform::Json params,
                                                                                  std::int64_t tag,
                                                                                  YVRequestHandler handler) {
  return _postParameters_forTag_orForDelegete_orForHandler(std::move(params), tag, {}, std::move(handler));
}

std::shared_ptr<YVNetworkRequest> YVNetworkRequest::_postParameters_forTag_orForDelegete_orForHandler(
    platform::Json params, std::int64_t tag, std::weak_ptr<YVRequestDelegate> delegate, YVRequestHandler handler) {
  PLATFORM_ASSERT_MAIN_THREAD();
  m_yvReqDelegate = std::move(delegate);
  m_requestHandler = std::move(handler);
  m_requestTag = tag;
  m_params = std::move(params);
  auto& client = host();
  applyTimeoutSetting(client);
  m_httpRequest = client.requestWithPath_params_httpMethod_ssl(kCallPath, m_params, "POST", true);
  start();
  return shared_from_this();
}

std::shared_ptr<YVNetworkRequest> YVNetworkRequest::getDataWithPath_forTag_callback(const std::string& path,
                                                                                   std::int64_t tag,
                                                                                   YVRequestHandler handler) {
  PLATFORM_ASSERT_MAIN_THREAD();
  m_yvReqDelegate.reset();
  m_requestHandler = std::move(handler);
  m_requestTag = tag;
  m_params = platform::Json::object();
  auto& client = host();
  applyTimeoutSetting(client);
  m_httpRequest = client.requestWithPath_params_httpMethod_ssl(path, platform::Json(), "GET", true);
  start();
  return shared_from_this();
}

// The order matters: the completion handler and the list entry must be in place before the request
// is queued, or the answer could find no receiver. shared_from_this() requires an object made by
// create().
void YVNetworkRequest::start() {
  m_httpRequest->addCompletionHandler(&YVNetworkRequest::completed);
  m_httpRequest->setNeverCache(true);
  requests().push_back(shared_from_this());
  host().enqueueRequest(m_httpRequest);
}

void YVNetworkRequest::completed(const std::shared_ptr<platform::HTTPClientRequest>& httpRequest) {
  const auto& error = httpRequest->error();
  auto& list = requests();
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const std::shared_ptr<YVNetworkRequest>& r) { return r->m_httpRequest == httpRequest; });
  if (error) reportFailure(it == list.end() ? nullptr : it->get(), *error);
  else g_lastWarnedCause.clear();
  if (it == list.end()) return;
  // Holding it here keeps it alive while its receivers run, whatever they drop.
  std::shared_ptr<YVNetworkRequest> request = *it;
  const auto& data = httpRequest->responseData();
  if (auto delegate = request->m_yvReqDelegate.lock()) {
    request->m_yvReqDelegate.reset();
    delegate->callback_forParams_forTag_responseData_error(request, request->m_params, request->m_requestTag, data,
                                                           error);
  }
  if (request->m_requestHandler) {
    auto handler = std::move(request->m_requestHandler);
    request->m_requestHandler = nullptr;
    handler(request, request->m_params, request->m_requestTag, data, error);
  }
  // The receivers may have started or cancelled other calls: find it again.
  auto again = std::find(list.begin(), list.end(), request);
  if (again != list.end()) list.erase(again);
}

void YVNetworkRequest::cancel() {
  PLATFORM_ASSERT_MAIN_THREAD();
  // A finished request is left alone; its entry is removed by completed().
  if (!m_httpRequest || m_httpRequest->isFinished()) return;
  platform::HTTPClient::cancelRequest(m_httpRequest);
  m_yvReqDelegate.reset();
  m_requestHandler = nullptr;
  // Never delivered, so nothing else would take it off the list.
  auto& list = requests();
  auto it = std::find_if(list.begin(), list.end(), [this](const std::shared_ptr<YVNetworkRequest>& r) {
    return r.get() == this;
  });
  if (it != list.end()) {
    auto keep = *it;  // the erase may drop the last reference to this object
    list.erase(it);
  }
}

// The three session hooks do nothing, so the configurations stay as they were handed in.
void YVNetworkRequest::defaultSessionConfigurationCreated(platform::URLSessionConfiguration& /*configuration*/) {}
void YVNetworkRequest::ephemeralSessionConfigurationCreated(platform::URLSessionConfiguration& /*configuration*/) {}
void YVNetworkRequest::backgroundSessionConfigurationCreated(platform::URLSessionConfiguration& /*configuration*/) {}

}  // namespace brivan
