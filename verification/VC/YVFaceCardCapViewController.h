// The hand-held card photo: the front camera watches for the user holding the identity card beside
// the face, takes the photo by itself when a frame shows exactly two faces of suitable sizes and is
// sharp enough, and after the user confirms it uploads the photo (halved) and a crop around the
// card's portrait through YVFaceCardModel. The screen then closes itself and hands the model (or
// none, when the user left) to modelBacker, once.
//
//   brivan::YVFaceCardCapViewController::popBy_forUid_isUpdate_withModelBacker(
//       presenter, uid, false, [](const std::shared_ptr<brivan::YVFaceCardModel>& model) { ... });
//
// Pages: instructions (shown first; "开始" starts the camera), the camera with the card guide, and
// the confirmation of the held photo ("重拍" / "确定").
// Threading: main thread, except the per-frame hook (frame queue) and the portrait search (a global
// queue, reporting on the main thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/ui/ImageView.h"
#include "verification/Models/YVFaceCardModel.h"
#include "verification/Tools/FaceDetectViewController.h"

namespace brivan {

class BRIVAN_EXPORT YVFaceCardCapViewController : public FaceDetectViewController {
 public:
  using ModelBacker = std::function<void(const std::shared_ptr<YVFaceCardModel>& model)>;

  static std::shared_ptr<YVFaceCardCapViewController> create();
  // Makes the screen and its model for the user, and presents it (animated) from the presenter.
  static std::shared_ptr<YVFaceCardCapViewController> popBy_forUid_isUpdate_withModelBacker(
      const std::shared_ptr<platform::ViewController>& presenter, const std::optional<std::string>& uid,
      bool isUpdate, ModelBacker backer);
  std::string className() const override { return "YVFaceCardCapViewController"; }

  // --- Properties.
  const std::shared_ptr<YVFaceCardModel>& fcModel() const { return m_fcModel; }
  void setFcModel(std::shared_ptr<YVFaceCardModel> model) { m_fcModel = std::move(model); }
  const ModelBacker& modelBacker() const { return m_modelBacker; }
  void setModelBacker(ModelBacker backer) { m_modelBacker = std::move(backer); }
  bool isHold() const { return m_isHold.load(); }
  const std::shared_ptr<platform::View>& noticeView() const { return m_noticeView; }
  const std::shared_ptr<platform::View>& resultView() const { return m_resultView; }
  const std::shared_ptr<platform::ImageView>& submitImageView() const { return m_submitImageView; }

  // --- Set-up.
  void setPropertyInit() override;
  std::shared_ptr<platform::CaptureSession> createAVCaptureSession() override;
  void setUpCameraLayer() override;
  // The camera starts only once the instructions are closed.
  void startRuningCapture() override {}

  // --- Frames (frame queue).
  void faceDetecting_fromImage_didOutputSampleBuffer(const std::optional<std::vector<platform::FaceFeature>>& faces,
                                                     const platform::CIImage::Ptr& image,
                                                     const std::shared_ptr<platform::SampleBuffer>& sampleBuffer) override;
  // The engine's bitmap of a whole frame: the 54-byte header, then B, G, R, A pixels, rows bottom-up.
  static platform::Data bitmapFileHeaderData(int width, int height);
  static bool bitmapData(const platform::PixelBuffer& frame, std::vector<std::uint8_t>& bitmapWithHeader);
  static bool bitmapDataWithFileHeader(const platform::PixelBuffer& frame, std::vector<std::uint8_t>& bitmap);
  virtual void toHold();

  // --- Actions (main thread).
  void noticeBtnOKClick();
  void resultBtnCancelClick();
  void resultBtnOKClick();
  void backBtnClick();
  void callbackWithModel(const std::shared_ptr<YVFaceCardModel>& model);

  // --- The portrait crop.
  using CropHandler = std::function<void(const platform::Image::Ptr& crop)>;
  void getImageWithFaceForImage2_withSize_shouldFast_completionHandler(const platform::Image::Ptr& image,
                                                                     platform::Size size, bool fast,
                                                                     CropHandler completion);
  // The face of the smallest area (the first of equals); none for an empty list.
  static std::optional<platform::FaceFeature> smallFaceFeaturesInFeatherArray(
      const std::vector<platform::FaceFeature>& features);
  static platform::Image::Ptr normalizedImage(const platform::Image::Ptr& image);
  static platform::Rect frameForSuggestSize_faceFrame_imageFrame(platform::Size suggested, platform::Rect face,
                                                                platform::Rect image);
  static platform::Size bestImgSizeForFaceFrame_imgSize(platform::Rect face, platform::Size suggested);
  static platform::Size acceptableSize_maxSize(platform::Size size, platform::Size maxSize);

  // --- Upload results.
  void loadingBack_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>& model, std::int64_t tag, bool isSuccess,
                                         const std::optional<std::string>& code) override;

 protected:
  YVFaceCardCapViewController() = default;
  // The engine's quality score of a frame bitmap (kept apart so that the score alone can be varied).
  virtual float scoreOfFrameBitmap(const std::uint8_t* bitmap) const;

 private:
  void startSession();
  void stopSession();
  std::shared_ptr<YVFaceCardModel> m_fcModel;
  ModelBacker m_modelBacker;
  std::atomic<bool> m_isHold{false};
  bool m_confirming = false;  // a confirmation is being cropped or uploaded
  bool m_ended = false;
  std::shared_ptr<platform::View> m_noticeView;
  std::shared_ptr<platform::View> m_resultView;
  std::shared_ptr<platform::ImageView> m_submitImageView;
  std::vector<std::uint8_t> m_frameBitmap;  // refilled per frame (frame queue only)
};

}  // namespace brivan
