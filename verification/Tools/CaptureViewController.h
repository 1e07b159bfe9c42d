// The base of every camera screen of the verification side: one capture session with the camera,
// the microphone, a still-image output and a video frame output; the live picture in a preview
// layer; the camera and microphone permissions asked when the screen appears, with fixed alerts for
// a refusal; and the image helpers the capture screens share (upright copy, scaling).
//
//   class MyCamera : public brivan::CaptureViewController {
//     void setPropertyInit() override { CaptureViewController::setPropertyInit(); setYesBackCamera(true); }
//     std::shared_ptr<platform::CaptureSession> createAVCaptureSession() override { ... preset 1280 × 720 ... }
//   };
//
// The session starts and stops on a serial queue of the screen's own ("CaptureSessionQueue"),
// because starting a camera blocks until its first frame. The microphone's answer comes on a platform
// thread; the screen takes it to the main thread before it starts the session or shows the alert.
// Threading: main thread only, except the frame delegate, which runs on the frame output's queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kit/BrivanKitExport.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/Error.h"
#include "platform/graphics/Image.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureDeviceInput.h"
#include "platform/media/CaptureOutput.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/CaptureVideoPreviewLayer.h"
#include "platform/media/StillImageOutput.h"
#include "platform/media/VideoDataOutput.h"
#include "platform/ui/View.h"
#include "verification/Tools/YVBaseViewController.h"

namespace brivan {

class BRIVAN_EXPORT CaptureViewController : public YVBaseViewController,
                                            public platform::VideoDataOutputSampleBufferDelegate {
 public:
  static std::shared_ptr<CaptureViewController> create();
  ~CaptureViewController() override;
  std::string className() const override { return "CaptureViewController"; }

  // --- Properties.
  bool yesBackCamera() const { return m_yesBackCamera; }
  void setYesBackCamera(bool yes) { m_yesBackCamera = yes; }
  std::uint64_t backgroundTaskIdentifier() const { return m_backgroundTaskIdentifier; }
  void setBackgroundTaskIdentifier(std::uint64_t identifier) { m_backgroundTaskIdentifier = identifier; }
  const std::shared_ptr<platform::CaptureSession>& captureSession() const { return m_captureSession; }
  void setCaptureSession(std::shared_ptr<platform::CaptureSession> session) { m_captureSession = std::move(session); }
  const std::shared_ptr<platform::StillImageOutput>& stillImageOutput() const { return m_stillImageOutput; }
  void setStillImageOutput(std::shared_ptr<platform::StillImageOutput> output) { m_stillImageOutput = std::move(output); }
  const std::shared_ptr<platform::CaptureOutput>& dataOutput() const { return m_dataOutput; }
  void setDataOutput(std::shared_ptr<platform::CaptureOutput> output) { m_dataOutput = std::move(output); }
  const std::shared_ptr<platform::CaptureVideoPreviewLayer>& previewLayer() const { return m_previewLayer; }
  void setPreviewLayer(std::shared_ptr<platform::CaptureVideoPreviewLayer> layer) { m_previewLayer = std::move(layer); }
  const std::shared_ptr<platform::View>& previewView() const { return m_previewView; }
  void setPreviewView(std::shared_ptr<platform::View> view) { m_previewView = std::move(view); }
  const std::shared_ptr<platform::CaptureDeviceInput>& videoInput() const { return m_videoInput; }
  void setVideoInput(std::shared_ptr<platform::CaptureDeviceInput> input) { m_videoInput = std::move(input); }

  // --- Life cycle.
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;

  // --- Camera set-up (overridable).
  virtual void startCamera();
  virtual void setAVCaptureInfo();
  virtual std::shared_ptr<platform::CaptureSession> createAVCaptureSession();
  // The camera's input (back or front by yesBackCamera); the error slot is filled but not reported.
  virtual std::shared_ptr<platform::CaptureDeviceInput> createCaptureDeviceInput(std::optional<platform::Error>* error);
  virtual std::shared_ptr<platform::StillImageOutput> createStillImageCaptureOutput();
  virtual std::shared_ptr<platform::CaptureOutput> createCaptureDataOutput();
  std::shared_ptr<platform::CaptureDevice> cameraWithPosition(platform::CaptureDevicePosition position) const;
  std::shared_ptr<platform::CaptureDevice> frontCamera() const;
  std::shared_ptr<platform::CaptureDevice> backCamera() const;
  virtual void setUpPreviewView();
  virtual void setUpCameraLayer();
  virtual void autoFocus();
  virtual void startRuningCapture();

  // --- Frames (empty here).
  void captureOutput_didOutputSampleBuffer_fromConnection(platform::CaptureOutput& output,
                                                          const std::shared_ptr<platform::SampleBuffer>& sampleBuffer,
                                                          platform::CaptureConnection& connection) override;

  // --- Permission refusals: fixed alerts (subclasses that close themselves override these).
  virtual void audioError(const std::optional<platform::Error>& error);
  virtual void captureError(const std::optional<platform::Error>& error);

  // --- Image helpers.
  // An upright copy drawn from the pixels (the same object when the image is already up).
  platform::Image::Ptr fixOrientation(const platform::Image::Ptr& image) const;
  platform::Image::Ptr scaleImage_scale(const platform::Image::Ptr& image, double scale) const;
  // The image drawn to fill a new image of that size at scale 1.
  platform::Image::Ptr scaleImage_scaleToSize(const platform::Image::Ptr& image, platform::Size size) const;

  // The queue the session starts and stops on (tests wait for it with sync()).
  const std::shared_ptr<platform::DispatchQueue>& sessionQueue() const { return m_sessionQueue; }

 protected:
  CaptureViewController() = default;
  // The frame delegate to give an output: it hands each frame to this screen's
  // captureOutput_didOutputSampleBuffer_fromConnection, and it lets go of the screen on the main
  // thread, so that a screen dismissed while a frame is being handled is destroyed there, never on
  // the frame queue (which it owns). The output holds it weakly; the screen owns it.
  std::weak_ptr<platform::VideoDataOutputSampleBufferDelegate> weakFrameDelegate();

 private:
  class FrameForwarder;
  void showPermissionAlert(const std::string& message);
  std::shared_ptr<FrameForwarder> m_frameForwarder;

  bool m_yesBackCamera = false;
  std::uint64_t m_backgroundTaskIdentifier = 0;
  std::shared_ptr<platform::CaptureSession> m_captureSession;
  std::shared_ptr<platform::StillImageOutput> m_stillImageOutput;
  std::shared_ptr<platform::CaptureOutput> m_dataOutput;
  std::shared_ptr<platform::CaptureVideoPreviewLayer> m_previewLayer;
  std::shared_ptr<platform::View> m_previewView;
  std::shared_ptr<platform::CaptureDeviceInput> m_videoInput;
  std::shared_ptr<platform::DispatchQueue> m_sessionQueue = platform::DispatchQueue::createSerial("CaptureSessionQueue");
};

}  // namespace brivan
