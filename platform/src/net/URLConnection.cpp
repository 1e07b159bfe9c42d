/*
 * Runs one URL load per connection on a session made for it, and turns the session's single
 * completion into a sequence of delegate calls. The connection owns session and task, while both
 * ways back, the adapter and the completion handler, hold it weakly, so dropping the last
 * reference ends the load. Challenges take a separate path: the adapter wraps the session's
 * handler in a sender and passes it to the delegate inside a rebuilt challenge. The finished flag
 * ties it together: whichever of cancel or completion sets it first silences the other. Starting
 * and cancelling belong to the main thread.
 */
#include "platform/net/URLConnection.h"

#include <atomic>

#include "platform/core/DispatchQueue.h"
#include "platform/core/RunLoop.h"
#include "platform/net/URLSession.h"

namespace platform {

namespace {

// Answers one session challenge through the connection style's sender calls; only the first
// answer counts, and a sender dropped unanswered cancels (through the session's handler guard).
class ChallengeSender final : public URLAuthenticationChallengeSender {
 public:
  explicit ChallengeSender(URLSessionChallengeCompletionHandler handler) : m_handler(std::move(handler)) {}

  void useCredential_forAuthenticationChallenge(const URLCredential& credential,
                                                const URLAuthenticationChallenge&) override {
    answer(URLSessionAuthChallengeDisposition::UseCredential, credential);
  }
  void continueWithoutCredentialForAuthenticationChallenge(const URLAuthenticationChallenge&) override {
    // Going on without a credential is expressed as UseCredential with an empty credential, not as
    // a disposition of its own.
    answer(URLSessionAuthChallengeDisposition::UseCredential, std::nullopt);
  }
  void cancelAuthenticationChallenge(const URLAuthenticationChallenge&) override {
    answer(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
  }
  void performDefaultHandlingForAuthenticationChallenge(const URLAuthenticationChallenge&) override {
    answer(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
  }
  void rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge&) override {
    answer(URLSessionAuthChallengeDisposition::RejectProtectionSpace, std::nullopt);
  }

 private:
  // Takes the handler out under the lock but calls it after unlocking, so a handler that comes
  // back into this sender finds an empty one instead of deadlocking on the mutex. The explicit
  // null matters because a moved-from function object need not be empty.
  void answer(URLSessionAuthChallengeDisposition d, std::optional<URLCredential> c) {
    URLSessionChallengeCompletionHandler h;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      h = std::move(m_handler);
      m_handler = nullptr;
    }
    if (h) h(d, std::move(c));
  }
  std::mutex m_mutex;
  URLSessionChallengeCompletionHandler m_handler;
};

}  // namespace

// The connection's session delegate: hands challenges to the connection's delegate.
class URLConnection::Adapter final : public URLSessionDelegate {
 public:
  explicit Adapter(std::weak_ptr<URLConnection> connection) : m_connection(std::move(connection)) {}

  void URLSession_didReceiveChallenge_completionHandler(const std::shared_ptr<URLSession>&,
                                                        const URLAuthenticationChallenge& challenge,
                                                        URLSessionChallengeCompletionHandler handler) override {
    auto connection = m_connection.lock();
    std::shared_ptr<URLConnectionDelegate> delegate = connection ? connection->m_delegate : nullptr;
    // With the connection gone, finished or without a delegate nobody can answer, yet the session
    // still waits for its handler, so it gets the default answer here.
    if (!connection || connection->m_finished || !delegate) {
      handler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
      return;
    }
    auto sender = std::make_shared<ChallengeSender>(std::move(handler));
    URLAuthenticationChallenge withSender(challenge.protectionSpace(), challenge.proposedCredential(),
                                          challenge.previousFailureCount(), challenge.failureResponse(), sender);
    // From here the sender lives only through the challenge: a delegate that wants to answer after
    // returning must keep a copy of the challenge or its sender.
    sender.reset();
    delegate->connection_willSendRequestForAuthenticationChallenge(connection, withSender);
  }

