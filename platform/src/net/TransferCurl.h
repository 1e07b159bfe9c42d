// The transfer engine behind URL sessions: one worker thread running a curl multi handle.
// Transfers are added from any thread; their challenge and completion callbacks run on the worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"
#include "platform/net/AuthenticationChallenge.h"
#include "platform/net/URLRequest.h"

namespace platform::net_detail {

struct TransferResult {
  std::optional<Error> error;
  int statusCode = 0;
  HTTPHeaderFields headers;
  Data body;
  std::string effectiveURL;
};

struct ChallengeAnswer {
  URLSessionAuthChallengeDisposition disposition = URLSessionAuthChallengeDisposition::PerformDefaultHandling;
  std::optional<URLCredential> credential;
  bool timedOut = false;  // nobody answered before the request's time-out
};

struct TransferSpec {
  URLRequest request;
  double idleTimeout = URLRequest::kDefaultTimeoutInterval;
  double resourceTimeout = 7 * 24 * 3600.0;
  HTTPHeaderFields additionalHeaders;  // added when the request lacks the field
  // A redirect to another origin (scheme, host, port) fails the transfer instead of being followed.
  bool redirectsStayInOrigin = false;
  // Worker thread; may block until the answer is known (at most `deadlineSeconds`).
  std::function<ChallengeAnswer(const URLAuthenticationChallenge&, double deadlineSeconds)> onChallenge;
  // Worker thread; exactly once per transfer (a cancelled transfer completes with kURLErrorCancelled).
  std::function<void(TransferResult)> onComplete;
};

class CurlAgent {
 public:
  static std::shared_ptr<CurlAgent> create();
  ~CurlAgent();

  std::uint64_t add(TransferSpec spec);
  void cancel(std::uint64_t transferId);

  struct Core;

 private:
  CurlAgent();
  std::shared_ptr<Core> m_core;
  std::thread m_thread;
};

}  // namespace platform::net_detail
