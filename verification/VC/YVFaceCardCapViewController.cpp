/*
 * Takes the user from the instructions page to two uploaded pictures. Closing the instructions
 * starts the camera; the frame hook then filters frames by face sizes, turns a fitting one into a
 * bitmap for scoring, and hands a sharp one to the confirmation page through toHold. Confirming
 * crops the portrait in the background, uploads the whole photo under tag 1 and the portrait under
 * tag 2, and ends in callbackWithModel, as leaving does. m_isHold makes the frame queue ignore
 * frames while a photo is held, whereas m_confirming and m_ended guard the taps and replies on the
 * main thread.
 */
#include "verification/VC/YVFaceCardCapViewController.h"

#include <cstdio>
#include <cstring>

#include "platform/core/DispatchQueue.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Color.h"
#include "platform/media/SampleBuffer.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "verification/IDCardDetect/ImageQuality.h"
#include "verification/Tools/NIMLog.h"

namespace brivan {

namespace {

constexpr const char* kTag = "YVFaceCardCap";

// Stores the lowest byte first whatever the machine's own byte order: 0x0A0B0C0D becomes 0D 0C 0B
// 0A.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Fills the first 54 bytes at h, which must already exist: a 14-byte BMP file header and a 40-byte
// info header. A 1280 × 720 frame has 3,686,400 pixel bytes, so the size field becomes 3,686,454.
void writeHeader(std::uint8_t* h, int width, int height) {
  const std::uint32_t pixels = std::uint32_t(width) * std::uint32_t(height) * 4;
  // Fields not written below rely on this zero fill, as do the high bytes of the two 16-bit fields
  // set through h[26] and h[28].
  std::memset(h, 0, 54);
  h[0] = 0x42;
  h[1] = 0x4D;
  put32(h + 2, 54 + pixels);
  put32(h + 10, 54);
  put32(h + 14, 40);
  put32(h + 18, std::uint32_t(width));
  // A positive height declares rows stored from the bottom up, which is the order bitmapData
  // writes; changing one without the other turns the picture upside down.
  put32(h + 22, std::uint32_t(height));
  h[26] = 1;
  h[28] = 32;
  put32(h + 34, pixels);
  put32(h + 38, 2835);
  put32(h + 42, 2835);
}

// Blocks the caller until the work is done, so the work may capture locals by reference. On the
// main thread it runs directly, because a sync onto the queue one is already running on would
// deadlock. The main thread must not itself be waiting for the calling queue.
void onMainSync(const std::function<void()>& work) {
  if (platform::RunLoop::isMainThread())
    work();
  else
    platform::DispatchQueue::main()->sync(work);
}

std::shared_ptr<platform::Label> label(platform::Rect frame, const std::string& text, double size, platform::Color colour) {
  auto l = platform::Label::create(frame);
  l->setText(text);
  l->setFont(platform::Font::systemFont(size));
  l->setTextColor(colour);
  return l;
}

// The action lives as long as the button does. An action holding the screen strongly would form a
// cycle through the view tree, so callers pass closures with weak references.
std::shared_ptr<platform::Button> button(platform::Rect frame, const std::string& title, platform::Color colour,
                                         std::function<void()> action) {
  auto b = platform::Button::create(frame);
  b->setTitle_forState(title, platform::ControlState::Normal);
  b->setTitleColor_forState(colour, platform::ControlState::Normal);
  b->addTarget_forControlEvents([action = std::move(action)](platform::Control&) { action(); },
                                platform::ControlEvent::TouchUpInside);
  return b;
}

}  // namespace

// The constructor is protected, so std::make_shared cannot reach it. init() runs once a shared_ptr
// owns the screen, which makes shared_from_this() usable from there on.
std::shared_ptr<YVFaceCardCapViewController> YVFaceCardCapViewController::create() {
  auto vc = std::shared_ptr<YVFaceCardCapViewController>(new YVFaceCardCapViewController());
  vc->init();
  return vc;
}

// Model and backer are in place before the screen is presented. With a null presenter the screen
// is still built and returned, just not shown.
std::shared_ptr<YVFaceCardCapViewController> YVFaceCardCapViewController::popBy_forUid_isUpdate_withModelBacker(
    const std::shared_ptr<platform::ViewController>& presenter, const std::optional<std::string>& uid, bool isUpdate,
    ModelBacker backer) {
  auto screen = create();
  auto model = YVFaceCardModel::create();
  model->setUid(uid);
  model->setIsUpdate(isUpdate);
  screen->setFcModel(std::move(model));
  screen->setModelBacker(std::move(backer));
  if (presenter) presenter->presentViewController_animated_completion(screen, true);
  return screen;
}

void YVFaceCardCapViewController::setPropertyInit() {
  // The base goes first so that the choices below have the last word.
  FaceDetectViewController::setPropertyInit();
  setYesBackCamera(false);
  setDrawFaceBoxes(true);
  m_isHold = false;
}

std::shared_ptr<platform::CaptureSession> YVFaceCardCapViewController::createAVCaptureSession() {
  auto session = platform::CaptureSession::create();
  session->setSessionPreset(platform::CaptureSessionPreset1280x720);
  return session;
}

// The qualified call is essential: this class overrides startRuningCapture() with an empty body,
// so an unqualified call would leave the camera off.
void YVFaceCardCapViewController::startSession() { CaptureViewController::startRuningCapture(); }

void YVFaceCardCapViewController::stopSession() {
  // Stopping happens on the session queue without waiting, so further frames may arrive for a
  // moment. The closure owns the session and does not depend on the screen still being there.
  if (auto session = captureSession()) sessionQueue()->async([session] { session->stopRunning(); });
}

void YVFaceCardCapViewController::setUpCameraLayer() {
  // An existing preview layer means the pages are already built; a repeated call must not add a
  // second set.
  if (previewLayer()) return;
  FaceDetectViewController::setUpCameraLayer();
  auto root = view();
  const double W = root->frame().width(), H = root->frame().height();
  const platform::Color dark = platform::Color::white(0.2), grey = platform::Color::white(0.4);
  std::weak_ptr<YVFaceCardCapViewController> weak =
      std::static_pointer_cast<YVFaceCardCapViewController>(shared_from_this());
  // Turns a member function into a button action that holds the screen weakly; a tap delivered
  // after the screen is gone does nothing.
  auto act = [weak](void (YVFaceCardCapViewController::*action)()) {
    return [weak, action] {
      if (auto self = weak.lock()) ((*self).*action)();
    };
  };

  // The camera page: the card guide above a band with the cancel button.
  const double guideWidth = 0.9 * W, guideHeight = 0.625 * guideWidth;
  // On a 320 × 568 view the guide is 288 × 180 with its top at 328, so its lower edge meets the
  // band at 508.
  auto guide = platform::ImageView::createWithImage(yvImageNamed("icon_idcard_g"));
  guide->setFrame(platform::Rect::make(0.05 * W, H - 60 - guideHeight, guideWidth, guideHeight));
  root->addSubview(guide);
  auto band = platform::View::create(platform::Rect::make(0, H - 60, W, 60));
  band->setBackgroundColor(platform::Color::black().withAlpha(0.5));
  band->addSubview(button(platform::Rect::make(0, 10, 70, 40), "取消", platform::Color::rgba(0, 0.8, 0),
                          act(&YVFaceCardCapViewController::backBtnClick)));
  root->addSubview(band);

  // The confirmation page, hidden until a photo is held.
  m_resultView = platform::View::create(platform::Rect::make(0, 0, W, H));
  m_resultView->setBackgroundColor(platform::Color::white(1.0 / 3));
  m_resultView->setHidden(true);
  m_submitImageView = platform::ImageView::create(platform::Rect::make(0, 80, W, H - 160));
  m_submitImageView->setContentMode(platform::ContentMode::ScaleAspectFit);
  m_resultView->addSubview(m_submitImageView);
  auto confirmation = label(platform::Rect::make(0, 20, W, 60), "为保证认证质量，请您确认下面所拍图片有较好的清晰度.", 15,
                            platform::Color::whiteColor());
  confirmation->setTextAlignment(platform::TextAlignment::Center);
  confirmation->setNumberOfLines(2);
  m_resultView->addSubview(confirmation);
  m_resultView->addSubview(button(platform::Rect::make(0, H - 60, 70, 40), "重拍", platform::Color::whiteColor(),
                                  act(&YVFaceCardCapViewController::resultBtnCancelClick)));
  m_resultView->addSubview(button(platform::Rect::make(W - 70, H - 60, 70, 40), "确定", platform::Color::whiteColor(),
                                  act(&YVFaceCardCapViewController::resultBtnOKClick)));
  // Order of adding is order of stacking: this page covers the camera page when shown, and the
  // instructions added next cover both.
  root->addSubview(m_resultView);

  // The instructions, over everything, shown first.
  m_noticeView = platform::View::create(platform::Rect::make(0, 0, W, H));
  m_noticeView->setBackgroundColor(platform::Color::whiteColor());
  const platform::Color bandColour = platform::Color::rgba(232 / 255.0, 232 / 255.0, 232 / 255.0);
  auto title = label(platform::Rect::make(0, 22, W, 44), "  请拍摄您的手持身份证照片", 15, dark);
  title->setBackgroundColor(bandColour);
  m_noticeView->addSubview(title);
  // The rest of the page hangs from s. For H = 568 it is 207: the example spans 66 to 273, the
  // second heading ends at 317 and the rules at 405.
  const double s = (H - 132 - 22) / 2;
  auto example = platform::ImageView::createWithImage(yvImageNamed("sc"));
  example->setFrame(platform::Rect::make((W - s) / 2, 66, s, s));
  m_noticeView->addSubview(example);
  auto requirements = label(platform::Rect::make(0, s + 66, W, 44), "  拍摄要求", 15, dark);
  requirements->setBackgroundColor(bandColour);
  m_noticeView->addSubview(requirements);
  auto rules = label(platform::Rect::make(0, s + 110, W, 88),
                     "  1,请勿让证件照遮住面部;\n\n  2,请确保您本人以及身份证上的信息清晰可见.", 14, grey);
  rules->setNumberOfLines(3);
  m_noticeView->addSubview(rules);
  // The side is bounded by half the width less 40 and by the height left above the start button,
  // keeping 30 for the caption. At 320 × 568 that is min(120, 89) = 89, so the captions end at
  // 518, above the button at 524. The floor of 0 avoids negative sizes on short views.
  const double small = std::max(0.0, std::min(W / 2 - 40, H - 44 - (s + 198) - 30));
  const struct {
    const char* image;
    const char* caption;
    double centre;
  } examples[] = {{"sc1", "挡住面部", W / 4}, {"sc2", "证件模糊", 3 * W / 4}};
  for (const auto& e : examples) {
    auto picture = platform::ImageView::createWithImage(yvImageNamed(e.image));
    picture->setFrame(platform::Rect::make(e.centre - small / 2, s + 198, small, small));
    m_noticeView->addSubview(picture);
    auto caption = label(platform::Rect::make(e.centre - W / 4, s + 198 + small, W / 2, 24), e.caption, 14, grey);
    caption->setTextAlignment(platform::TextAlignment::Center);
    m_noticeView->addSubview(caption);
  }
  m_noticeView->addSubview(button(platform::Rect::make(W - 70, H - 44, 70, 44), "开始", platform::Color::rgba(0, 0.48, 1),
                                  act(&YVFaceCardCapViewController::noticeBtnOKClick)));
  root->addSubview(m_noticeView);
}

// --- Frames.

float YVFaceCardCapViewController::scoreOfFrameBitmap(const std::uint8_t* bitmap) const { return GetImageScore(bitmap); }

platform::Data YVFaceCardCapViewController::bitmapFileHeaderData(int width, int height) {
  platform::Data header(54, 0);
  writeHeader(header.data(), width, height);
  return header;
}

// Fills the pixel part and leaves the first 54 bytes to the caller. A frame in another format is
// refused before the buffer is touched.
bool YVFaceCardCapViewController::bitmapData(const platform::PixelBuffer& frame, std::vector<std::uint8_t>& bitmap) {
  if (frame.format() != platform::PixelBuffer::Format::BGRA32) return false;
  const int w = frame.width(), h = frame.height();
  const std::size_t rowBytes = std::size_t(w) * 4, size = 54 + rowBytes * std::size_t(h);
  // Reallocates on a change of frame size only; otherwise the old pixels are simply overwritten.
  if (bitmap.size() != size) bitmap.assign(size, 0);
  const std::uint8_t* source = frame.baseAddress(0);
  for (int y = 0; y < h; ++y) {
    // The frame's last row is the bitmap's first: rows stored from the bottom of the picture up.
    const std::uint8_t* p = source + std::size_t(h - 1 - y) * frame.bytesPerRow(0);
    // Target rows are packed at four bytes a pixel, while the source steps by bytesPerRow, which
    // may include padding. With h = 720, y = 0 reads source row 719.
    std::uint8_t* q = bitmap.data() + 54 + std::size_t(y) * rowBytes;
    for (int x = 0; x < w; ++x, p += 4, q += 4) {
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      // The fourth byte is forced to opaque, whatever the camera left there.
      q[3] = 255;
    }
  }
  return true;
}

bool YVFaceCardCapViewController::bitmapDataWithFileHeader(const platform::PixelBuffer& frame,
                                                           std::vector<std::uint8_t>& bitmap) {
  // Must come before the header: this call gives the buffer the 54 bytes that writeHeader fills.
  if (!bitmapData(frame, bitmap)) return false;
  writeHeader(bitmap.data(), frame.width(), frame.height());
  return true;
}

// Runs on the frame queue, with the cheap tests ahead of the bitmap and the score. A frame failing
// any test is dropped without changing the held state, and the next one starts afresh.
void YVFaceCardCapViewController::faceDetecting_fromImage_didOutputSampleBuffer(
    const std::optional<std::vector<platform::FaceFeature>>& faces, const platform::CIImage::Ptr&,
    const std::shared_ptr<platform::SampleBuffer>& sampleBuffer) {
  if (m_isHold || !faces || faces->size() != 2) return;
  // The faces are not sorted here, so their order counts: 450 × 460 followed by 180 × 200 passes,
  // the same pair reversed does not. The limits are strict; a width of exactly 400 fails.
  const platform::Rect a = (*faces)[0].bounds, b = (*faces)[1].bounds;
  // The person's face first and large, the card's portrait second and smaller.
  if (!(a.width() > b.width() && a.width() > 400 && a.height() > 400 && b.width() > 150 && b.height() > 150)) return;
  char line[160];
  // Very long numbers shorten the log line instead of overrunning the buffer, since snprintf stops
  // at its size.
  std::snprintf(line, sizeof line, "1:%f,%f,%f,%f,2:%f,%f,%f,%f", a.origin.x, a.origin.y, a.width(), a.height(),
                b.origin.x, b.origin.y, b.width(), b.height());
  platform::log::debug(kTag, line);
  if (!sampleBuffer || !sampleBuffer->imageBuffer()) return;
  const auto& frame = *sampleBuffer->imageBuffer();
  if (!bitmapDataWithFileHeader(frame, m_frameBitmap)) return;
  const float score = scoreOfFrameBitmap(m_frameBitmap.data());
  std::snprintf(line, sizeof line, "得分:%f", double(score));
  platform::log::debug(kTag, line);
  // A score of exactly 9 is refused, and so is NaN, because the comparison is negated.
  if (!(score > 9.0f)) return;
  // The frame as the user saw it: the sensor's picture turned a quarter turn.
  auto pixels = platform::Bitmap::copy(frame.width(), frame.height(), frame.bytesPerRow(0), platform::PixelFormat::bgrx(),
                                       frame.baseAddress(0), frame.bytesPerRow(0) * std::size_t(frame.height()));
  // The pixels are copied because the photo outlives this frame. They keep the sensor's layout;
  // the turn is only recorded as an orientation until normalizedImage draws it in.
  auto photo = pixels ? platform::Image::create(pixels, 1, platform::ImageOrientation::Right) : nullptr;
  if (!photo) return;
  onMainSync([this, &photo] {  // synchronous: `this` and `photo` outlive the call
    if (m_submitImageView) m_submitImageView->setImage(normalizedImage(photo));
  });
  // Called after the image is set, so the confirmation page appears with its photo already in
  // place.
  toHold();
}

void YVFaceCardCapViewController::toHold() {
  // Set before the stop request, which completes later: frames still arriving meanwhile are
  // dropped at the top of the frame hook and cannot replace the photo.
  m_isHold = true;
  stopSession();
  onMainSync([this] {  // synchronous: `this` outlives the call
    playSpeech("beep.mp3");
    if (m_resultView) m_resultView->setHidden(false);
  });
}

// --- Actions.

void YVFaceCardCapViewController::noticeBtnOKClick() {
  // Removing the instructions uncovers the camera page, since the confirmation page is still
  // hidden.
  if (m_noticeView) m_noticeView->removeFromSuperview();
  startSession();
  playSpeech("sckeep.mp3");
}

void YVFaceCardCapViewController::resultBtnCancelClick() {
  if (m_confirming) return;  // the photo is being uploaded
  if (m_resultView) m_resultView->setHidden(true);
  if (m_submitImageView) m_submitImageView->setImage(nullptr);
  // Must be cleared for a retake: while it is true the frame hook drops its input, and the
  // restarted camera could never take a photo.
  m_isHold = false;
  startSession();
}

void YVFaceCardCapViewController::resultBtnOKClick() {
  if (m_confirming || m_ended) return;  // one confirmation at a time
  auto held = m_submitImageView ? m_submitImageView->image() : nullptr;
  // Returning before m_confirming is set leaves the buttons working when there is no photo or no
  // model.
  if (!held || !m_fcModel) return;
  // Stays true through the portrait search and both uploads, blocking a second confirmation and a
  // retake. Each way out has to clear it, or the page stays locked.
  m_confirming = true;
  // The model gets the reduced photo, but the portrait is cut from the full one to keep its
  // detail.
  m_fcModel->setImg(scaleImage_scale(held, 0.5));
  std::weak_ptr<YVFaceCardCapViewController> weak =
      std::static_pointer_cast<YVFaceCardCapViewController>(shared_from_this());
  getImageWithFaceForImage2_withSize_shouldFast_completionHandler(held, {200, 200}, true,
                                                                  [weak](const platform::Image::Ptr& crop) {
    auto self = weak.lock();
    // The user may have left during the search; then no upload is started.
    if (!self || self->m_ended) return;
    if (!crop) {
      // Cleared first, because resultBtnCancelClick() returns at once while a confirmation is
      // running.
      self->m_confirming = false;
      self->resultBtnCancelClick();
      self->showShortNotice_afterDelayHide(std::string("图片不合乎要求，请重拍"), 2.0);
      return;
    }
    self->m_fcModel->setImgFace(crop);
    self->m_fcModel->uploadImageWithTag_withModelDelegate(1, self);
  });
}

// Drives the two uploads in sequence: success under tag 1 starts tag 2, success under tag 2 ends
// the screen. Replies with other tags are ignored.
void YVFaceCardCapViewController::loadingBack_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>&,
                                                                    std::int64_t tag, bool isSuccess,
                                                                    const std::optional<std::string>& code) {
  if (tag != 1 && tag != 2) return;
  char line[64];
  std::snprintf(line, sizeof line, "Live-netback:%d,%ld,", isSuccess ? 0 : 1, static_cast<long>(tag));
  // A successful first upload without a code logs "Live-netback:0,1,(null)"; the first number is 0
  // for success and 1 for failure.
  NIMLog::logWithMsg_withTarget(line + code.value_or("(null)"), this);
  if (!isSuccess) {
    // The held photo stays for another "确定", which starts again with the whole photo.
    m_confirming = false;
    showShortNotice_afterDelayHide(std::string("网络错误，请重试"), 2.0);
    return;
  }
  if (tag == 1) {
    // m_confirming is left true here, so the page stays locked between the two uploads.
    m_fcModel->uploadHeadImageWithTag_withModelDelegate(2, std::static_pointer_cast<YVFaceCardCapViewController>(shared_from_this()));
    return;
  }
  m_confirming = false;
  callbackWithModel(m_fcModel);
}

