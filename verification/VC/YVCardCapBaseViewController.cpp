/*
 * Turns a stream of camera frames into one confirmed card picture. Each frame passes cheap checks
 * first (hold flag, face placement), then is copied into a reusable bitmap, scored, searched for
 * card corners and rectified; the best-scoring result goes to the confirmation view. Good and bad
 * frame counters decide when to freeze, and the hold flag makes frames that still arrive
 * afterwards drop out. Frame work reaches the views only through a synchronous hop to the main
 * thread. A retake clears the hold, counters, score and picture before the camera restarts, while
 * every ending goes through callbackWithImage.
 */
#include "verification/VC/YVCardCapBaseViewController.h"

#include <cstdio>
#include <cstring>

#include "platform/core/DispatchQueue.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/media/CaptureConnection.h"
#include "platform/media/SampleBuffer.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationController.h"
#include "verification/IDCardDetect/ImageQuality.h"
#include "verification/Models/YVSDKModel.h"

namespace brivan {

namespace {

constexpr const char* kTag = "YVCardCap";

// A console line: the text followed by the value as "%f" writes it.
std::string withNumber(const char* text, double value) {
  char number[64];
  std::snprintf(number, sizeof number, "%f", value);
  return std::string(text) + number;
}

// Writes the low byte first whatever the host's byte order. Going byte by byte also allows
// unaligned targets, such as the header field at offset 2.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
// Little-endian as well: 720 (0x2D0) is stored as D0 02 00 00.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
// Each byte is widened to unsigned 32 bits before its shift; otherwise a top byte of 128 or more
// would be shifted into the sign bit of an int.
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Fills a 54-byte header for uncompressed 32-bit pixels; h must have room for all 54 bytes. Rows
// of four-byte pixels need no padding, so the pixel size is a plain product: 720 × 450 × 4 =
// 1,296,000, and the file size field holds 1,296,054.
void writeBitmapHeader(std::uint8_t* h, int width, int height) {
  const std::uint32_t pixels = std::uint32_t(width) * std::uint32_t(height) * 4;
  std::memset(h, 0, 54);
  h[0] = 'B';
  h[1] = 'M';
  put32(h + 2, pixels + 54);
  put32(h + 10, 54);
  put32(h + 14, 40);
  put32(h + 18, std::uint32_t(width));
  // A positive height declares the rows as stored bottom-up, so whoever fills in the pixels must
  // write the lowest picture row first.
  put32(h + 22, std::uint32_t(height));
  put16(h + 26, 1);
  put16(h + 28, 32);
  put32(h + 34, pixels);
  put32(h + 38, 2835);
  put32(h + 42, 2835);
}

// The picture's size in pixels, as stored (the bitmap is drawn as it is, orientation ignored).
void displayedPixels(const platform::Image& image, int& width, int& height) {
  width = image.pixelWidth();
  height = image.pixelHeight();
}

// The rectified card the engine left in its handle, decoded from exactly the bytes its header
// describes (the engine's buffer holds nothing meaningful beyond them).
platform::Image::Ptr decodeRectified(const std::uint8_t* bitmap) {
  if (!bitmap) return nullptr;
  const std::int32_t width = std::int32_t(get32(bitmap + 18));
  const std::int32_t height = std::int32_t(get32(bitmap + 22));
  const int bits = bitmap[28] | bitmap[29] << 8;
  // The size limits are checked before any arithmetic on them. They reject zero and negative
  // values and cap the length computed below at 4096 × 4096 × 4 bytes plus the header.
  if (width < 1 || width > 4096 || height < 1 || height > 4096 || (bits != 24 && bits != 32)) return nullptr;
  // Rows are padded to a multiple of four bytes. A 24-bit row of 5 pixels has 15 bytes: 15 + 3 =
  // 18, rounded down to 16. A 32-bit row is already a multiple of four and stays as it is.
  const std::size_t stride = (std::size_t(bits) * std::size_t(width) / 8 + 3) & ~std::size_t{3};
  auto decoded = platform::decodeBMP(bitmap, 54 + stride * std::size_t(height));
  return decoded.ok() ? decoded.value() : nullptr;
}

}  // namespace

// The handle belongs to this object and is released only here, so pointers into it, such as the
// rectified bitmap, must not outlive the screen.
YVCardCapBaseViewController::~YVCardCapBaseViewController() {
  if (m_idCardDetectHandler) IDCardDetect_DeleteHandle(m_idCardDetectHandler);
}

// --- Life cycle and set-up.

void YVCardCapBaseViewController::setPropertyInit() {
  FaceDetectViewController::setPropertyInit();
  setYesBackCamera(true);
  setDrawFaceBoxes(true);
  m_idCardDetectHandler = IDCardDetect_CreateHandle(kBandWidth, kBandHeight);
  if (!m_idCardDetectHandler) platform::log::warning(kTag, "the card detection handle could not be made");
  m_delayCount = 0;
  m_badCount = 0;
  m_imageScore = 0;
  m_isHold = false;
}

void YVCardCapBaseViewController::viewWillAppear(bool animated) {
  FaceDetectViewController::viewWillAppear(animated);
  if (auto navigation = navigationController()) navigation->setNavigationBarHidden(true);
}

void YVCardCapBaseViewController::viewDidAppear(bool animated) {
  // An ending asked for during set-up (no camera, no microphone input) closes the screen now that
  // it can be dismissed; the permissions are not asked again for a screen that is going.
  if (runPendingEnding()) {
    YVBaseViewController::viewDidAppear(animated);
    return;
  }
  FaceDetectViewController::viewDidAppear(animated);
}

// Moves the ending out and clears the member before calling it, so an ending that comes back here
// finds nothing to run twice, and one that sets a new pending ending doesn't have it wiped. The
// explicit null is needed because a moved-from std::function has an unspecified value.
bool YVCardCapBaseViewController::runPendingEnding() {
  if (!m_pendingEnding) return false;
  auto ending = std::move(m_pendingEnding);
  m_pendingEnding = nullptr;
  ending();
  return true;
}

std::shared_ptr<platform::CaptureSession> YVCardCapBaseViewController::createAVCaptureSession() {
  auto session = platform::CaptureSession::create();
  // The frame code depends on this preset: a 1280 × 720 frame held upright is 720 wide, the only
  // width frameBitmapFromPixelBuffer accepts.
  session->setSessionPreset(platform::CaptureSessionPreset1280x720);
  return session;
}

// Builds the overlay from the root view's size: shaded strips above and below a clear card window,
// corner marks, then the hidden confirmation page. An existing preview layer means the set-up has
// been done, so a repeated call adds no second set of views. The button handlers hold the screen
// weakly, because the screen owns the views that own them.
void YVCardCapBaseViewController::setUpCameraLayer() {
  if (previewLayer()) return;
  FaceDetectViewController::setUpCameraLayer();
  auto root = view();
  const double W = root->frame().width(), H = root->frame().height();
  // For a view 320 wide and 568 high, b = 20 + 300 × 10 / 16 = 207.5 and t = (568 − 207.5) / 2 =
  // 180.25, so the window is centred vertically.
  const double b = W / 16 + (W - W / 16) * 10 / 16;  // the card window's height
  const double t = (H - b) / 2;
  const double d = 0.04 * W;
  const platform::Color shade = platform::Color::black().withAlpha(0.5);

  auto top = platform::View::create(platform::Rect::make(0, 0, W, t));
  top->setBackgroundColor(shade);
  root->addSubview(top);
  auto notice = platform::Label::create(platform::Rect::make(10, t - 40, W - 20, 40));
  notice->setBackgroundColor(platform::Color::clear());
  notice->setText(m_noticIDRtr);
  notice->setTextColor(platform::Color::whiteColor());
  notice->setFont(platform::Font::systemFont(18));
  notice->setTextAlignment(platform::TextAlignment::Center);
  notice->setNumberOfLines(0);
  top->addSubview(notice);

  const double bottomHeight = H - b - t;
  auto bottom = platform::View::create(platform::Rect::make(0, t + b, W, bottomHeight));
  bottom->setBackgroundColor(shade);
  root->addSubview(bottom);

  std::weak_ptr<YVCardCapBaseViewController> weak =
      std::static_pointer_cast<YVCardCapBaseViewController>(shared_from_this());
  m_btnCaptureImage = platform::Button::create(platform::Rect::make((W - 800) / 2, (bottomHeight - 80) / 2, 80, 80));
  m_btnCaptureImage->setTitle_forState(std::string("请抓拍"), platform::ControlState::Normal);
  m_btnCaptureImage->setBackgroundImage_forState(yvImageNamed("shutterCamera128"), platform::ControlState::Normal);
  m_btnCaptureImage->addTarget_forControlEvents(
      [weak](platform::Control&) {
        if (auto self = weak.lock()) self->camBtnClickAVC();
      },
      platform::ControlEvent::TouchUpInside);
  m_btnCaptureImage->setHidden(true);
  bottom->addSubview(m_btnCaptureImage);

  auto cancel = platform::Button::create(platform::Rect::make(0, bottomHeight - 40, 70, 40));
  cancel->setTitle_forState(std::string("取消"), platform::ControlState::Normal);
  cancel->setTitleColor_forState(platform::Color::whiteColor(), platform::ControlState::Normal);
  cancel->addTarget_forControlEvents(
      [weak](platform::Control&) {
        if (auto self = weak.lock()) self->backBtnClick();
      },
      platform::ControlEvent::TouchUpInside);
  bottom->addSubview(cancel);

  const double y0 = t + d, y1 = t + b - d;
  // Two bars for each of the four corners, 20 long and 4 thick, inset by d from the window's
  // edges.
  const platform::Rect marks[] = {
      platform::Rect::make(d, y0, 4, 20),           platform::Rect::make(d, y0, 20, 4),
      platform::Rect::make(W - d - 20, y0, 20, 4),  platform::Rect::make(W - d - 4, y0, 4, 20),
      platform::Rect::make(W - d - 4, y1 - 20, 4, 20), platform::Rect::make(W - d - 20, y1 - 4, 20, 4),
      platform::Rect::make(d, y1 - 4, 20, 4),       platform::Rect::make(d, y1 - 20, 4, 20),
  };
  for (const auto& frame : marks) {
    auto mark = platform::View::create(frame);
    mark->setBackgroundColor(platform::Color::rgba(0, 1, 0));
    root->addSubview(mark);
  }

  // Added after the shades and marks so that it covers them when shown. It stays hidden until
  // toHold reveals it, and resultBtnCancelClick hides it again.
  m_resultView = platform::View::create(platform::Rect::make(0, 40, W, H - 80));
  m_resultView->setBackgroundColor(platform::Color::white(1.0 / 3));
  m_resultView->setHidden(true);
  root->addSubview(m_resultView);
  const double r = (m_resultView->frame().height() - b) / 2;
  auto confirmation = platform::Label::create(platform::Rect::make(0, r - 60, W, 60));
  confirmation->setBackgroundColor(platform::Color::clear());
  confirmation->setText(confirmationText());
  confirmation->setTextColor(platform::Color::whiteColor());
  confirmation->setFont(platform::Font::systemFont(15));
  confirmation->setTextAlignment(platform::TextAlignment::Center);
  confirmation->setNumberOfLines(2);
  m_resultView->addSubview(confirmation);
  m_submitImageView = platform::ImageView::create(platform::Rect::make(0, r, W, b));
  m_resultView->addSubview(m_submitImageView);
  auto retake = platform::Button::create(platform::Rect::make(0, r + b + 20, 70, 40));
  retake->setTitle_forState(std::string("重拍"), platform::ControlState::Normal);
  retake->setTitleColor_forState(platform::Color::whiteColor(), platform::ControlState::Normal);
  retake->addTarget_forControlEvents(
      [weak](platform::Control&) {
        if (auto self = weak.lock()) self->resultBtnCancelClick();
      },
      platform::ControlEvent::TouchUpInside);
  m_resultView->addSubview(retake);
  auto confirm = platform::Button::create(platform::Rect::make(W - 70, r + b + 20, 70, 40));
  confirm->setTitle_forState(std::string("确定"), platform::ControlState::Normal);
  confirm->setTitleColor_forState(platform::Color::whiteColor(), platform::ControlState::Normal);
  confirm->addTarget_forControlEvents(
      [weak](platform::Control&) {
        if (auto self = weak.lock()) self->resultBtnOKClick();
      },
      platform::ControlEvent::TouchUpInside);
  m_resultView->addSubview(confirm);

  autoFocus();
}

// --- Frames.

void YVCardCapBaseViewController::onMainSync(const std::function<void()>& work) {
  if (platform::RunLoop::isMainThread())
    work();
  else
    platform::DispatchQueue::main()->sync(work);
}

// Clears only the two counters. The best score and its picture survive, and only a retake drops
// them.
void YVCardCapBaseViewController::resetCounters() {
  m_delayCount = 0;
  m_badCount = 0;
}

// fetch_add returns the count before the increment, so the first ten calls see 0 to 9 and return,
// and the eleventh sees 10 and acts. Good frames zero this count, but bad ones leave the good
// count alone until that eleventh. Only a poor quality score asks for a refocus.
void YVCardCapBaseViewController::countBadFrame(bool refocus) {
  const std::int64_t before = m_badCount.fetch_add(1);
  if (before < 10) return;
  // The eleventh bad frame in a row: show the best picture if this attempt had one, else start over.
  if (refocus) autoFocus();
  if (m_delayCount >= 1) toHold();
  resetCounters();
}

float YVCardCapBaseViewController::scoreOfFrameBitmap(const std::uint8_t* bitmap) const { return GetImageScore(bitmap); }

void YVCardCapBaseViewController::faceDetecting_fromImage_didOutputSampleBuffer(
    const std::optional<std::vector<platform::FaceFeature>>& faces, const platform::CIImage::Ptr&,
    const std::shared_ptr<platform::SampleBuffer>& sampleBuffer) {
  // The session is stopped asynchronously, so frames can still arrive after the freeze; this keeps
  // them from changing the picture being confirmed.
  if (m_isHold) return;
  const std::size_t faceCount = faces ? faces->size() : 0;
  if (!useFaceDetect()) {
    // The back of the card has no portrait: a face in view is not the card.
    if (faceCount > 0) {
      platform::log::debug(kTag, "有头像:" + std::to_string(faceCount));
      resetCounters();
      return;
    }
  } else {
    // The front: exactly one portrait, inside the band on the card's portrait half (detector
    // coordinates of the 1280 × 720 sensor frame).
    bool placed = false;
    if (faceCount == 1) {
      const platform::Rect& f = faces->front().bounds;
      const double x = f.origin.x, y = f.origin.y, w = f.size.width, h = f.size.height;
      // In these coordinates 415 to 865 is the card band along the frame's long side (415 + 450),
      // and 360 is half of its 720 short side.
      placed = x > 415 && y > 360 && x + h < 865 && w > 100 && h > 100 && y + w < 720;
    }
    if (!placed) {
      // A missing or misplaced portrait restarts the counting and is not counted as a bad frame,
      // so it can't lead to a freeze.
      resetCounters();
      return;
    }
  }

  // An unusable frame leaves both counters untouched, and the warning is logged once per screen so
  // it doesn't repeat at frame rate.
  if (!sampleBuffer || !sampleBuffer->imageBuffer() ||
      !frameBitmapFromPixelBuffer(*sampleBuffer->imageBuffer(), m_frameBitmap)) {
    if (!m_loggedOddFrame) {
      m_loggedOddFrame = true;
      platform::log::warning(kTag, "a camera frame that is not a 32-bit 1280 × 720 frame was skipped");
    }
    return;
  }
  const std::uint8_t* bitmap = m_frameBitmap.data();

  const float score = scoreOfFrameBitmap(bitmap);
  // Written as a negated comparison so that a NaN score is rejected too.
  if (!(score > YVSDKModel::getIdcard_qualityV2_min())) {
    platform::log::debug(kTag, withNumber("图片质量太差:", score));
    countBadFrame(true);
    return;
  }
  float corners[8] = {0};
  int rc = IDCardDetect_DetectPoints(m_idCardDetectHandler, bitmap, corners, 10.0f, 0.1f);
  if (rc < 1) {
    platform::log::debug(kTag, "图片检测不到边缘:" + std::to_string(rc));
    countBadFrame(false);
    return;
  }
  unsigned char* rectified = nullptr;
  // Uses the corners found by the detection just before, with the same handle and bitmap. The
  // result pointer is not freed here, as its memory belongs to the handle.
  rc = IDCardDetect_RotateImage(m_idCardDetectHandler, bitmap, &rectified, corners);
  if (rc != 1 || !rectified) {
    platform::log::debug(kTag, "图片旋转失败:" + std::to_string(rc));
    countBadFrame(false);
    return;
  }

  // Only a frame that beats the best score so far is decoded and shown, which saves that work for
  // the rest. Score and picture change together, and only after decoding succeeds, so a failed
  // decode keeps the earlier best.
  if (score > m_imageScore) {
    platform::Image::Ptr picture = pictureOfRectifiedBitmap(rectified);
    if (!picture) {
      // The warp succeeded, but nothing that can be shown is no picture at all.
      platform::log::debug(kTag, "矫正后的图片无法解码");
      countBadFrame(false);
      return;
    }
    m_imageScore = score;
    onMainSync([this, &picture] {  // synchronous: `this` and `picture` outlive the call
      if (m_submitImageView) m_submitImageView->setImage(picture);
    });
  }
  // Good frames need not be consecutive: fewer than eleven bad ones in between leave this count
  // standing. With good, bad, good it reaches 2.
  const std::int64_t good = ++m_delayCount;
  m_badCount = 0;
  char line[96];
  std::snprintf(line, sizeof line, "检测得分%f,次数:%lld", double(score), static_cast<long long>(good));
  platform::log::debug(kTag, line);
  if (good == 5) {
    platform::log::debug(kTag, withNumber("输出得分", double(m_imageScore.load())));
    toHold();
  }
}

platform::Image::Ptr YVCardCapBaseViewController::pictureOfRectifiedBitmap(const std::uint8_t* bitmap) const {
  return decodeRectified(bitmap);
}

bool YVCardCapBaseViewController::frameBitmapFromPixelBuffer(const platform::PixelBuffer& frame,
                                                            std::vector<std::uint8_t>& bitmap) {
  if (frame.format() != platform::PixelBuffer::Format::BGRA32) return false;
  // Held upright, the landscape frame turned a quarter turn clockwise is the picture: upright
  // (u, v) is frame column v of row (frame height − 1 − u).
  const int uprightWidth = frame.height(), uprightHeight = frame.width();
  const int bandHeight = int(double(uprightWidth) * 150 / 240);
  // For a 1280 × 720 sensor frame, uprightWidth is 720, uprightHeight is 1280 and the band is 720
  // × 150 / 240 = 450 high, which passes; top then becomes (1280 − 450) / 2 = 415.
  if (uprightWidth != kBandWidth || bandHeight != kBandHeight || uprightHeight < kBandHeight) return false;
  const int top = int((uprightHeight - bandHeight) / 2.0);
  // Allocates only when the size differs, so a buffer passed in again for the next frame is
  // refilled in place.
  if (bitmap.size() != kFrameBitmapSize) bitmap.assign(kFrameBitmapSize, 0);
  writeBitmapHeader(bitmap.data(), kBandWidth, kBandHeight);
  const std::uint8_t* source = frame.baseAddress(0);
  const std::size_t stride = frame.bytesPerRow(0);
  std::uint8_t* out = bitmap.data() + 54;
  // Stored rows run from the band's bottom up; each is one frame column read from the last row up.
  for (int s = 0; s < kBandHeight; ++s) {
    // The first stored row (s = 0) is frame column 415 + 449 = 864, the band's bottom; the last (s
    // = 449) is column 415, its top.
    const int column = top + (kBandHeight - 1 - s);
    const std::uint8_t* p = source + std::size_t(frame.height() - 1) * stride + std::size_t(column) * 4;
    std::uint8_t* q = out + std::size_t(s) * kBandWidth * 4;
    // Moving right by one output pixel means going up one frame row, so the source pointer steps
    // back by a whole stride, starting from the last row.
    for (int u = 0; u < kBandWidth; ++u, p -= stride, q += 4) {
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      q[3] = 255;  // the camera's alpha byte is not alpha
    }
  }
  return true;
}

platform::Image::Ptr YVCardCapBaseViewController::getIDCardFromImage(const platform::Image::Ptr& image) const {
  if (!image) return nullptr;
  const int w = image->pixelWidth(), h = image->pixelHeight();
  // The same 240 : 150 proportion as the live frame band, so a still photo is cut like the
  // analysed frames. A picture 1080 × 1920 gives a band 675 high, starting at row 622.
  const int bandHeight = int(double(w) * 150 / 240);
  auto band = image->bitmap()->cropped(0, int((h - double(w) * 150 / 240) / 2), w, bandHeight);
  return band ? platform::Image::create(band, 1, image->orientation()) : nullptr;
}

platform::Data YVCardCapBaseViewController::bitmapFileHeaderData(const platform::Image& image) {
  int width = 0, height = 0;
  displayedPixels(image, width, height);
  platform::Data header(54, 0);
  writeBitmapHeader(header.data(), width, height);
  return header;
}

platform::Data YVCardCapBaseViewController::bitmapData(const platform::Image& image) {
  int width = 0, height = 0;
  displayedPixels(image, width, height);
  auto context = platform::BitmapContext::create(width, height, std::size_t(width) * 4,
                                                 platform::PixelFormat::bgraPremultiplied());
  if (!context) return {};
  // Flipped, so that the rows are stored from the bottom of the picture up.
  context->translateCTM(0, height);
  context->scaleCTM(1, -1);
  context->drawBitmap(platform::Rect::make(0, 0, width, height), *image.bitmap());
  const std::uint8_t* pixels = context->data();
  return platform::Data(pixels, pixels + std::size_t(width) * height * 4);
}

platform::Data YVCardCapBaseViewController::bitmapDataWithFileHeader(const platform::Image& image) {
  platform::Data all = bitmapFileHeaderData(image);
  platform::Data pixels = bitmapData(image);
  all.insert(all.end(), pixels.begin(), pixels.end());
  return all;
}

void YVCardCapBaseViewController::stopCaptureSession() {
  // The closure holds the session itself and not the screen, so the stop still completes if the
  // screen goes away first.
  if (auto session = captureSession()) sessionQueue()->async([session] { session->stopRunning(); });
}

// The hold flag is raised before anything else, so later frames are ignored while the stop is
// still queued and the page is being shown.
void YVCardCapBaseViewController::toHold() {
  m_isHold = true;
  stopCaptureSession();
  onMainSync([this] {  // synchronous: `this` outlives the call
    playSpeech("beep.mp3");
    if (m_resultView) m_resultView->setHidden(false);
  });
}

// --- Actions.

void YVCardCapBaseViewController::resultBtnOKClick() {
  // Hands over the picture on the confirmation page; without an image view the screen ends with
  // none, as it does for the cancel button.
  callbackWithImage(m_submitImageView ? m_submitImageView->image() : nullptr);
}

void YVCardCapBaseViewController::resultBtnCancelClick() {
  if (m_resultView) m_resultView->setHidden(true);
  if (m_submitImageView) m_submitImageView->setImage(nullptr);
  m_isHold = false;
  resetCounters();
  // With the old score left in place, a retake would show a new picture only if it beat the
  // discarded one. The state is cleared before the camera restarts, so the first new frame already
  // meets it.
  m_imageScore = 0;
  startRuningCapture();
}

void YVCardCapBaseViewController::backBtnClick() { callbackWithImage(nullptr); }

void YVCardCapBaseViewController::camBtnClickAVC() { shutterCamera(); }

// Takes a still photo and ends the screen with its card band, bypassing both the frame analysis
// and the confirmation page. A failed capture or decode returns quietly and leaves the screen
// open.
void YVCardCapBaseViewController::shutterCamera() {
  auto output = stillImageOutput();
  auto connection = output ? output->connectionWithMediaType(platform::MediaType::Video) : nullptr;
  if (!connection) {
    platform::log::debug(kTag, "take photo failed!");
    return;
  }
  std::weak_ptr<YVCardCapBaseViewController> weak =
      std::static_pointer_cast<YVCardCapBaseViewController>(shared_from_this());
  output->captureStillImageAsynchronouslyFromConnection_completionHandler(
      connection, [weak](std::shared_ptr<platform::SampleBuffer> photo, std::optional<platform::Error>) {
        if (!photo) return;
        // Decoding and the ending move to the main thread, and the screen is looked up only there,
        // so a photo that arrives after the screen is gone is dropped.
        platform::RunLoop::main().async([weak, photo] {
          auto self = weak.lock();
          if (!self) return;
          auto jpeg = platform::StillImageOutput::jpegStillImageNSDataRepresentation(*photo);
          if (!jpeg.ok()) return;
          auto decoded = platform::decodeJPEG(jpeg.value());
          if (!decoded.ok()) return;
          // The band is cut from the picture as it is seen, so it is turned upright first.
          self->callbackWithImage(self->getIDCardFromImage(self->fixOrientation(decoded.value())));
        });
      });
}

}  // namespace brivan
