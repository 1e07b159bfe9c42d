// The common flow of the two card capture screens (YVCardCapViewController for the facade and
// YVIdCardCapViewController for the binding flow): the back camera at 1280 × 720 behind a card-shaped
// window, every frame cut to the card band and analysed by the detection engine, the sharpest
// rectified card kept, and after five good frames (or eleven bad ones following a good one) the
// camera frozen with a beep and the picture offered for confirmation or a retake.
//
//   class MyCardScreen : public brivan::YVCardCapBaseViewController {
//     void callbackWithImage(const platform::Image::Ptr& image) override { ... }
//   };
//
// The screens differ only in how they end (the result block, whether they dismiss themselves, the
// permission refusals), the confirmed picture's size, the confirmation text and the spoken prompt;
// those are the overridable operations below.
// Threading: main thread, except the per-frame hook and toHold, which run on the frame queue; the
// engine handle and the frame bitmap are touched only there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/media/PixelBuffer.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "verification/IDCardDetect/IDCardDetect.h"
#include "verification/Tools/FaceDetectViewController.h"

namespace brivan {

class BRIVAN_EXPORT YVCardCapBaseViewController : public FaceDetectViewController {
 public:
  // The card band's size in the upright frame, and the size of the engine's handle.
  static constexpr int kBandWidth = 720;
  static constexpr int kBandHeight = 450;
  static constexpr std::size_t kFrameBitmapSize = 54 + std::size_t{kBandWidth} * kBandHeight * 4;

  ~YVCardCapBaseViewController() override;
  std::string className() const override { return "YVCardCapBaseViewController"; }

  // --- State (read from any thread).
  IDCardDetectHandle* idCardDetectHandler() const { return m_idCardDetectHandler; }
  std::int64_t delayCount() const { return m_delayCount.load(); }
  std::int64_t badCount() const { return m_badCount.load(); }
  float imageScore() const { return m_imageScore.load(); }
  bool isHold() const { return m_isHold.load(); }
  const std::shared_ptr<platform::View>& resultView() const { return m_resultView; }
  const std::shared_ptr<platform::ImageView>& submitImageView() const { return m_submitImageView; }
  const std::shared_ptr<platform::Button>& btnCaptureImage() const { return m_btnCaptureImage; }
  const std::optional<std::string>& noticIDRtr() const { return m_noticIDRtr; }
  void setNoticIDRtr(std::optional<std::string> notice) { m_noticIDRtr = std::move(notice); }

  // --- Life cycle and set-up.
  void setPropertyInit() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  std::shared_ptr<platform::CaptureSession> createAVCaptureSession() override;
  void setUpCameraLayer() override;

  // --- Frames (frame queue).
  void faceDetecting_fromImage_didOutputSampleBuffer(const std::optional<std::vector<platform::FaceFeature>>& faces,
                                                     const platform::CIImage::Ptr& image,
                                                     const std::shared_ptr<platform::SampleBuffer>& sampleBuffer) override;
  // The card band of an upright picture: the centred strip of the card's aspect (240 : 150) across
  // its whole width; (0, 415, 720, 450) of a 720 × 1280 frame. The orientation is kept, scale 1.
  platform::Image::Ptr getIDCardFromImage(const platform::Image::Ptr& image) const;
  // The engine's bitmap of a picture: the 54-byte header, the pixels (B, G, R, A, rows bottom-up).
  static platform::Data bitmapFileHeaderData(const platform::Image& image);
  static platform::Data bitmapData(const platform::Image& image);
  static platform::Data bitmapDataWithFileHeader(const platform::Image& image);
  // The same bytes straight from a landscape 32-bit sensor frame held upright (the frame turned a
  // quarter turn clockwise, cut to the band), written into `bitmap` without drawing. False, and
  // nothing written, for a frame that is not BGRA or whose band is not the handle's 720 × 450.
  static bool frameBitmapFromPixelBuffer(const platform::PixelBuffer& frame, std::vector<std::uint8_t>& bitmap);
  // Freeze: stop the camera, beep, show the best picture for confirmation.
  virtual void toHold();

  // --- Actions (main thread).
  virtual void resultBtnOKClick();
  virtual void resultBtnCancelClick();
  virtual void backBtnClick();
  // How a screen ends: with the confirmed picture, or with none.
  virtual void callbackWithImage(const platform::Image::Ptr& image) = 0;
  void camBtnClickAVC();
  void shutterCamera();

 protected:
  YVCardCapBaseViewController() = default;
  // The text above the picture on the confirmation page.
  virtual std::string confirmationText() const { return "请确认下面所拍图片有较好的清晰度."; }
  // The engine's quality score of a frame bitmap (kept apart so that the score alone can be varied).
  virtual float scoreOfFrameBitmap(const std::uint8_t* bitmap) const;
  // The picture of the engine's rectified bitmap, decoded as far as its header describes; none when it
  // cannot be decoded.
  virtual platform::Image::Ptr pictureOfRectifiedBitmap(const std::uint8_t* bitmap) const;
  // Runs on the main thread now, from the main thread or (waiting) from another one.
  static void onMainSync(const std::function<void()>& work);
  // Ends the screen's pending ending once it is on screen (an ending asked for while it was still
  // being set up or presented waits for the appearance). Returns whether one was run.
  bool runPendingEnding();
  void setPendingEnding(std::function<void()> ending) { m_pendingEnding = std::move(ending); }

 private:
  void resetCounters();
  void countBadFrame(bool refocus);
  void stopCaptureSession();

  IDCardDetectHandle* m_idCardDetectHandler = nullptr;
  std::atomic<std::int64_t> m_delayCount{0};
  std::atomic<std::int64_t> m_badCount{0};
  std::atomic<float> m_imageScore{0};
  std::atomic<bool> m_isHold{false};
  std::shared_ptr<platform::View> m_resultView;
  std::shared_ptr<platform::ImageView> m_submitImageView;
  std::shared_ptr<platform::Button> m_btnCaptureImage;
  std::optional<std::string> m_noticIDRtr;
  std::function<void()> m_pendingEnding;
  // The frame bitmap, made once and refilled per frame (frame queue only).
  std::vector<std::uint8_t> m_frameBitmap;
  bool m_loggedOddFrame = false;
};

}  // namespace brivan
