// URL sessions: HTTP(S) data tasks run by libcurl on a worker thread of the session, with
// completions and delegate calls delivered on the session's delegate queue (usually the main queue).
//
//   auto session = platform::URLSession::sessionWithConfiguration_delegate_delegateQueue(
//       platform::URLSessionConfiguration::ephemeralSessionConfiguration(), delegate,
//       platform::DispatchQueue::main());
//   auto task = session->dataTaskWithRequest_completionHandler(request,
//       [](std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse> response,
//          std::optional<platform::Error> error) { ... });   // on the delegate queue
//   task->resume();
//   session->finishTasksAndInvalidate();   // the session goes once its tasks are done
//
// A completed task has either an error (transport failure, TLS failure, time-out, cancellation;
// domain kURLErrorDomain) or data and a response, whatever the HTTP status (see httpStatusError()).
// TLS peers are always verified (chain, validity, host name; anchors as in Security.h); a delegate
// sees server-trust and client-certificate challenges (AuthenticationChallenge.h) and decides while
// the handshake waits. No response cache and no cookie store are kept, so the default and the
// ephemeral configuration differ in name only; both keep nothing on disk. Redirects are followed
// (HTTP and HTTPS only; within the origin alone with HTTPRedirectsStayInOrigin). A request other
// than GET or HEAD is never sent a second time by the transport: when a kept-alive connection dies
// under it, the task fails with kURLErrorNetworkConnectionLost. Tasks keep their session alive until they complete (a task that is never
// resumed keeps it for good); the session keeps its delegate until it is invalidated and every task
// made before the invalidation has completed.
// Threading: any thread. Completion handlers and delegate calls run on the delegate queue; when the
// session is made without one, on a serial queue of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/core/DispatchQueue.h"
#include "platform/core/Error.h"
#include "platform/foundation/Data.h"
#include "platform/net/AuthenticationChallenge.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace platform {

class URLSession;
class URLSessionDataTask;

struct URLSessionConfiguration {
  static URLSessionConfiguration defaultSessionConfiguration();
  static URLSessionConfiguration ephemeralSessionConfiguration();

  bool ephemeral = false;
  // Used for requests that keep the default time-out of URLRequest.
  double timeoutIntervalForRequest = URLRequest::kDefaultTimeoutInterval;
  // Bounds a whole task, seconds (default: a week).
  double timeoutIntervalForResource = 7 * 24 * 3600.0;
  URLRequestCachePolicy requestCachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
  // Added to every request that does not set the field itself.
  HTTPHeaderFields HTTPAdditionalHeaders;
  // Redirects to another origin (scheme, host, port) fail the task (kURLErrorBadServerResponse)
  // instead of taking its body and credentials there. Redirects within the origin are followed.
  bool HTTPRedirectsStayInOrigin = false;
};

using URLSessionChallengeCompletionHandler =
    std::function<void(URLSessionAuthChallengeDisposition, std::optional<URLCredential>)>;
using URLSessionDataTaskCompletionHandler =
    std::function<void(std::optional<Data>, std::optional<HTTPURLResponse>, std::optional<Error>)>;

class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;
  // Default: default handling. The handler may be called later, from any thread; a handler dropped
  // without being called cancels the challenge. An unanswered challenge fails the task when the
  // request's time-out passes.
  virtual void URLSession_didReceiveChallenge_completionHandler(const std::shared_ptr<URLSession>& session,
                                                               const URLAuthenticationChallenge& challenge,
                                                               URLSessionChallengeCompletionHandler completionHandler);
  // After invalidation, once every task is done (error absent for finishTasksAndInvalidate).
  virtual void URLSession_didBecomeInvalidWithError(const std::shared_ptr<URLSession>& session,
                                                    const std::optional<Error>& error);
  virtual void URLSessionDidFinishEventsForBackgroundURLSession(const std::shared_ptr<URLSession>& session);
};

class URLSessionDataTask : public std::enable_shared_from_this<URLSessionDataTask> {
 public:
  enum class State { Suspended, Running, Canceling, Completed };

  // Starts a suspended task; no effect otherwise.
  void resume();
  // A running task completes with kURLErrorCancelled; a suspended one too, without loading.
  void cancel();

  std::uint64_t taskIdentifier() const { return m_identifier; }
  const URLRequest& originalRequest() const { return m_request; }
  State state() const;
  // After completion.
  std::optional<HTTPURLResponse> response() const;
  std::optional<Error> error() const;

  struct Impl;
  URLSessionDataTask(std::shared_ptr<URLSession> session, URLRequest request,
                     URLSessionDataTaskCompletionHandler handler, std::uint64_t identifier);
  ~URLSessionDataTask();

 private:
  friend class URLSession;
  friend struct Impl;
  mutable std::mutex m_mutex;
  std::shared_ptr<URLSession> m_session;  // while not completed
  URLRequest m_request;
  URLSessionDataTaskCompletionHandler m_handler;
  std::uint64_t m_identifier;
  State m_state = State::Suspended;
  std::uint64_t m_transferId = 0;
  std::optional<HTTPURLResponse> m_response;
  std::optional<Error> m_error;
};

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  // A null delegate queue gives the session a serial queue of its own.
  static std::shared_ptr<URLSession> sessionWithConfiguration_delegate_delegateQueue(
      URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
      std::shared_ptr<DispatchQueue> delegateQueue);
  static std::shared_ptr<URLSession> sessionWithConfiguration(URLSessionConfiguration configuration);
  // One process-wide session without delegate, delivering on the main queue.
  static std::shared_ptr<URLSession> sharedSession();

  // A new suspended task. After invalidation the task completes at once with kURLErrorCancelled
  // when resumed.
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest_completionHandler(
      URLRequest request, URLSessionDataTaskCompletionHandler completionHandler);

  // No new tasks; the delegate is told and released once the running ones are done.
  void finishTasksAndInvalidate();
  // Cancels the running tasks as well.
  void invalidateAndCancel();

  const URLSessionConfiguration& configuration() const { return m_configuration; }
  std::shared_ptr<URLSessionDelegate> delegate() const;
  const std::shared_ptr<DispatchQueue>& delegateQueue() const { return m_delegateQueue; }
  std::string sessionDescription() const;
  void setSessionDescription(std::string text);

  struct Impl;
  URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
             std::shared_ptr<DispatchQueue> delegateQueue);
  ~URLSession();

 private:
  friend class URLSessionDataTask;
  friend struct URLSessionDataTask::Impl;
  void taskFinished(const std::shared_ptr<URLSessionDataTask>& task);

  URLSessionConfiguration m_configuration;
  std::shared_ptr<DispatchQueue> m_delegateQueue;
  mutable std::mutex m_mutex;
  std::shared_ptr<URLSessionDelegate> m_delegate;
  std::set<std::shared_ptr<URLSessionDataTask>> m_running;
  bool m_invalidated = false;
  std::string m_description;
  std::unique_ptr<Impl> m_impl;  // the transfer engine (worker thread)
  std::atomic<std::uint64_t> m_nextTask{1};
};

}  // namespace platform