 private:
  // Weak, because an owning pointer would let the session's delegate keep the connection alive and
  // its destructor could not stop the load.
  std::weak_ptr<URLConnection> m_connection;
};

// The two default implementations form a chain: this one forwards to the older-style call, which
// asks for default handling. A delegate that overrides neither therefore still answers each
// challenge.
void URLConnectionDelegate::connection_willSendRequestForAuthenticationChallenge(
    const std::shared_ptr<URLConnection>& connection, const URLAuthenticationChallenge& challenge) {
  connection_didReceiveAuthenticationChallenge(connection, challenge);
}

void URLConnectionDelegate::connection_didReceiveAuthenticationChallenge(const std::shared_ptr<URLConnection>&,
                                                                         const URLAuthenticationChallenge& challenge) {
  if (challenge.sender()) challenge.sender()->performDefaultHandlingForAuthenticationChallenge(challenge);
}

namespace {
// Loads whose end the session has not delivered yet, cancelled ones included: until then the session
// and its task hold each other.
std::atomic<int> g_runningConnections{0};
}  // namespace

int URLConnection::runningConnectionCount() { return g_runningConnections.load(); }

URLConnection::URLConnection(URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate)
    : m_request(std::move(request)), m_delegate(std::move(delegate)) {}

URLConnection::~URLConnection() {
  // The pending completion holds only a weak pointer, so after this no delegate call follows;
  // cancelling just ends the transfer early.
  if (m_task && !m_finished) m_task->cancel();
}

std::shared_ptr<URLConnection> URLConnection::connectionWithRequest_delegate(URLRequest request,
                                                                            std::shared_ptr<URLConnectionDelegate> delegate) {
  return connectionWithRequest_delegate_startImmediately(std::move(request), std::move(delegate), true);
}

std::shared_ptr<URLConnection> URLConnection::connectionWithRequest_delegate_startImmediately(
    URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate, bool startImmediately) {
  // Without an immediate start nothing is loaded until the caller calls start(); with one, this
  // must run on the main thread, as start() asserts.
  auto connection = std::make_shared<URLConnection>(std::move(request), std::move(delegate));
  if (startImmediately) connection->start();
  return connection;
}

// Works once: a second call, or one after cancel(), does nothing. The connection must already be
// owned by a shared_ptr, otherwise the weak pointers taken here are empty and neither challenges
// nor the result reach it.
void URLConnection::start() {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (m_started || m_finished) return;
  m_started = true;
  // Counted before the task exists, so the matching decrement in its completion cannot come first.
  ++g_runningConnections;
  m_session = URLSession::sessionWithConfiguration_delegate_delegateQueue(
      URLSessionConfiguration::defaultSessionConfiguration(), std::make_shared<Adapter>(weak_from_this()),
      DispatchQueue::main());
  std::weak_ptr<URLConnection> weak = weak_from_this();
  m_task = m_session->dataTaskWithRequest_completionHandler(
      m_request, [weak](std::optional<Data> data, std::optional<HTTPURLResponse> response, std::optional<Error> error) {
        // Outside the weak check, so the count also falls for a connection that was released
        // before its load ended.
        --g_runningConnections;
        if (auto self = weak.lock()) self->finish(std::move(data), std::move(response), std::move(error));
      });
  m_task->resume();
  // Comes after the task is created and resumed: the session is needed for this one load only and
  // may let go once it ends.
  m_session->finishTasksAndInvalidate();
}

void URLConnection::cancel() {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (m_finished) return;
  // Set before the task is cancelled, so the completion that the cancellation causes is dropped in
  // finish() and the delegate hears nothing. The load stays in the running count until that
  // completion arrives.
  m_finished = true;
  if (m_task) m_task->cancel();
  m_delegate.reset();
}

void URLConnection::finish(std::optional<Data> data, std::optional<HTTPURLResponse> response,
                           std::optional<Error> error) {
  if (m_finished) return;
  m_finished = true;
  // Passed to the delegate and keeps the connection alive if a callback drops the last outside
  // reference. The delegate is moved out of the member first, so a finished connection no longer
  // holds it.
  auto self = shared_from_this();
  auto delegate = std::move(m_delegate);
  m_delegate = nullptr;
  m_task.reset();
  m_session.reset();
  if (!delegate) return;
  // A load stopped by cancel() has already returned above, so a cancelled code that gets this far
  // did not come from that call.
  if (error) {
    // A challenge cancelled through the sender reads as a cancelled authentication here.
    if (error->code == kURLErrorCancelled) error->code = kURLErrorUserCancelledAuthentication;
    delegate->connection_didFailWithError(self, *error);
    return;
  }
  // The order is response, body, end. The body comes in one piece, and an empty one is skipped, so
  // a delegate must not wait for data before treating the load as finished.
  if (response) delegate->connection_didReceiveResponse(self, *response);
  if (data && !data->empty()) delegate->connection_didReceiveData(self, *data);
  delegate->connectionDidFinishLoading(self);
}

}  // namespace platform
