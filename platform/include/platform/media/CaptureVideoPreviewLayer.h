// A layer that shows a capture session's live picture: its contents are the camera's current frame,
// placed by the video gravity, so renders and screenshots show what the camera sees.
//
//   auto preview = platform::CaptureVideoPreviewLayer::layerWithSession(session);
//   preview->setVideoGravity(platform::LayerVideoGravityResizeAspectFill);
//   preview->setFrame(view->bounds()); view->layer()->addSublayer(preview);
//
// The picture is turned by the preview connection's orientation (portrait by default: the landscape
// sensor frame stands upright) and mirrored for the front camera, so that users see themselves as in
// a mirror.
// Threading: main thread only, like every layer; frames arrive from the capture thread behind a lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/media/CaptureConnection.h"
#include "platform/media/Forward.h"
#include "platform/media/PixelBuffer.h"
#include "platform/ui/Layer.h"

namespace platform {

inline constexpr const char* LayerVideoGravityResize = "AVLayerVideoGravityResize";
inline constexpr const char* LayerVideoGravityResizeAspect = "AVLayerVideoGravityResizeAspect";
inline constexpr const char* LayerVideoGravityResizeAspectFill = "AVLayerVideoGravityResizeAspectFill";

class CaptureVideoPreviewLayer final : public Layer {
 public:
  static std::shared_ptr<CaptureVideoPreviewLayer> layerWithSession(const std::shared_ptr<CaptureSession>& session);
  ~CaptureVideoPreviewLayer() override;
  std::string className() const override { return "CaptureVideoPreviewLayer"; }

  std::shared_ptr<CaptureSession> session() const { return m_session; }
  void setSession(const std::shared_ptr<CaptureSession>& session);
  // One of the LayerVideoGravity names (default: resize-aspect); another name is kept as given and shows
  // the picture resized.
  const std::string& videoGravity() const { return m_gravity; }
  void setVideoGravity(const std::string& gravity);
  // The preview's connection: present while the session has a camera.
  std::shared_ptr<CaptureConnection> connection() const;

  // The latest frame the camera delivered to this layer, as the sensor delivered it, or null.
  std::shared_ptr<const PixelBuffer> currentFrame() const;
  std::shared_ptr<Image> contentsImage() const override;

  // Session side: the session's camera changed (null: none), a new frame came.
  void sessionDidChangeVideoDevice(const std::shared_ptr<CaptureDevice>& device);
  void sessionDidOutputVideoFrame(const std::shared_ptr<const PixelBuffer>& frame);

 private:
  CaptureVideoPreviewLayer() = default;
  std::shared_ptr<CaptureSession> m_session;
  std::string m_gravity = LayerVideoGravityResizeAspect;
  mutable std::mutex m_mutex;
  std::shared_ptr<CaptureConnection> m_connection;
  std::shared_ptr<const PixelBuffer> m_frame;
  mutable std::shared_ptr<const PixelBuffer> m_imageFrame;
  mutable std::shared_ptr<Image> m_image;
};

}  // namespace platform