void YVFaceCardCapViewController::backBtnClick() {
  // Covers the portrait search as well as the uploads. The model exists whenever m_confirming is
  // true, as resultBtnOKClick() checked it first.
  if (m_confirming) m_fcModel->cancel();
  m_confirming = false;
  callbackWithModel(nullptr);
}

void YVFaceCardCapViewController::callbackWithModel(const std::shared_ptr<YVFaceCardModel>& model) {
  if (m_ended) return;  // one ending
  // Set before the animation starts, so a second tap or a late reply during the dismissal cannot
  // report again.
  m_ended = true;
  std::weak_ptr<YVFaceCardCapViewController> weak =
      std::static_pointer_cast<YVFaceCardCapViewController>(shared_from_this());
  dismissViewControllerAnimated_completion(true, [weak, model] {
    auto self = weak.lock();
    if (!self) return;
    // Taken out before the call, so the member is already empty if the backer comes back to this
    // screen, and what it captured is released afterwards.
    auto backer = std::move(self->m_modelBacker);
    self->m_modelBacker = nullptr;
    if (backer) backer(model);
  });
}

// --- The portrait crop.

platform::Image::Ptr YVFaceCardCapViewController::normalizedImage(const platform::Image::Ptr& image) {
  // Null stays null and an upright image is returned itself, not a copy. Others are redrawn so
  // that their pixel rows match what is displayed, which cropping by pixel position needs.
  if (!image || image->orientation() == platform::ImageOrientation::Up) return image;
  auto context = platform::ImageContext::begin(image->size(), false, image->scale());
  if (!context) return nullptr;
  context->context().drawImageInRect(*image, platform::Rect::make(0, 0, image->size().width, image->size().height));
  return context->image();
}

