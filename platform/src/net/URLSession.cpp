/*
 * Runs data tasks on a curl worker thread and delivers their results and challenges on the
 * session's delegate queue. resume() hands the agent a TransferSpec; its onComplete moves over to
 * the queue, where Impl::complete() calls the handler and then taskFinished(). A task and its
 * session hold each other strongly from creation until complete() breaks the cycle, so a task
 * needs to be resumed or cancelled for either to be released. Task and session state have separate
 * mutexes, and handlers and delegates are called with neither held.
 */
#include "platform/net/URLSession.h"

#include <chrono>
#include <condition_variable>

#include "TransferCurl.h"
#include "platform/foundation/Log.h"

namespace platform {

struct URLSession::Impl {
  std::shared_ptr<net_detail::CurlAgent> agent;
};

struct URLSessionDataTask::Impl {
  // One answer to a challenge, waited for by the worker thread.
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    net_detail::ChallengeAnswer answer;
    void set(URLSessionAuthChallengeDisposition d, std::optional<URLCredential> c) {
      std::lock_guard<std::mutex> lock(mutex);
      // The first answer stands; later ones, including the one from Guard's destructor, change
      // nothing.
      if (answered) return;
      answered = true;
      answer.disposition = d;
      answer.credential = std::move(c);
      cv.notify_all();
    }
  };
  // A handler dropped without an answer cancels the challenge.
  struct Guard {
    explicit Guard(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { slot->set(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt); }
    std::shared_ptr<Slot> slot;
  };

  // Runs on the worker and blocks it until the delegate, called on its own queue, has answered.
  // Without a session or delegate the default-constructed answer asks for default handling.
  static net_detail::ChallengeAnswer ask(const std::shared_ptr<URLSessionDataTask>& task,
                                         const URLAuthenticationChallenge& challenge, double deadlineSeconds) {
    std::shared_ptr<URLSession> session;
    {
      std::lock_guard<std::mutex> lock(task->m_mutex);
      session = task->m_session;
    }
    std::shared_ptr<URLSessionDelegate> delegate = session ? session->delegate() : nullptr;
    if (!delegate) return {};
    auto slot = std::make_shared<Slot>();
    auto guard = std::make_shared<Guard>(slot);
    URLSessionChallengeCompletionHandler handler = [guard](URLSessionAuthChallengeDisposition d,
                                                           std::optional<URLCredential> c) {
      guard->slot->set(d, std::move(c));
    };
    // The handler must be the only owner left. A reference kept here would last through the wait
    // below, and a dropped handler would then go unnoticed until the time-out.
    guard.reset();
    session->delegateQueue()->async([session, delegate, challenge, handler = std::move(handler)]() mutable {
      delegate->URLSession_didReceiveChallenge_completionHandler(session, challenge, std::move(handler));
    });
    std::unique_lock<std::mutex> lock(slot->mutex);
    auto limit = std::chrono::duration<double>(deadlineSeconds > 0 ? deadlineSeconds : URLRequest::kDefaultTimeoutInterval);
    // The predicate covers an answer given before the wait begins as well as spurious wake-ups. A
    // deadline of zero or less has already been replaced by the default interval.
    if (!slot->cv.wait_for(lock, limit, [&] { return slot->answered; })) {
      // An answer arriving after this point is harmless: the handler's Guard keeps the slot alive,
      // and nobody reads it any more.
      net_detail::ChallengeAnswer late;
      late.disposition = URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge;
      late.timedOut = true;
      return late;
    }
    return slot->answer;
  }

