// The kit's small JSON-over-HTTPS client for the card-opening service: it adds the request
// credentials to every body, posts pretty-printed JSON, parses the JSON answer (fragments allowed,
// whatever the HTTP status) and calls the success or failure block on the main thread.
//
//   auto manager = brivan::PMHTTPSessionManager::create();
//   manager->POST_parameters_success_failure(url, body,
//       [](auto task, const platform::Json& answer) { ... }, [](auto task, const platform::Error& e) { ... });
//
// Each task gets a session of its own (default configuration, this manager as delegate, the main
// queue as delegate queue), released once the task is done; the blocks keep the manager alive until
// then. Challenges: server trust by the standard evaluation for the requested host, the client
// certificate from the kit's archive (BVKHttpsHelper), anything else by default handling.
// Task creation is serialised on the queue "com.pomerel.urlsession.manager".
// Threading: call from the main thread; blocks run on the main thread, except the failure of a body
// that cannot be written as JSON, which runs at once on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/core/DispatchQueue.h"
#include "platform/foundation/Json.h"
#include "platform/net/URLSession.h"

namespace brivan {

using PMSessionTask = std::shared_ptr<platform::URLSessionDataTask>;
using PMSuccessBlock = std::function<void(PMSessionTask task, const platform::Json& responseObject)>;
using PMFailureBlock = std::function<void(PMSessionTask task, const platform::Error& error)>;

// The process-wide serial queue of task creation, made on first use.
BRIVAN_EXPORT std::shared_ptr<platform::DispatchQueue> url_session_manager_queue();

class BRIVAN_EXPORT PMHTTPSessionManager : public platform::URLSessionDelegate,
                                           public std::enable_shared_from_this<PMHTTPSessionManager> {
 public:
  static std::shared_ptr<PMHTTPSessionManager> create();

  // Adds "token", "appId" and "timestamp" (replacing values of the same keys) and starts the POST.
  void POST_parameters_success_failure(const std::string& URLString, const platform::Json& parameters,
                                       PMSuccessBlock success, PMFailureBlock failure);
  // A task, not yet started, whose completion parses JSON and calls one block.
  PMSessionTask dataTaskWithRequest_success_failure(const platform::URLRequest& request, PMSuccessBlock success,
                                                    PMFailureBlock failure);
  // A task, not yet started, that calls the block as given.
  PMSessionTask dataTaskWithRequest_completionHandler(const platform::URLRequest& request,
                                                      platform::URLSessionDataTaskCompletionHandler completionHandler);
  // Makes a task on the serial queue and starts it.
  void request_completionHandler(const platform::URLRequest& request,
                                 platform::URLSessionDataTaskCompletionHandler completionHandler);

  // Session delegate.
  void URLSession_didReceiveChallenge_completionHandler(const std::shared_ptr<platform::URLSession>& session,
                                                        const platform::URLAuthenticationChallenge& challenge,
                                                        platform::URLSessionChallengeCompletionHandler completionHandler) override;
  void URLSession_didBecomeInvalidWithError(const std::shared_ptr<platform::URLSession>&,
                                            const std::optional<platform::Error>&) override {}
  void URLSessionDidFinishEventsForBackgroundURLSession(const std::shared_ptr<platform::URLSession>&) override {}

 private:
  PMHTTPSessionManager() = default;
};

}  // namespace brivan
