// The plain pieces of a capture graph: device inputs, connections, the output base and sample buffers.
#include "platform/media/CaptureOutput.h"

#include "platform/media/CaptureConnection.h"
#include "platform/media/CaptureDeviceInput.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/SampleBuffer.h"

namespace platform {

// Checks run from the most basic to the most specific, so the error names the first obstacle: no
// device, a device that has gone, then a refused permission.
Result<std::shared_ptr<CaptureDeviceInput>> CaptureDeviceInput::deviceInputWithDevice_error(
    const std::shared_ptr<CaptureDevice>& device) {
  if (!device) return Error::make(kCaptureErrorDomain, kCaptureErrorDeviceNotConnected, "no capture device");
  if (!device->isConnected())
    return Error::make(kCaptureErrorDomain, kCaptureErrorDeviceNotConnected, "the device " + device->localizedName() + " is gone");
  const auto status = CaptureDevice::authorizationStatusForMediaType(device->mediaType());
  // Just these two answers refuse. With any other status the input is made, and
  // CaptureSession::startRunning asks again for the camera before opening it.
  if (status == AuthorizationStatus::Denied || status == AuthorizationStatus::Restricted)
    return Error::make(kCaptureErrorDomain, kCaptureErrorApplicationIsNotAuthorizedToUseDevice,
                       device->mediaType() == MediaType::Audio ? "the microphone may not be used"
                                                               : "the camera may not be used");
  return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(device));
}

CaptureConnection::CaptureConnection(MediaType type, std::shared_ptr<CaptureDevice> device,
                                     VideoOrientation orientation, bool mirrored)
    : m_type(type), m_device(std::move(device)), m_orientation(orientation), m_mirrored(mirrored) {}

void CaptureConnection::setVideoOrientation(VideoOrientation orientation) {
  if (!isVideoOrientationSupported()) return;
  // There is no default case, so a number cast to the enum that matches none of the four leaves
  // the orientation as it was.
  switch (orientation) {
    case VideoOrientation::Portrait:
    case VideoOrientation::PortraitUpsideDown:
    case VideoOrientation::LandscapeRight:
    case VideoOrientation::LandscapeLeft: m_orientation = orientation; break;
  }
}

// Where mirroring is not supported the call is silently ignored and the old value stays.
void CaptureConnection::setVideoMirrored(bool mirrored) {
  if (isVideoMirroringSupported()) m_mirrored = mirrored;
}

void CaptureConnection::setVideoScaleAndCropFactor(double factor) {
  // Written as a negated comparison because every comparison with NaN is false; 0.5 and NaN both
  // become 1, while 3 goes on to the upper limit below.
  if (!(factor >= 1)) factor = 1;  // NaN too
  m_scaleAndCrop = std::min(factor, videoMaxScaleAndCropFactor());
}

CaptureOutput::~CaptureOutput() = default;

// Returns a copy made under the lock, so a caller can walk it while the session replaces the list.
std::vector<std::shared_ptr<CaptureConnection>> CaptureOutput::connections() const {
  std::lock_guard lock(m_connectionsMutex);
  return m_connections;
}

// Gives the first match, or null if there is none. CaptureSession::rebuildConnections uses it to
// find a connection worth keeping, and puts at most one of each type in the list.
std::shared_ptr<CaptureConnection> CaptureOutput::connectionWithMediaType(MediaType type) const {
  std::lock_guard lock(m_connectionsMutex);
  for (auto& c : m_connections)
    if (c->mediaType() == type) return c;
  return nullptr;
}

std::shared_ptr<CaptureSession> CaptureOutput::session() const {
  std::lock_guard lock(m_connectionsMutex);
  // The session owns its outputs, so the way back is weak; this gives null once the session is
  // gone or the output has been detached.
  return m_session.lock();
}

// The session calls this after each change of its graph. Both values are replaced under one lock,
// and a null session with an empty list detaches the output.
void CaptureOutput::setSessionState(const std::shared_ptr<CaptureSession>& session,
                                    std::vector<std::shared_ptr<CaptureConnection>> connections) {
  std::lock_guard lock(m_connectionsMutex);
  m_session = session;
  m_connections = std::move(connections);
}

// Shared by both factories, each of which fills either the pixels or the JPEG bytes. Attachments
// that are not a JSON object, such as null or an array, become an empty object, so later lookups
// by key have an object to work on.
SampleBuffer::SampleBuffer(std::shared_ptr<const PixelBuffer> pixels, Data jpeg, VideoFormatDescription format,
                           Duration time, nlohmann::json attachments)
    : m_pixels(std::move(pixels)), m_jpeg(std::move(jpeg)), m_format(format), m_time(time),
      m_attachments(attachments.is_object() ? std::move(attachments) : nlohmann::json::object()) {}

std::shared_ptr<SampleBuffer> SampleBuffer::createWithPixelBuffer(std::shared_ptr<const PixelBuffer> pixels,
                                                                  Duration presentationTime,
                                                                  nlohmann::json attachments) {
  if (!pixels) return nullptr;
  // The format has to be read here, before the pixels are moved into the new buffer.
  VideoFormatDescription format(static_cast<std::uint32_t>(pixels->format()), pixels->width(), pixels->height());
  return std::shared_ptr<SampleBuffer>(
      new SampleBuffer(std::move(pixels), {}, format, presentationTime, std::move(attachments)));
}

std::shared_ptr<SampleBuffer> SampleBuffer::createWithJPEGData(Data jpeg, int width, int height,
                                                               Duration presentationTime, nlohmann::json attachments) {
  // The bytes are not decoded here, so the caller must supply the picture's size; empty data or a
  // side of zero or less gives null.
  if (jpeg.empty() || width <= 0 || height <= 0) return nullptr;
  return std::shared_ptr<SampleBuffer>(new SampleBuffer(nullptr, std::move(jpeg),
                                                        VideoFormatDescription(kVideoCodecTypeJPEG, width, height),
                                                        presentationTime, std::move(attachments)));
}

}  // namespace platform
