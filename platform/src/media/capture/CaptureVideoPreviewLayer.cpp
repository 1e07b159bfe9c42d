/*
 * Shows the newest video frame of a capture session as a layer's contents. The session pushes
 * device changes and frames in; a new frame replaces the one before it, and no picture is built
 * until contentsImage() is called. Frame, connection and cached picture are guarded by m_mutex,
 * while the session pointer and the gravity are set without it. Nothing is drawn without a
 * connection, because it supplies the orientation and mirroring.
 */
#include "platform/media/CaptureVideoPreviewLayer.h"

#include "FrameTransforms.h"
#include "platform/core/RunLoop.h"
#include "platform/graphics/Image.h"
#include "platform/media/CaptureSession.h"

namespace platform {

std::shared_ptr<CaptureVideoPreviewLayer> CaptureVideoPreviewLayer::layerWithSession(
    const std::shared_ptr<CaptureSession>& session) {
  auto layer = std::shared_ptr<CaptureVideoPreviewLayer>(new CaptureVideoPreviewLayer());
  layer->setVideoGravity(LayerVideoGravityResizeAspect);
  // The layer must already be owned by a shared_ptr here, because setSession() calls
  // shared_from_this(); from inside the constructor that would throw.
  layer->setSession(session);
  return layer;
}

CaptureVideoPreviewLayer::~CaptureVideoPreviewLayer() {
  if (m_session) m_session->removePreviewLayer(this);
}

void CaptureVideoPreviewLayer::setSession(const std::shared_ptr<CaptureSession>& session) {
  if (session == m_session) return;
  if (m_session) m_session->removePreviewLayer(this);
  m_session = session;
  {
    // The lock is released before addPreviewLayer(), so a session that calls back into
    // sessionDidChangeVideoDevice() from there can take m_mutex.
    std::lock_guard lock(m_mutex);
    m_frame.reset();
    m_connection.reset();
  }
  if (m_session)
    m_session->addPreviewLayer(std::static_pointer_cast<CaptureVideoPreviewLayer>(shared_from_this()));
}

void CaptureVideoPreviewLayer::setVideoGravity(const std::string& gravity) {
  m_gravity = gravity;
  if (gravity == LayerVideoGravityResizeAspectFill) setContentsGravity(LayerContentsGravity::ResizeAspectFill);
  else if (gravity == LayerVideoGravityResizeAspect) setContentsGravity(LayerContentsGravity::ResizeAspect);
  else setContentsGravity(LayerContentsGravity::Resize);
}

std::shared_ptr<CaptureConnection> CaptureVideoPreviewLayer::connection() const {
  std::lock_guard lock(m_mutex);
  return m_connection;
}

std::shared_ptr<const PixelBuffer> CaptureVideoPreviewLayer::currentFrame() const {
  std::lock_guard lock(m_mutex);
  return m_frame;
}

void CaptureVideoPreviewLayer::sessionDidChangeVideoDevice(const std::shared_ptr<CaptureDevice>& device) {
  std::lock_guard lock(m_mutex);
  // A repeated notice for the same device keeps the frame on show and the connection, with
  // whatever orientation or mirroring was set on it.
  if (m_connection && m_connection->device() == device) return;
  m_frame.reset();
  // The preview stands upright for a phone held upright and, for the front camera, shows the user as
  // in a mirror.
  m_connection = device ? std::make_shared<CaptureConnection>(MediaType::Video, device, VideoOrientation::Portrait,
                                                              device->position() == CaptureDevicePosition::Front)
                        : nullptr;
}

void CaptureVideoPreviewLayer::sessionDidOutputVideoFrame(const std::shared_ptr<const PixelBuffer>& frame) {
  {
    std::lock_guard lock(m_mutex);
    m_frame = frame;
  }
  // A screen that is drawn live (a desktop window) redraws for the new frame.
  RunLoop::main().noteExternalWork();
}

std::shared_ptr<Image> CaptureVideoPreviewLayer::contentsImage() const {
  std::shared_ptr<const PixelBuffer> frame;
  std::shared_ptr<CaptureConnection> connection;
  {
    std::lock_guard lock(m_mutex);
    frame = m_frame;
    connection = m_connection;
    if (!frame || !connection) return nullptr;
    if (frame == m_imageFrame && m_image) return m_image;
  }
  // One picture per frame, made when a render asks for it.
  const auto orientation = media_detail::imageOrientationFor(connection->videoOrientation(), connection->isVideoMirrored());
  const std::uint8_t* base = frame->baseAddress(0);
  // The copy includes the row padding, so the stride goes along with it: a frame 100 pixels wide
  // has 400 bytes of pixels in rows of 448.
  Data bytes(base, base + frame->bytesPerRow(0) * std::size_t(frame->height()));
  auto image = Image::createWithPixels(frame->width(), frame->height(), frame->bytesPerRow(0), PixelFormat::bgrx(),
                                       std::move(bytes), 1, orientation);
  std::lock_guard lock(m_mutex);
  // Holding the frame keeps its address from being reused by a later buffer, which makes the
  // pointer comparison above a reliable cache key.
  m_imageFrame = frame;
  m_image = image;
  return image;
}

}  // namespace platform