  // Runs on the delegate queue and ends a task once; the Completed check turns away a second call.
  // The handler gets either an error or a response with data, not both, and an HTTP status such as
  // 500 counts as a response.
  static void complete(const std::shared_ptr<URLSessionDataTask>& task, net_detail::TransferResult result) {
    URLSessionDataTaskCompletionHandler handler;
    std::shared_ptr<URLSession> session;
    std::optional<Data> data;
    std::optional<HTTPURLResponse> response;
    std::optional<Error> error;
    {
      std::lock_guard<std::mutex> lock(task->m_mutex);
      if (task->m_state == State::Completed) return;
      task->m_state = State::Completed;
      if (result.error) {
        error = std::move(result.error);
      } else {
        response = HTTPURLResponse(result.effectiveURL, result.statusCode, std::move(result.headers));
        data = std::move(result.body);
      }
      task->m_response = response;
      task->m_error = error;
      // Handler and session are moved out so that they can be used after unlocking, which lets the
      // handler call state() or response() on this task without a deadlock. Clearing m_session
      // also ends the ownership cycle with the session.
      handler = std::move(task->m_handler);
      task->m_handler = nullptr;
      session = std::move(task->m_session);
      task->m_session = nullptr;
    }
    // The handler runs before the task is taken off the session's list, so the invalidation notice
    // comes after the last completion.
    if (handler) handler(std::move(data), std::move(response), std::move(error));
    if (session) session->taskFinished(task);
  }
};

// --- delegate defaults ------------------------------------------------------------------------

void URLSessionDelegate::URLSession_didReceiveChallenge_completionHandler(const std::shared_ptr<URLSession>&,
                                                                          const URLAuthenticationChallenge&,
                                                                          URLSessionChallengeCompletionHandler handler) {
  handler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
}
void URLSessionDelegate::URLSession_didBecomeInvalidWithError(const std::shared_ptr<URLSession>&,
                                                              const std::optional<Error>&) {}
void URLSessionDelegate::URLSessionDidFinishEventsForBackgroundURLSession(const std::shared_ptr<URLSession>&) {}

// --- task -------------------------------------------------------------------------------------

URLSessionDataTask::URLSessionDataTask(std::shared_ptr<URLSession> session, URLRequest request,
                                       URLSessionDataTaskCompletionHandler handler, std::uint64_t identifier)
    : m_session(std::move(session)), m_request(std::move(request)), m_handler(std::move(handler)),
      m_identifier(identifier) {}

URLSessionDataTask::~URLSessionDataTask() = default;

URLSessionDataTask::State URLSessionDataTask::state() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state;
}

std::optional<HTTPURLResponse> URLSessionDataTask::response() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_response;
}

std::optional<Error> URLSessionDataTask::error() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_error;
}

void URLSessionDataTask::resume() {
  auto self = shared_from_this();
  std::shared_ptr<URLSession> session;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a suspended task starts, so a second resume() and a resume() after cancel() do nothing.
    if (m_state != State::Suspended) return;
    m_state = State::Running;
    session = m_session;
  }
  if (!session) return;
  {
    std::lock_guard<std::mutex> lock(session->m_mutex);
    session->m_running.insert(self);
  }

  net_detail::TransferSpec spec;
  spec.request = m_request;
  const auto& config = session->configuration();
  // An interval equal to the default counts as not set and gives way to the session's
  // configuration; a different one on the request wins.
  spec.idleTimeout = m_request.timeoutInterval() == URLRequest::kDefaultTimeoutInterval
                         ? config.timeoutIntervalForRequest
                         : m_request.timeoutInterval();
  spec.resourceTimeout = config.timeoutIntervalForResource;
  spec.additionalHeaders = config.HTTPAdditionalHeaders;
  spec.redirectsStayInOrigin = config.HTTPRedirectsStayInOrigin;
  // The callbacks hold the task weakly; the session's m_running is what keeps it alive during the
  // transfer.
  std::weak_ptr<URLSessionDataTask> weak = self;
  spec.onChallenge = [weak](const URLAuthenticationChallenge& challenge, double deadline) {
    auto task = weak.lock();
    if (!task) return net_detail::ChallengeAnswer{};
    return Impl::ask(task, challenge, deadline);
  };
  spec.onComplete = [weak](net_detail::TransferResult result) {
    auto task = weak.lock();
    if (!task) return;
    std::shared_ptr<DispatchQueue> queue;
    {
      std::lock_guard<std::mutex> lock(task->m_mutex);
      // Called on the worker. Only the queue is fetched here, and the closure's strong reference
      // then keeps the task alive until complete() has run.
      if (task->m_session) queue = task->m_session->delegateQueue();
    }
    if (!queue) return;
    queue->async([task, result = std::move(result)]() mutable { Impl::complete(task, std::move(result)); });
  };
  std::uint64_t id = session->m_impl->agent->add(std::move(spec));
  std::lock_guard<std::mutex> lock(m_mutex);
  m_transferId = id;
}

// Marks the task as Canceling and leaves the completion to arrive later on the delegate queue. A
// task already Canceling matches neither branch below, and a completed one has no session left, so
// repeated calls do nothing.
void URLSessionDataTask::cancel() {
  auto self = shared_from_this();
  std::shared_ptr<URLSession> session;
  State state;
  std::uint64_t transfer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    state = m_state;
    session = m_session;
    transfer = m_transferId;
    if (state == State::Running) m_state = State::Canceling;
    if (state == State::Suspended) m_state = State::Canceling;
  }
  if (!session) return;
  if (state == State::Running) {
    // The agent completes a cancelled transfer with kURLErrorCancelled, so the usual onComplete
    // path finishes the task.
    session->m_impl->agent->cancel(transfer);
  } else if (state == State::Suspended) {
    {
      std::lock_guard<std::mutex> lock(session->m_mutex);
      session->m_running.insert(self);
    }
    // A suspended task has no transfer that could report back, so its cancelled result is made
    // here.
    net_detail::TransferResult result;
    result.error = Error::make(kURLErrorDomain, kURLErrorCancelled, "cancelled");
    session->delegateQueue()->async([self, result = std::move(result)]() mutable { Impl::complete(self, std::move(result)); });
  }
}

