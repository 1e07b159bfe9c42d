#include "verification/Tools/YVImageFetch.h"

#include <condition_variable>
#include <mutex>

#include "platform/graphics/ImageCodecs.h"
#include "platform/net/URLSession.h"

namespace brivan {

bool yvIsImageAddress(const std::string& address) {
  auto url = platform::Url::parse(address);
  if (!url || url->host().empty()) return false;
  return platform::isHttpsOrLoopbackHttp(*url);
}

platform::Image::Ptr yvFetchImageSynchronously(const std::optional<std::string>& address, double timeoutSeconds) {
  if (!address || !yvIsImageAddress(*address)) return nullptr;
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<platform::Data> data;
  };
  auto wait = std::make_shared<Wait>();
  auto config = platform::URLSessionConfiguration::ephemeralSessionConfiguration();
  config.timeoutIntervalForRequest = timeoutSeconds;
  config.timeoutIntervalForResource = timeoutSeconds;
  // No delegate queue: the completion runs on the session's own queue, never on the waiting thread.
  auto session = platform::URLSession::sessionWithConfiguration_delegate_delegateQueue(config, nullptr, nullptr);
  auto task = session->dataTaskWithRequest_completionHandler(
      platform::URLRequest(*address, platform::URLRequestCachePolicy::UseProtocolCachePolicy, timeoutSeconds),
      [wait](std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse> response,
             std::optional<platform::Error> error) {
        std::lock_guard lock(wait->mutex);
        if (!error && response && response->statusCode() >= 200 && response->statusCode() < 300) wait->data = std::move(data);
        wait->finished = true;
        wait->done.notify_all();
      });
  task->resume();
  session->finishTasksAndInvalidate();
  std::unique_lock lock(wait->mutex);
  // A little beyond the transfer's own limit, so that the transfer's time-out normally ends it.
  if (!wait->done.wait_for(lock, std::chrono::duration<double>(timeoutSeconds + 2), [&] { return wait->finished; })) {
    lock.unlock();
    task->cancel();
    return nullptr;
  }
  if (!wait->data || wait->data->empty()) return nullptr;
  auto decoded = platform::decodeImageFitting(*wait->data, kYVMaxImagePixelSize);
  return decoded.ok() ? decoded.value() : nullptr;
}

}  // namespace brivan
