// The older connection style: a connection loads one request and tells its delegate what happens,
// on the main run loop: authentication challenges (answered through the challenge's sender), the
// response, the data, the end or the failure.
//
//   auto connection = platform::URLConnection::connectionWithRequest_delegate(request, delegate);
//   // later: delegate->connection_willSendRequestForAuthenticationChallenge(connection, challenge)
//   //        challenge.sender()->useCredential_forAuthenticationChallenge(credential, challenge);
//
// The connection keeps its delegate until it has finished, failed or been cancelled. TLS is checked
// exactly as in URLSession.h. The data of an answer arrives in one piece, before the end.
// Threading: create, start and cancel on the main thread; delegate calls arrive on the main thread.
#pragma once

#include <memory>
#include <optional>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"
#include "platform/net/AuthenticationChallenge.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace platform {

class URLConnection;
class URLSession;
class URLSessionDataTask;

class URLConnectionDelegate {
 public:
  virtual ~URLConnectionDelegate() = default;
  // The default passes the challenge to connection_didReceiveAuthenticationChallenge.
  virtual void connection_willSendRequestForAuthenticationChallenge(const std::shared_ptr<URLConnection>& connection,
                                                                    const URLAuthenticationChallenge& challenge);
  // The default performs default handling through the sender.
  virtual void connection_didReceiveAuthenticationChallenge(const std::shared_ptr<URLConnection>& connection,
                                                            const URLAuthenticationChallenge& challenge);
  virtual void connection_didReceiveResponse(const std::shared_ptr<URLConnection>&, const HTTPURLResponse&) {}
  virtual void connection_didReceiveData(const std::shared_ptr<URLConnection>&, const Data&) {}
  virtual void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) {}
  virtual void connection_didFailWithError(const std::shared_ptr<URLConnection>&, const Error&) {}
};

class URLConnection : public std::enable_shared_from_this<URLConnection> {
 public:
  // Starts at once.
  static std::shared_ptr<URLConnection> connectionWithRequest_delegate(URLRequest request,
                                                                      std::shared_ptr<URLConnectionDelegate> delegate);
  static std::shared_ptr<URLConnection> connectionWithRequest_delegate_startImmediately(
      URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate, bool startImmediately);

  // Starts the load; no effect when it is running or over.
  void start();
  // Stops the load; the delegate is told nothing more.
  void cancel();

  const URLRequest& originalRequest() const { return m_request; }
  bool isRunning() const { return m_started && !m_finished; }
  // How many connections of the process have a load whose end the session has not delivered yet,
  // cancelled ones included (for example, what a test waits for before it ends, so that their
  // delegates and sessions are released).
  static int runningConnectionCount();
  bool isFinished() const { return m_finished; }

  URLConnection(URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate);
  ~URLConnection();

 private:
  class Adapter;
  void finish(std::optional<Data> data, std::optional<HTTPURLResponse> response, std::optional<Error> error);

  URLRequest m_request;
  std::shared_ptr<URLConnectionDelegate> m_delegate;
  std::shared_ptr<URLSession> m_session;
  std::shared_ptr<URLSessionDataTask> m_task;
  bool m_started = false;
  bool m_finished = false;
};

}  // namespace platform