// With the user and the card in one photo, the smallest face is taken as the card's portrait: 180
// × 200 (36,000) wins over 450 × 450 (202,500).
std::optional<platform::FaceFeature> YVFaceCardCapViewController::smallFaceFeaturesInFeatherArray(
    const std::vector<platform::FaceFeature>& features) {
  std::optional<platform::FaceFeature> smallest;
  for (const auto& f : features)
    if (!smallest || f.bounds.width() * f.bounds.height() < smallest->bounds.width() * smallest->bounds.height())
      smallest = f;
  return smallest;
}

// Leaves a margin around the face: 160 × 180 asks for a crop of 240 × 360.
platform::Size YVFaceCardCapViewController::bestImgSizeForFaceFrame_imgSize(platform::Rect face, platform::Size) {
  return {face.width() * 1.5, face.height() * 2};
}

platform::Size YVFaceCardCapViewController::acceptableSize_maxSize(platform::Size size, platform::Size maxSize) {
  if (size.width <= maxSize.width && size.height <= maxSize.height) return size;
  // Dividing both sides by the larger ratio keeps the proportions and makes both fit: 900 × 1200
  // within 720 × 1280 gives 1.25 and becomes 720 × 960. Sizes that already fit are not enlarged.
  const double factor = std::max(size.width / maxSize.width, size.height / maxSize.height);
  return {size.width / factor, size.height / factor};
}