// --- session ----------------------------------------------------------------------------------

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<DispatchQueue> delegateQueue)
    : m_configuration(std::move(configuration)),
      m_delegateQueue(delegateQueue ? std::move(delegateQueue) : DispatchQueue::createSerial("platform.urlsession.delegate")),
      m_delegate(std::move(delegate)),
      m_impl(std::make_unique<Impl>()) {
  // Each session creates its own agent, and with it its own worker thread.
  m_impl->agent = net_detail::CurlAgent::create();
}

// Defined here because the unique_ptr to Impl needs the complete type in order to delete it.
URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration_delegate_delegateQueue(
    URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
    std::shared_ptr<DispatchQueue> delegateQueue) {
  return std::make_shared<URLSession>(std::move(configuration), std::move(delegate), std::move(delegateQueue));
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(URLSessionConfiguration configuration) {
  return sessionWithConfiguration_delegate_delegateQueue(std::move(configuration), nullptr, nullptr);
}

// Completions arrive on the main queue. With no delegate, challenges get default handling.
std::shared_ptr<URLSession> URLSession::sharedSession() {
  // Never destroyed: its tasks may still be running while the process exits.
  static auto* shared = new std::shared_ptr<URLSession>(sessionWithConfiguration_delegate_delegateQueue(
      URLSessionConfiguration::defaultSessionConfiguration(), nullptr, DispatchQueue::main()));
  return *shared;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest_completionHandler(
    URLRequest request, URLSessionDataTaskCompletionHandler completionHandler) {
  auto task = std::make_shared<URLSessionDataTask>(shared_from_this(), std::move(request),
                                                   std::move(completionHandler), m_nextTask++);
  bool invalidated;
  {
    // Outstanding from creation on, so that invalidation waits for tasks not yet resumed.
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is read and the task inserted under one lock. finishTasksAndInvalidate() therefore
    // either sees this task as outstanding or has already set the flag seen here.
    invalidated = m_invalidated;
    if (!invalidated) m_running.insert(task);
  }
  if (invalidated) {
    // Tasks of an invalidated session end at once.
    {
      std::lock_guard<std::mutex> lock(task->m_mutex);
      // Canceling keeps a later resume() from starting a transfer, while complete() still accepts
      // the task because it is not Completed.
      task->m_state = URLSessionDataTask::State::Canceling;
    }
    auto self = task;
    {
      std::lock_guard<std::mutex> slock(m_mutex);
      m_running.insert(self);
    }
    net_detail::TransferResult result;
    result.error = Error::make(kURLErrorDomain, kURLErrorCancelled, "the session has been invalidated");
    // Posted rather than called directly, so the handler runs from the queue and not inside this
    // call.
    m_delegateQueue->async([self, result = std::move(result)]() mutable {
      URLSessionDataTask::Impl::complete(self, std::move(result));
    });
  }
  return task;
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_delegate;
}

std::string URLSession::sessionDescription() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_description;
}

void URLSession::setSessionDescription(std::string text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_description = std::move(text);
}

// Stops new work and lets outstanding tasks end by themselves. With none left, the notice is
// posted from here; otherwise the last task's complete() triggers it. Further calls return early.
void URLSession::finishTasksAndInvalidate() {
  bool done;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_invalidated) return;
    m_invalidated = true;
    done = m_running.empty();
  }
  if (done) {
    auto self = shared_from_this();
    m_delegateQueue->async([self] { self->taskFinished(nullptr); });
  }
}

void URLSession::invalidateAndCancel() {
  std::vector<std::shared_ptr<URLSessionDataTask>> running;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Works on a copy because cancel() locks the session's m_mutex for a suspended task and would
    // deadlock if it were held here.
    running.assign(m_running.begin(), m_running.end());
  }
  // Invalidating first means that tasks created from now on, for instance by a completion handler,
  // end as cancelled.
  finishTasksAndInvalidate();
  for (auto& t : running) t->cancel();
}

// Sends the invalidation notice once the session is invalidated and its list is empty. With two
// tasks outstanding, the first to finish leaves one and returns; the second leaves none and
// notifies. A null task only makes the check.
void URLSession::taskFinished(const std::shared_ptr<URLSessionDataTask>& task) {
  std::shared_ptr<URLSessionDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (task) m_running.erase(task);
    if (!m_invalidated || !m_running.empty() || !m_delegate) return;
    // Moving the delegate out limits the notice to one and drops the session's reference to it;
    // until then the session keeps its delegate alive.
    delegate = std::move(m_delegate);
    m_delegate = nullptr;
  }
  delegate->URLSession_didBecomeInvalidWithError(shared_from_this(), std::nullopt);
}

}  // namespace platform
