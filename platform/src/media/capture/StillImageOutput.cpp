/*
 * Takes JPEG photos from a running capture session. A capture call is checked and queued; the next
 * frame takes the whole queue to a background task, which zooms, encodes and answers each request.
 * Calls refused at once, and requests still queued when the session stops or the output leaves it
 * or is destroyed, get an error through answerLater(). Queue, settings and the count of batches in
 * work share m_mutex, and handlers run outside it, so a handler may ask for another photo.
 */
#include "platform/media/StillImageOutput.h"

#include "FrameTransforms.h"
#include "platform/core/DispatchQueue.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/media/CaptureSession.h"

namespace platform {

namespace {

Error captureError(long code, std::string description) {
  return Error::make(kCaptureErrorDomain, code, std::move(description));
}

// Answers on a platform thread, never inside the capture call.
void answerLater(StillImageOutput::CompletionHandler handler, std::shared_ptr<SampleBuffer> sample,
                 std::optional<Error> error) {
  DispatchQueue::global()->async([handler = std::move(handler), sample = std::move(sample), error = std::move(error)] {
    if (handler) handler(sample, error);
  });
}

}  // namespace

std::shared_ptr<StillImageOutput> StillImageOutput::create() {
  return std::shared_ptr<StillImageOutput>(new StillImageOutput());
}

StillImageOutput::~StillImageOutput() {
  std::vector<Request> pending;
  {
    std::lock_guard lock(m_mutex);
    pending.swap(m_pending);
  }
  // The queued answers hold just the handlers and the error, so they can run after this object is
  // gone.
  for (auto& r : pending)
    answerLater(std::move(r.handler), nullptr, captureError(kCaptureErrorSessionNotRunning, "the still image output went away"));
}

Status StillImageOutput::setOutputSettings(const StillImageOutputSettings& settings) {
  // A refused codec leaves the earlier settings in force.
  if (settings.codec != VideoCodecJPEG)
    return captureError(kCaptureErrorInvalidArgument, "unsupported still image codec \"" + settings.codec + "\"");
  std::lock_guard lock(m_mutex);
  m_settings = settings;
  return Ok{};
}

bool StillImageOutput::isCapturingStillImage() const {
  std::lock_guard lock(m_mutex);
  // m_encoding counts batches, not photos: three requests served by one frame add one. It drops
  // after the last handler of the batch, so a handler that asks here is still told true.
  return !m_pending.empty() || m_encoding > 0;
}

void StillImageOutput::captureStillImageAsynchronouslyFromConnection_completionHandler(
    const std::shared_ptr<CaptureConnection>& connection, CompletionHandler handler) {
  if (!connection) return answerLater(std::move(handler), nullptr, captureError(kCaptureErrorInvalidArgument, "no connection to capture from"));
  bool mine = false;
  // Compared by identity: another connection is refused even if it has the same device.
  for (auto& c : connections()) mine = mine || c == connection;
  if (!mine || connection->mediaType() != MediaType::Video)
    return answerLater(std::move(handler), nullptr,
                       captureError(kCaptureErrorInvalidArgument, "the connection is not this output's video connection"));
  auto s = session();
  if (!s || !s->isRunning())
    return answerLater(std::move(handler), nullptr, captureError(kCaptureErrorSessionNotRunning, "the capture session is not running"));
  if (!connection->isEnabled() || !connection->isActive())
    return answerLater(std::move(handler), nullptr, captureError(kCaptureErrorNoDataCaptured, "the connection is not enabled"));
  std::lock_guard lock(m_mutex);
  // The request keeps the connection alive. Zoom, orientation and mirroring are read from it when
  // the photo is encoded, so a change made after this call can still affect the photo.
  m_pending.push_back({connection, std::move(handler)});
}

void StillImageOutput::sessionDidOutputVideoFrame(const std::shared_ptr<const PixelBuffer>& frame, Duration time) {
  std::vector<Request> requests;
  StillImageOutputSettings settings;
  {
    std::lock_guard lock(m_mutex);
    if (m_pending.empty()) return;
    // Taking the queue means that a stop or removal from now on finds nothing to fail, so these
    // requests are not answered twice.
    requests.swap(m_pending);
    settings = m_settings;
    // Raised under the same lock as the swap; otherwise isCapturingStillImage() could briefly see
    // neither a queued request nor a batch.
    ++m_encoding;
  }
  // Encoding takes milliseconds: it runs off the capture thread.
  std::weak_ptr<CaptureOutput> weakSelf = weak_from_this();
  // The task owns the requests but holds the output weakly, so photos already taken are still
  // delivered if the output is destroyed meanwhile.
  DispatchQueue::global()->async([weakSelf, requests = std::move(requests), settings, frame, time]() mutable {
    for (auto& r : requests) {
      // Zoomed per request, since connections may differ in factor; with a factor of 1 this is the
      // frame itself.
      auto zoomed = media_detail::zoomedFrame(frame, r.connection->videoScaleAndCropFactor());
      const auto orientation =
          media_detail::imageOrientationFor(r.connection->videoOrientation(), r.connection->isVideoMirrored());
      // These are the sizes before any turn: an upright photo from a 640 × 480 frame still reports
      // 640 by 480, and the turn is carried by the orientation.
      const int w = zoomed->width(), h = zoomed->height();
      const std::uint8_t* base = zoomed->baseAddress(0);
      Data bytes(base, base + zoomed->bytesPerRow(0) * std::size_t(h));
      auto image = Image::createWithPixels(w, h, zoomed->bytesPerRow(0), PixelFormat::bgrx(), std::move(bytes), 1, orientation);
      // A missing image becomes an error result, so both failures take the one path below, and the
      // loop goes on to the next request.
      auto jpeg = image ? encodeJPEG(*image, settings.quality)
                        : Result<Data>(captureError(kCaptureErrorUnknown, "the frame could not be read"));
      if (!jpeg.ok()) {
        r.handler(nullptr, captureError(kCaptureErrorUnknown, "the photo could not be encoded: " + jpeg.error().description));
        continue;
      }
      nlohmann::json attachments = {
          {"Orientation", exifOrientationOf(orientation)},
          {"{Exif}", {{"PixelXDimension", w}, {"PixelYDimension", h}}},
      };
      auto sample = SampleBuffer::createWithJPEGData(std::move(jpeg.value()), w, h, time, std::move(attachments));
      r.handler(sample, std::nullopt);
    }
    if (auto self = std::static_pointer_cast<StillImageOutput>(weakSelf.lock())) {
      // The guard is destroyed before self, so the mutex is released before a last reference could
      // delete the output.
      std::lock_guard lock(self->m_mutex);
      --self->m_encoding;
    }
  });
}

void StillImageOutput::failPending(const Error& error) {
  std::vector<Request> pending;
  {
    std::lock_guard lock(m_mutex);
    // Swapped out under the lock and answered outside it, each request with its own copy of the
    // error.
    pending.swap(m_pending);
  }
  for (auto& r : pending) answerLater(std::move(r.handler), nullptr, error);
}

void StillImageOutput::sessionDidStopRunning(const std::optional<Error>& failure) {
  // The session's own failure is preferred, so handlers learn why it stopped; the general error
  // serves for a plain stop.
  failPending(failure ? *failure : captureError(kCaptureErrorSessionNotRunning, "the capture session stopped before a photo was taken"));
}

void StillImageOutput::willLeaveSession() {
  failPending(captureError(kCaptureErrorSessionNotRunning, "the still image output left its session"));
}

Result<Data> StillImageOutput::jpegStillImageNSDataRepresentation(const SampleBuffer& sample) {
  if (sample.formatDescription().mediaSubType() != kVideoCodecTypeJPEG || sample.dataBuffer().empty())
    return captureError(kCaptureErrorInvalidArgument, "the sample buffer holds no JPEG photo");
  return sample.dataBuffer();
}

}  // namespace platform