platform::Rect YVFaceCardCapViewController::frameForSuggestSize_faceFrame_imageFrame(platform::Size suggested,
                                                                                    platform::Rect face,
                                                                                    platform::Rect image) {
  const platform::Size size = acceptableSize_maxSize(bestImgSizeForFaceFrame_imgSize(face, suggested), image.size);
  const double x = face.origin.x + face.width() / 2 - size.width / 2;
  const double y = face.origin.y + face.height() / 2 - size.height / 2;
  // The crop is centred on the face, and an origin beyond the left or top edge moves to 0 with the
  // size unchanged. A 160 × 180 face at (20, 400) yields x = -20, hence (0, 310, 240, 360).
  return platform::Rect::make(std::max(0.0, x), std::max(0.0, y), size.width, size.height);
}

void YVFaceCardCapViewController::getImageWithFaceForImage2_withSize_shouldFast_completionHandler(
    const platform::Image::Ptr& image, platform::Size size, bool fast, CropHandler completion) {
  std::weak_ptr<YVFaceCardCapViewController> weak =
      std::static_pointer_cast<YVFaceCardCapViewController>(shared_from_this());
  // Detection is slow, so it leaves the main thread. The screen is held weakly and may disappear
  // meanwhile, in which case the completion is not called.
  platform::DispatchQueue::global()->async([weak, image, size, fast, completion = std::move(completion)] {
    // Each outcome goes through here, so the completion runs at most once, on the main thread. The
    // posted closure copies what it needs, since this block's locals are gone by then.
    auto finish = [&](platform::Image::Ptr normalized, platform::Image::Ptr crop) {
      platform::RunLoop::main().async([weak, normalized, crop, completion] {
        auto self = weak.lock();
        if (!self) return;
        if (normalized && self->m_submitImageView) self->m_submitImageView->setImage(normalized);
        completion(crop);
      });
    };
    auto normalized = normalizedImage(image);
    if (!normalized || !image) return finish(nullptr, nullptr);
    auto detector = platform::FaceDetector::create({fast ? platform::DetectorAccuracy::Low : platform::DetectorAccuracy::High});
    auto features = detector->featuresInImage_options(*platform::CIImage::imageWithImage(*image));
    auto face = smallFaceFeaturesInFeatherArray(features);
    // A null crop makes resultBtnOKClick() ask for another photo.
    if (!face) return finish(normalized, nullptr);
    // Detector rectangles count from the bottom; the crop counts from the top.
    const double photoHeight = image->pixelHeight();
    platform::Rect f = face->bounds;
    // In a photo 1280 high, a face 180 high at 300 from the bottom starts at 1280 - 300 - 180 =
    // 800 from the top. Faces are found in image but cut from normalized; the two agree for an
    // upright photo, such as the held one.
    f.origin.y = photoHeight - f.origin.y - f.height();
    const platform::Rect frame = frameForSuggestSize_faceFrame_imageFrame(
        size, f, platform::Rect::make(0, 0, normalized->pixelWidth(), normalized->pixelHeight()));
    // The conversions drop fractions, so the cut lies on whole pixels. A failed cut is reported
    // like a missing face.
    auto cut = normalized->bitmap()->cropped(int(frame.origin.x), int(frame.origin.y), int(frame.width()), int(frame.height()));
    finish(normalized, cut ? platform::Image::create(cut, 1) : nullptr);
  });
}

}  // namespace brivan
