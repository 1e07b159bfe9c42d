/*
 * Builds POST requests that carry the credentials in their JSON body and turns each answer into
 * one success or failure call. A POST fills in and serialises the body, then has its task made
 * inside the serial queue. The JSON-parsing layer wraps the caller's two blocks in one completion
 * handler, and the layer beneath it opens a session for that single task. Tasks come back
 * unstarted, so whoever obtains one must resume it. Requests share only the queue; the manager
 * declares no fields of its own.
 */
#include "card_opening/Tools/PMNetworking/PMHTTPSessionManager.h"

#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Models/BVKEncryptItem.h"
#include "card_opening/Tools/BVKHttpsHelper.h"
#include "card_opening/Tools/PMCrypt/PMCrypt.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"

namespace brivan {

std::shared_ptr<platform::DispatchQueue> url_session_manager_queue() {
  static platform::OnceFlag once;
  // Held through a pointer that is never deleted, so the queue is not destroyed with other statics
  // while the process exits.
  static std::shared_ptr<platform::DispatchQueue>* queue = nullptr;
  platform::dispatchOnce(once, [] {
    queue = new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::createSerial("com.pomerel.urlsession.manager"));
  });
  return *queue;
}

// std::make_shared cannot reach the private constructor, hence the plain new. Shared ownership is
// required because making a task calls shared_from_this().
std::shared_ptr<PMHTTPSessionManager> PMHTTPSessionManager::create() {
  return std::shared_ptr<PMHTTPSessionManager>(new PMHTTPSessionManager());
}

void PMHTTPSessionManager::POST_parameters_success_failure(const std::string& URLString,
                                                           const platform::Json& parameters, PMSuccessBlock success,
                                                           PMFailureBlock failure) {
  // A setting of 0, a negative one or NaN fails the test below and gives 30; 12.5 is used as it
  // stands.
  double timeout = platform::Settings::shared().getNumber(platform::settings::kRequestTimeoutInterval);
  platform::URLRequest request(URLString, platform::URLRequestCachePolicy::UseProtocolCachePolicy,
                               timeout > 0 ? timeout : 30.0);
  request.setHTTPMethod("POST");
  request.setValue_forHTTPHeaderField("application/json", "content-type");

  // Token, key and timestamp must come from this one item, so that the timestamp sent belongs to
  // the token beside it.
  auto item = BVKEncryptItem::create();
  // Parameters that are not an object, such as null or an array, are dropped and the body holds
  // the credentials alone.
  platform::Json body = parameters.is_object() ? parameters : platform::Json::object();
  body["token"] = PMCrypt::encryptStringWithSourceString_key(item->tokenValue(), item->key());
  auto appId = BVKConfig::defaultConfig()->appId();
  // an absent id is left out rather than sent as null
  if (appId)
    body["appId"] = *appId;
  else
    body.erase("appId");
  body["timestamp"] = item->timestamp();

  std::string text;
  try {
    // Strict: a string that is not UTF-8 is an error, not silently mended.
    text = body.dump(2, ' ', false, platform::Json::error_handler_t::strict);
  } catch (const platform::Json::exception& e) {
    if (failure)
      failure(nullptr, platform::Error::make(platform::kCocoaErrorDomain, 3852,
                                             std::string("The body cannot be written as JSON: ") + e.what()));
    return;
  }
  request.setHTTPBody(platform::dataFromString(text));

  PMSessionTask task;
  // The lambda captures locals by reference and fills in task, which is sound only because sync
  // returns after it has run.
  url_session_manager_queue()->sync([&] { task = dataTaskWithRequest_success_failure(request, success, failure); });
  task->resume();
}

PMSessionTask PMHTTPSessionManager::dataTaskWithRequest_success_failure(const platform::URLRequest& request,
                                                                        PMSuccessBlock success, PMFailureBlock failure) {
  // The handler has to exist before its task does, so it gets an empty cell that is filled after
  // creation. The cell is weak because a strong pointer would make task and handler keep each
  // other alive.
  auto taskRef = std::make_shared<std::weak_ptr<platform::URLSessionDataTask>>();
  auto self = shared_from_this();  // kept until the task is done
  auto task = dataTaskWithRequest_completionHandler(
      request, [self, taskRef, success = std::move(success), failure = std::move(failure)](
                   std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse>,
                   std::optional<platform::Error> error) {
        // Null if the task has already been released, so the blocks must not assume a task.
        PMSessionTask t = taskRef->lock();
        if (error) {
          platform::RunLoop::main().async([t, failure, e = *error] {
            if (failure) failure(t, e);
          });
          return;
        }
        // Missing data is parsed as empty data instead of reading an empty optional. The response
        // is ignored, so an error status with a valid JSON body still reaches success.
        auto parsed = platform::json::parse(data.value_or(platform::Data{}), true);
        if (!parsed.ok()) {
          platform::RunLoop::main().async([t, failure, e = parsed.error()] {
            if (failure) failure(t, e);
          });
          return;
        }
        platform::RunLoop::main().async([t, success, answer = std::move(parsed).value()] {
          if (success) success(t, answer);
        });
      });
  *taskRef = task;
  return task;
}

PMSessionTask PMHTTPSessionManager::dataTaskWithRequest_completionHandler(
    const platform::URLRequest& request, platform::URLSessionDataTaskCompletionHandler completionHandler) {
  auto configuration = platform::URLSessionConfiguration::defaultSessionConfiguration();
  // The body holds the application key: it never follows a redirect to another host.
  configuration.HTTPRedirectsStayInOrigin = true;
  auto session = platform::URLSession::sessionWithConfiguration_delegate_delegateQueue(
      std::move(configuration), shared_from_this(),
      platform::DispatchQueue::main());
  auto task = session->dataTaskWithRequest_completionHandler(request, std::move(completionHandler));
  // The session goes (and lets go of this manager) once its one task is done.
  session->finishTasksAndInvalidate();
  return task;
}

void PMHTTPSessionManager::request_completionHandler(const platform::URLRequest& request,
                                                     platform::URLSessionDataTaskCompletionHandler completionHandler) {
  PMSessionTask task;
  url_session_manager_queue()->sync([&] { task = dataTaskWithRequest_completionHandler(request, std::move(completionHandler)); });
  task->resume();
}

void PMHTTPSessionManager::URLSession_didReceiveChallenge_completionHandler(
    const std::shared_ptr<platform::URLSession>&, const platform::URLAuthenticationChallenge& challenge,
    platform::URLSessionChallengeCompletionHandler completionHandler) {
  auto [disposition, credential] = BVKHttpsHelper::answerForSessionChallenge(challenge);
  completionHandler(disposition, std::move(credential));
}

}  // namespace brivan
