#include "verification/VC/YVResultViewController.h"

#include "platform/core/DispatchQueue.h"
#include "platform/core/RunLoop.h"
#include "platform/device/Device.h"
#include "platform/foundation/Log.h"
#include "platform/media/AudioSession.h"
#include "platform/media/CaptureDevice.h"
#include "platform/ui/GestureRecognizer.h"
#include "verification/Tools/NIMImageBrowser.h"
#include "verification/Tools/NIMLog.h"
#include "verification/Tools/YVCapturePermissions.h"
#include "verification/Tools/YVImageFetch.h"
#include "verification/VC/YVCaptureLauncher.h"
#include "verification/VC/YVIdCardCapViewController.h"
#include "verification/VC/YVLiveCapViewController.h"

namespace brivan {

using platform::Color;
using platform::Font;
using platform::Rect;

namespace {

constexpr const char* kTag = "YVResultViewController";
constexpr std::int64_t kMaxPollRounds = 6;
// The polling period; a failed read is tried again at the same pace.
constexpr double kReadPeriod = 5.0;

// Takes channels in the range 0 to 255. Dividing by 255.0 keeps the division in floating point:
// 240 becomes about 0.94, where an integer division would give 0.
Color rgb(int r, int g, int b) { return Color::rgba(r / 255.0, g / 255.0, b / 255.0); }
const Color kOrange = Color::rgba(1.0, 0.5, 0.0);

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 text stay intact. It is used for
// identity numbers, whose last character may be typed as "x" but is written "X".
std::string upperCased(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Yields nullopt for a missing list, a value that is not an array, an index past the end or an
// entry that is not a string. The order of the tests matters: the element is only looked at once
// the size is known to cover it.
std::optional<std::string> urlAt(const std::optional<Json>& list, size_t index) {
  if (!list || !list->is_array() || list->size() <= index || !(*list)[index].is_string()) return std::nullopt;
  return (*list)[index].get<std::string>();
}

// "姓名:" in orange, then the value.
void setLine(platform::Label& label, const char* caption, const std::optional<std::string>& value) {
  // A missing value leaves the caption standing alone, so the line does not keep the text of an
  // earlier record.
  label.setRuns({{caption, kOrange, Font::systemFont(15)}, {value.value_or(""), std::nullopt, Font::systemFont(15)}});
}

}  // namespace

// init runs only after a shared_ptr owns the object, because weakSelf depends on shared_from_this,
// which does not work inside the constructor.
std::shared_ptr<YVResultViewController> YVResultViewController::create() {
  auto vc = std::shared_ptr<YVResultViewController>(new YVResultViewController());
  vc->init();
  return vc;
}

YVResultViewController::~YVResultViewController() {
  m_isFinish = true;
  // Queued picture downloads test for cancellation before they start. One already running holds
  // only weak references, so it finds the screen gone and drops its result.
  getNSOperationQueue()->cancelAllOperations();
  NIMLog::flushWithTarget(className());
}

// The cast is needed because shared_from_this returns a pointer to a base type. Handlers stored in
// the screen's own views capture this weak pointer; a strong one would form a cycle and keep the
// screen alive for ever.
std::weak_ptr<YVResultViewController> YVResultViewController::weakSelf() {
  return std::static_pointer_cast<YVResultViewController>(shared_from_this());
}

// All fields are set before presenting, since createMyView reads m_isNewBind to decide on the done
// button and setFieldValue reads m_yesName to hide the edit button. Without a presenter the screen
// is still returned, but it is not shown and nothing is reported by this method.
std::shared_ptr<YVResultViewController> YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail(
    const std::optional<std::string>& uid, bool yesName, bool isBind, YVCallBack callback,
    std::shared_ptr<YVMemberDetail> memberDetail) {
  auto vc = create();
  vc->m_memDetailModel = YVMemberDetailModel::create();
  vc->m_memDetailModel->setUid(uid);
  vc->m_memDetailModel->setMemberDetail(std::move(memberDetail));
  vc->m_yvCallBack = std::move(callback);
  vc->m_isNewBind = isBind;
  vc->m_yesName = yesName;
  auto presenter = appHeadViewController();
  if (presenter) presenter->presentViewController_animated_completion(vc, true);
  return vc;
}

void YVResultViewController::createMyView() {
  const double W = platform::device::mainScreenBounds().width;
  view()->setBackgroundColor(rgb(240, 240, 240));
  m_hud = platform::ProgressHUD::createWithView(view());
  m_hud->label()->setText(std::string());
  view()->addSubview(m_hud);
  auto bar = platform::View::create(Rect::make(0, 0, W, 64));
  bar->setBackgroundColor(Color::whiteColor());
  bar->setTag(kBarTag);
  auto title = platform::Label::create(Rect::make(60, 20, W - 120, 44));
  title->setText(std::string("个人认证中心"));
  title->setTextAlignment(platform::TextAlignment::Center);
  bar->addSubview(title);
  auto weak = weakSelf();
  auto back = platform::Button::create(Rect::make(10, 30, 25, 25));
  back->setImage_forState(yvImageNamed("yv_back_blue"), platform::ControlState::Normal);
  back->addTarget_forControlEvents([weak](platform::Control&) {
    if (auto self = weak.lock()) self->returnAction();
  }, platform::ControlEvent::TouchUpInside);
  bar->addSubview(back);
  if (m_isNewBind) {
    m_doneButton = platform::Button::create(Rect::make(W - 60, 27, 50, 30));
    m_doneButton->setTitle_forState(std::string("完成"), platform::ControlState::Normal);
    m_doneButton->setTitleColor_forState(rgb(30, 130, 250), platform::ControlState::Normal);
    m_doneButton->addTarget_forControlEvents([weak](platform::Control&) {
      if (auto self = weak.lock()) self->returnAction();
    }, platform::ControlEvent::TouchUpInside);
    bar->addSubview(m_doneButton);
  }
  view()->addSubview(bar);
}

void YVResultViewController::doOnceAfterViewDidAppear() {
  {
    std::lock_guard lock(m_imgCache->lock);
    m_imgCache->images.clear();
  }
  auto weak = weakSelf();
  if (!yvRequestCapturePermissions([weak](std::int32_t code, const std::string& message) {
        if (auto self = weak.lock()) self->finishWithCode(code, message);
      }))
    return;
  m_timerCount = 0;
  refresh(false);
}

void YVResultViewController::finishWithCode(std::int32_t code, const std::string& message) {
  if (m_isFinish) return;
  m_isFinish = true;
  deleteTimer();
  m_rereadTimer.reset();
  if (m_memDetailModel) m_memDetailModel->cancel();
  auto callback = std::move(m_yvCallBack);
  m_yvCallBack = nullptr;
  dismissWithPresentedAnimated_completion(true, [callback, code, message] {
    if (callback) callback(code, message);
  });
}

void YVResultViewController::refresh(bool silent) {
  if (m_isFinish || !m_memDetailModel) return;
  // This read takes the place of one still waiting to be tried again.
  m_rereadTimer.reset();
  m_memDetailModel->getMemberDetailWithTag_withModelDelegate(silent ? 0 : 1,
                                                            std::static_pointer_cast<YVModelDelegate>(weakSelf().lock()));
}

void YVResultViewController::loadingBegin_forTag(const std::shared_ptr<YVNetModel>&, std::int64_t tag) {
  if (tag == 0 || !m_hud) return;
  raiseBusyIndicator();
  m_hud->showAnimated(true);
}

void YVResultViewController::raiseBusyIndicator() {
  if (!m_hud) return;
  // Over everything but the bar: leaving works during every request.
  view()->bringSubviewToFront(m_hud);
  for (auto v : std::vector<std::shared_ptr<platform::View>>(view()->subviews()))
    if (v->tag() == kBarTag) view()->bringSubviewToFront(v);
}

void YVResultViewController::loadingBack_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>&, std::int64_t tag,
                                                               bool isSuccess, const std::optional<std::string>& code) {
  if (tag != 0 && m_hud) m_hud->hideAnimated(true);
  NIMLog::logWithMsg_withTarget("Result-netback:" + std::to_string(isSuccess ? 0 : 1) + "," + std::to_string(tag) +
                                    "," + code.value_or("(null)"),
                                this);
  if (m_isFinish) return;
  switch (tag) {
    case 0:
    case 1:
      if (isSuccess)
        setFieldValue(m_memDetailModel->memberDetail());
      else
        rereadLater(tag == 0);
      break;
    case 2:
    case 3:
      if (isSuccess) {
        if (auto d = m_memDetailModel->memberDetail()) {
          if (tag == 2) d->checkStatus_idcardFront = 0;
          else d->checkStatus_idcardBack = 0;
        }
        certifyBtnClick();
      }
      break;
    case 4: refresh(true); break;
    default: break;
  }
}

void YVResultViewController::createMyView2() {
  const auto screen = platform::device::mainScreenBounds();
  const double W = screen.width;
  auto weak = weakSelf();
  double y = 64;
  m_infoView = platform::View::create(Rect::make(0, y, W, 110));
  m_infoView->setBackgroundColor(Color::whiteColor());
  m_faceImage = platform::ImageView::create(Rect::make(15, 10, 68, 90));
  m_faceImage->setContentMode(platform::ContentMode::ScaleAspectFit);
  m_infoView->addSubview(m_faceImage);
  m_nameLabel = platform::Label::create(Rect::make(95, 12, W - 140, 28));
  m_numberLabel = platform::Label::create(Rect::make(95, 42, W - 110, 28));
  m_mobileLabel = platform::Label::create(Rect::make(95, 72, W - 110, 28));
  for (auto& l : {m_nameLabel, m_numberLabel, m_mobileLabel}) m_infoView->addSubview(l);
  m_editButton = platform::Button::create(Rect::make(W - 40, 12, 28, 28));
  m_editButton->setImage_forState(yvImageNamed("gwlz"), platform::ControlState::Normal);
  m_editButton->addTarget_forControlEvents([weak](platform::Control&) {
    if (auto self = weak.lock()) self->beginANimation();
  }, platform::ControlEvent::TouchUpInside);
  m_infoView->addSubview(m_editButton);
  view()->addSubview(m_infoView);
  y += 110;

  auto caption = platform::Label::create(Rect::make(15, y, W - 30, 36));
  caption->setText(std::string("资料信息"));
  caption->setFont(Font::systemFont(15));
  view()->addSubview(caption);
  y += 36;

  auto marker = [&](const std::shared_ptr<platform::View>& parent, Rect frame, int part) {
    m_markers[part] = platform::ImageView::create(frame);
    m_markers[part]->setHidden(true);
    m_indicators[part] = platform::ActivityIndicatorView::create(platform::ActivityIndicatorViewStyle::Gray);
    m_indicators[part]->setFrame(Rect::make(0, 0, frame.size.width, frame.size.height));
    m_markers[part]->addSubview(m_indicators[part]);
    parent->addSubview(m_markers[part]);
  };
  auto tapToMagnify = [weak](const std::shared_ptr<platform::ImageView>& image) {
    std::weak_ptr<platform::ImageView> weakImage = image;
    image->setUserInteractionEnabled(true);
    image->addGestureRecognizer(platform::TapGestureRecognizer::create([weak, weakImage](platform::GestureRecognizer&) {
      auto self = weak.lock();
      auto view = weakImage.lock();
      if (self && view) self->magnifyImage(view);
    }));
  };
  const double cardW = (W - 45) / 2, cardH = cardW * 0.63;
  m_idCardView = platform::View::create(Rect::make(0, y, W, cardH + 45));
  m_idCardView->setBackgroundColor(Color::whiteColor());
  m_frontImage = platform::ImageView::create(Rect::make(15, 10, cardW, cardH));
  m_backImage = platform::ImageView::create(Rect::make(30 + cardW, 10, cardW, cardH));
  for (auto& i : {m_frontImage, m_backImage}) {
    i->setContentMode(platform::ContentMode::ScaleAspectFit);
    m_idCardView->addSubview(i);
    tapToMagnify(i);
  }
  auto frontCaption = platform::Label::create(Rect::make(15, cardH + 12, cardW, 26));
  frontCaption->setText(std::string("身份证正面"));
  auto backCaption = platform::Label::create(Rect::make(30 + cardW, cardH + 12, cardW, 26));
  backCaption->setText(std::string("身份证反面"));
  for (auto& l : {frontCaption, backCaption}) {
    l->setFont(Font::systemFont(14));
    l->setTextAlignment(platform::TextAlignment::Center);
    m_idCardView->addSubview(l);
  }
  marker(m_idCardView, Rect::make(15 + cardW - 24, 14, 20, 20), 0);
  marker(m_idCardView, Rect::make(30 + 2 * cardW - 24, 14, 20, 20), 1);
  view()->addSubview(m_idCardView);
  y += cardH + 55;

  m_videoCertifyView = platform::View::create(Rect::make(0, y, W, cardH + 45));
  m_videoCertifyView->setBackgroundColor(Color::whiteColor());
  m_posterImage = platform::ImageView::create(Rect::make(15, 10, cardW, cardH));
  m_posterImage->setContentMode(platform::ContentMode::ScaleAspectFit);
  m_videoCertifyView->addSubview(m_posterImage);
  auto play = platform::Button::create(Rect::make(15 + cardW / 2 - 20, 10 + cardH / 2 - 20, 40, 40));
  play->setImage_forState(yvImageNamed("icon_play"), platform::ControlState::Normal);
  play->setTag(201);
  play->addTarget_forControlEvents([weak](platform::Control&) {
    if (auto self = weak.lock()) self->playVideo();
  }, platform::ControlEvent::TouchUpInside);
  m_videoCertifyView->addSubview(play);
  auto videoCaption = platform::Label::create(Rect::make(15, cardH + 12, cardW, 26));
  videoCaption->setText(std::string("视频认证"));
  videoCaption->setFont(Font::systemFont(14));
  videoCaption->setTextAlignment(platform::TextAlignment::Center);
  m_videoCertifyView->addSubview(videoCaption);
  marker(m_videoCertifyView, Rect::make(15 + cardW - 24, 14, 20, 20), 2);
  view()->addSubview(m_videoCertifyView);
  y += cardH + 55;

  m_msgLable = platform::Label::create(Rect::make(15, y, W - 30, 40));
  m_msgLable->setFont(Font::systemFont(15));
  m_msgLable->setTextAlignment(platform::TextAlignment::Center);
  m_msgLable->setNumberOfLines(0);
  view()->addSubview(m_msgLable);
  m_certifyBtn = platform::Button::create(Rect::make(W * 0.05, y, W * 0.9, 40));
  m_certifyBtn->setBackgroundColor(rgb(30, 130, 250));
  m_certifyBtn->setTitle_forState(std::string("重新提交资料"), platform::ControlState::Normal);
  m_certifyBtn->setTitleColor_forState(Color::whiteColor(), platform::ControlState::Normal);
  m_certifyBtn->setHidden(true);
  m_certifyBtn->addTarget_forControlEvents([weak](platform::Control&) {
    if (auto self = weak.lock()) self->certifyBtnClick();
  }, platform::ControlEvent::TouchUpInside);
  view()->addSubview(m_certifyBtn);
  raiseBusyIndicator();
}

// State 0 is a check still running (spinner), 1 is passed (no marker) and 2 is rejected (warning
// picture). Other values leave the marker as it was. Before createMyView2 has run there is no
// marker and the call does nothing.
void YVResultViewController::setMarker(int part, int state) {
  auto& marker = m_markers[part];
  auto& indicator = m_indicators[part];
  if (!marker) return;
  switch (state) {
    case 0:
      marker->setHidden(false);
      marker->setImage(yvImageNamed("yv_status"));
      indicator->startAnimating();
      break;
    case 1: marker->setHidden(true); break;
    case 2:
      marker->setHidden(false);
      marker->setImage(yvImageNamed("yv_status_warn"));
      indicator->stopAnimating();
      break;
    default: break;
  }
}

// Draws a record and decides whether to ask again. It is the place where the next poll is armed,
// so a record that never reaches it also ends the polling.
void YVResultViewController::setFieldValue(const std::shared_ptr<YVMemberDetail>& detail) {
  if (!detail || m_isFinish) return;
  if (!m_infoView) createMyView2();
  auto member = detail->memberModel;
  setLine(*m_nameLabel, "姓名:", member ? member->memberName : std::nullopt);
  setLine(*m_numberLabel, "号码:", member ? member->idcard : std::nullopt);
  setLine(*m_mobileLabel, "手机:", member ? member->mobileNo : std::nullopt);
  m_editButton->setHidden(m_yesName || !detail->canEditNameAndIdcard());

  // These are copies: rewriting a pending state below changes only what is drawn, while the record
  // keeps its 0 for certifyBtnClick.
  int front = detail->checkStatus_idcardFront, back = detail->checkStatus_idcardBack, video = detail->checkStatus_video;
  if (front == 0 || back == 0 || video == 0) {
    // The first six records with a pending check each arm the timer; with the seventh,
    // m_timerCount is 6, no timer is started and the remaining zeros are drawn as 1.
    if (m_timerCount < kMaxPollRounds) {
      ++m_timerCount;
      startTimer(5.0);
    } else {
      // Checks that take longer than the polling are shown as passed; the service has the last word.
      if (front == 0) front = 1;
      if (back == 0) back = 1;
      if (video == 0) video = 1;
    }
  } else {
    deleteTimer();
  }
  setMarker(0, front);
  setMarker(1, back);
  setMarker(2, video);
  // One rejected part is enough to offer the button, even while another is still pending and being
  // polled. The recommendation text is shown only when nothing is rejected.
  if (front == 2 || back == 2 || video == 2) {
    m_certifyBtn->setHidden(false);
    m_msgLable->setHidden(true);
  } else {
    m_msgLable->setText(YVMemberDetail::recommendText(detail->recommend_index));
    m_certifyBtn->setHidden(true);
    m_msgLable->setHidden(false);
  }
  auto card = detail->idcardModel;
  // In the member's picture list, entry 0 is the face and entry 1 the poster of the video. The
  // first argument is the cache key of the picture's place on the screen.
  downloadImage("1", member ? urlAt(member->imgUrls, 0) : std::nullopt, m_faceImage, "icon_face");
  downloadImage("2", card ? card->front_imgUrl : std::nullopt, m_frontImage, "icon_idcard_f");
  downloadImage("3", card ? card->back_imgUrl : std::nullopt, m_backImage, "icon_idcard_b");
  downloadImage("4", member ? urlAt(member->imgUrls, 1) : std::nullopt, m_posterImage, "icon_video");
}

void YVResultViewController::downloadImage(const std::string& key, std::optional<std::string> address,
                                           std::shared_ptr<platform::ImageView> target, const std::string& fallback) {
  std::weak_ptr<platform::ImageView> weakTarget = target;
  // NOTE: nothing here may hold the screen: its last owner could then be this worker thread.
  getNSOperationQueue()->addOperation([cache = m_imgCache, weakTarget, key, address, fallback](const platform::Operation& op) {
    if (op.isCancelled()) return;
    platform::Image::Ptr image;
    {
      std::lock_guard lock(cache->lock);
      if (auto it = cache->images.find(key); it != cache->images.end()) image = it->second;
    }
    if (image) {
      platform::log::debug(kTag, "有图片" + key + "缓存");
    } else {
      platform::log::debug(kTag, "图片" + key + "地址:" + address.value_or("(null)"));
      image = yvFetchImageSynchronously(address);
      if (image) {
        platform::log::debug(kTag, "图片" + key + "的宽:" + std::to_string(image->size().width) + ",高:" +
                                       std::to_string(image->size().height));
        std::lock_guard lock(cache->lock);
        cache->images[key] = image;
      }
    }
    if (op.isCancelled()) return;  // the screen has gone
    platform::DispatchQueue::main()->async([weakTarget, image, fallback] {
      auto view = weakTarget.lock();
      if (view) view->setImage(image ? image : yvImageNamed(fallback));
    });
  });
}

void YVResultViewController::rereadLater(bool silent) {
  // Not back to back: a service that fails at once would be asked without pause. The screen reads
  // until it has the record or is left, so a service that recovers is read again.
  auto weak = weakSelf();
  m_rereadTimer = platform::Timer::scheduled(platform::seconds(kReadPeriod), false, [weak, silent] {
    if (auto self = weak.lock()) self->refresh(silent);
  });
}

size_t YVResultViewController::cachedImageCount() {
  std::lock_guard lock(m_imgCache->lock);
  return m_imgCache->images.size();
}

// An index of 0 is ignored. Otherwise the timer is removed before the read, so one timer gives one
// poll and setFieldValue decides from the answer whether to start another.
std::int64_t YVResultViewController::timerRun(std::int64_t index) {
  if (index == 0) return index;
  deleteTimer();
  if (!m_isFinish) refresh(true);
  return index;
}

// Handles the first rejected part in the order front, back, video. It is called by the button and
// again after each successful upload, which makes it the step function of the resubmission. When
// nothing is rejected it reads the record silently.
void YVResultViewController::certifyBtnClick() {
  if (m_isFinish || !m_memDetailModel) return;
  auto d = m_memDetailModel->memberDetail();
  if (d && d->checkStatus_idcardFront == 2)
    goCapture_string(true, "请将身份证正面置于框内");
  else if (d && d->checkStatus_idcardBack == 2)
    goCapture_string(false, "请将身份证反面置于框内");
  else if (d && d->checkStatus_video == 2)
    faceCertify();
  else
    refresh(true);
}

void YVResultViewController::goCapture_string(bool front, const std::string& notice) {
  auto weak = weakSelf();
  presentCardCapture(
      *this, front, notice, [weak](const platform::Image::Ptr& image, bool isFront) {
        auto self = weak.lock();
        if (!self || self->m_isFinish || !image) return;
        self->m_memDetailModel->updateIDcardImage_isHead_withTag_withModelDelegate(
            image, isFront, isFront ? 2 : 3, std::static_pointer_cast<YVModelDelegate>(self));
      });
}

void YVResultViewController::faceCertify() {
  auto d = m_memDetailModel->memberDetail();
  auto weak = weakSelf();
  // The recording replaces the bound user's: the service updates the record, which is read again.
  presentLiveCapture(*this, true, d && d->uid ? d->uid : m_memDetailModel->uid(),
                                        [weak](std::shared_ptr<YVLiveModel> backed) {
                                          auto self = weak.lock();
                                          if (self && backed) self->refresh(false);
                                        });
}

void YVResultViewController::playVideo() {
  auto d = m_memDetailModel ? m_memDetailModel->memberDetail() : nullptr;
  auto address = d && d->memberModel ? d->memberModel->videoUrl : std::nullopt;
  // The address comes from the service: played only over https (never a local file, nor plain
  // http); any other gives the player no address, and it ends with its error.
  auto url = address ? platform::Url::parse(*address) : std::nullopt;
  if (url && (url->scheme() != "https" || url->host().empty())) {
    platform::log::warning(kTag, "the record's video address is not https; it is not played");
    url.reset();
  }
  m_moviePlayerController = platform::MoviePlayerViewController::createWithContentURL(url);
  m_moviePlayerController->setControlStyle(platform::MovieControlStyle::Fullscreen);
  m_moviePlayerController->setShouldAutoplay(true);
  m_moviePlayerController->view()->setBackgroundColor(Color::black());
  presentViewController_animated_completion(m_moviePlayerController, true);
}

void YVResultViewController::magnifyImage(const std::shared_ptr<platform::ImageView>& imageView) {
  if (imageView && imageView->image()) NIMImageBrowser::showImage(imageView);
}

// Code 0 is reported as soon as a record is present, whatever the states of its checks. Code 6
// means the user left before there was one.
void YVResultViewController::returnAction() {
  if (m_isFinish) return;
  const bool hasRecord = m_memDetailModel && m_memDetailModel->memberDetail();
  if (hasRecord)
    finishWithCode(0, "成功");
  else
    finishWithCode(6, "用户取消了操作");
}

// --- Name and number correction.

void YVResultViewController::beginANimation() {
  if (m_detailView || m_isFinish) return;
  const auto screen = platform::device::mainScreenBounds();
  const double W = screen.width, H = screen.height;
  auto weak = weakSelf();
  m_pickerBackView = platform::View::create(Rect::make(0, 0, W, H));
  m_pickerBackView->setBackgroundColor(Color::rgba(0, 0, 0, 0.5));
  auto dimTap = platform::TapGestureRecognizer::create([weak](platform::GestureRecognizer& tap) {
    // Only the dimmed area closes the form: taps on the panel's fields and buttons are theirs.
    auto self = weak.lock();
    if (!self || !self->m_detailView) return;
    const auto at = tap.locationInView(self->m_detailView);
    if (!self->m_detailView->bounds().contains(at)) self->cancelClick();
  });
  dimTap->setCancelsTouchesInView(false);
  m_pickerBackView->addGestureRecognizer(dimTap);
  view()->addSubview(m_pickerBackView);
  m_detailView = platform::View::create(Rect::make(30, H * 0.15, W - 60, 210));
  m_detailView->setBackgroundColor(Color::white(0.33));
  m_detailView->layer()->setCornerRadius(10);
  m_pickerBackView->addSubview(m_detailView);
  auto title = platform::Label::create(Rect::make(10, 10, 200, 40));
  title->setText(std::string("修改身份信息"));
  title->setTextColor(Color::whiteColor());
  title->setFont(Font::boldSystemFont(20));
  m_detailView->addSubview(title);
  auto member = m_memDetailModel->memberDetail() ? m_memDetailModel->memberDetail()->memberModel : nullptr;
  auto field = [&](const char* caption, double y, const std::optional<std::string>& value) {
    auto label = platform::Label::create(Rect::make(20, y, 45, 30));
    label->setText(std::string(caption));
    label->setTextColor(Color::whiteColor());
    m_detailView->addSubview(label);
    auto text = platform::TextField::create(Rect::make(70, y, W - 140, 30));
    text->setTextColor(Color::whiteColor());
    text->setBackgroundColor(Color::clear());
    text->setText(value.value_or(""));
    text->setTextFieldDelegate(std::static_pointer_cast<platform::TextFieldDelegate>(weakSelf().lock()));
    m_detailView->addSubview(text);
    return text;
  };
  m_nameField = field("姓 名:", 51, member ? member->memberName : std::nullopt);
  m_numberField = field("号 码:", 111, member ? member->idcard : std::nullopt);
  auto button = [&](const char* text, double x, std::function<void()> action) {
    auto b = platform::Button::create(Rect::make(x, 170, 40, 30));
    b->setTitle_forState(std::string(text), platform::ControlState::Normal);
    b->setTitleColor_forState(rgb(3, 168, 158), platform::ControlState::Normal);
    b->addTarget_forControlEvents([action = std::move(action)](platform::Control&) { action(); },
                                  platform::ControlEvent::TouchUpInside);
    m_detailView->addSubview(b);
  };
  button("确定", W - 130, [weak] {
    if (auto self = weak.lock()) self->okClick();
  });
  button("取消", W - 180, [weak] {
    if (auto self = weak.lock()) self->cancelClick();
  });
}

// Stops at the first check that fails and leaves the form open, so the typed text can be
// corrected. The number is upper-cased before validation, and that same form is what gets sent.
void YVResultViewController::okClick() {
  if (!m_nameField || !m_numberField || m_isFinish) return;
  const std::string name = m_nameField->text();
  const std::string number = upperCased(m_numberField->text());
  if (name.empty()) {
    showShortNotice_afterDelayHide(std::string("姓名不能为空"), 2.0);
    return;
  }
  if (number.empty()) {
    showShortNotice_afterDelayHide(std::string("请填写身份证号"), 2.0);
    return;
  }
  if (!validateIDCardNumber(number)) {
    showShortNotice_afterDelayHide(std::string("身份证号码有误"), 2.0);
    return;
  }
  // Closing the form drops both fields, so their text has to be copied out before this point.
  cancelClick();
  // Name and number are personal data: the debug line carries them only when debugging is on.
  platform::log::debug(kTag, "输入的身份信息是：" + name + "," + number);
  m_memDetailModel->updateWithMemberName_withIDcard_withTag_withModelDelegate(
      name, number, 4, std::static_pointer_cast<YVModelDelegate>(weakSelf().lock()));
}

bool YVResultViewController::textFieldShouldReturn(platform::TextField& field) {
  field.resignFirstResponder();
  return true;
}

// Closes the form for both buttons and for a tap on the dimmed area. The keyboard is dismissed
// while the fields are still on screen. Clearing m_detailView is what allows beginANimation to
// open the form again, and a repeated call finds only empty pointers.
void YVResultViewController::cancelClick() {
  if (m_nameField) m_nameField->resignFirstResponder();
  if (m_numberField) m_numberField->resignFirstResponder();
  if (m_pickerBackView) m_pickerBackView->removeFromSuperview();
  m_pickerBackView.reset();
  m_detailView.reset();
  m_nameField.reset();
  m_numberField.reset();
}

}  // namespace brivan
