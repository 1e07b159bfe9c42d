/*
 * Runs one identity binding from the host's call to its answer. An entry method fills a model and
 * presents the screen; once it has appeared, the screen asks for permissions, checks whether the
 * uid exists, and then collects the name and number, both sides of the card and a live recording.
 * certifyClick picks the next thing the user must supply, and doNetworkTask the next request that
 * the model is ready for. Answers return through loadingBack_forTag_isSuccess_code, whose tag
 * tells silent requests from the user's. m_loadingTag holds requests to one at a time, and
 * m_finished lets only the first ending count.
 */
#include "verification/VC/YVRelatedViewController.h"

#include "platform/core/DispatchQueue.h"
#include "platform/core/RunLoop.h"
#include "platform/device/Device.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/media/AudioSession.h"
#include "platform/media/CaptureDevice.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/GestureRecognizer.h"
#include "verification/Tools/NIMLog.h"
#include "verification/Tools/YVCapturePermissions.h"
#include "verification/Tools/YVImageFetch.h"
#include "verification/VC/YVCaptureLauncher.h"
#include "verification/VC/YVIdCardCapViewController.h"
#include "verification/VC/YVLiveCapViewController.h"
#include "verification/VC/YVResultViewController.h"

namespace brivan {

using platform::Color;
using platform::Font;
using platform::Rect;

namespace {

constexpr const char* kFrontNotice = "请将身份证正面置于框内";
constexpr const char* kBackNotice = "请将身份证反面置于框内";
constexpr const char* kIdentityPrompt = "点击填写姓名以及身份证号";

// Changes only the ASCII letters a to z, so the bytes of multi-byte UTF-8 characters pass through
// untouched. The last character of a resident ID number can be X, and a typed x (120 - 97 + 65 =
// 88) becomes that X. Absent text stays absent, because certifyClick tells a missing number from a
// present one.
std::optional<std::string> upperCased(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string s = *text;
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Takes channels from 0 to 255 and scales them to 0 to 1, so 240 becomes about 0.94. Dividing by
// 255.0 matters: integer division would turn each value below 255 into 0.
Color rgb(int r, int g, int b) { return Color::rgba(r / 255.0, g / 255.0, b / 255.0); }

std::shared_ptr<YVBindModel> modelFor(const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo) {
  auto model = YVBindModel::initWithUid(uid);
  model->setMobileNo(mobileNo);
  return model;
}

// For entries where the host supplies the identity. Either value may be absent; createMyView2 then
// shows the prompt and certifyClick opens the form. The yesName mark travels on to the result
// screen in finishToResult.
void setIdentity(YVBindModel& model, const std::optional<std::string>& name, const std::optional<std::string>& idcard) {
  model.setMemberName(name);
  model.setIdcard(upperCased(idcard));
  model.setYesName(true);
}

}  // namespace

// The shared pointer has to exist before init runs, since weakSelf relies on shared_from_this,
// which needs an owner.
std::shared_ptr<YVRelatedViewController> YVRelatedViewController::create() {
  auto vc = std::shared_ptr<YVRelatedViewController>(new YVRelatedViewController());
  vc->init();
  return vc;
}

// className is called in the destructor body, so it resolves to this class's version and flushes
// the log under this screen's name.
YVRelatedViewController::~YVRelatedViewController() {
  // Queued picture downloads go with the screen.
  getNSOperationQueue()->cancelAllOperations();
  NIMLog::flushWithTarget(className());
}

// Blocks that may outlive the screen capture this weak pointer and lock it when they run, so a
// pending animation, download or capture does not keep the screen alive. It must not be called
// from the constructor, where no shared owner exists yet.
std::weak_ptr<YVRelatedViewController> YVRelatedViewController::weakSelf() {
  return std::static_pointer_cast<YVRelatedViewController>(shared_from_this());
}

// ---------------------------------------------------------------------------------------------
// Entries

std::shared_ptr<YVRelatedViewController> YVRelatedViewController::present(std::shared_ptr<YVBindModel> model) {
  // The screen is created before the checks because the caller gets one back in each case. When
  // the binding is refused, that screen is not presented and is marked finished, so its methods
  // that test m_finished do nothing.
  auto vc = create();
  vc->setBindModel(model);
  auto presenter = appHeadViewController();
  // One binding at a time: a flow or result screen still on screen would be covered before it
  // could start (or finish), and neither binding would end. The later one is refused, once.
  bool running = false;
  // Walks from the topmost screen down through its presenters, so a running flow is found even
  // when a camera or alert covers it.
  for (auto c = presenter; c; c = c->presentingViewController()) {
    auto flow = std::dynamic_pointer_cast<YVRelatedViewController>(c);
    auto result = std::dynamic_pointer_cast<YVResultViewController>(c);
    // A flow on its way to the result screen still runs: the result screen would take the place
    // where the later flow was to be shown, and the later one would never report.
    if ((flow && (!flow->isFinished() || flow->m_handingOver)) || (result && !result->isFinish())) running = true;
  }
  if (running) {
    platform::log::warning("YVRelatedViewController", "BVKErrorLog：已有认证正在进行");
    // The answer is queued rather than given here, so the host has received the returned screen
    // before its callback runs with code 5.
    platform::DispatchQueue::main()->async([model] { model->doCallback_msg(5, YVNetModel::getCodeDescription("MSG-9999")); });
    vc->m_finished = true;
    return vc;
  }
  if (!presenter) {
    // Nothing to show the flow on (the reason is logged): the binding ends at once, as a failure.
    platform::DispatchQueue::main()->async([model] { model->doCallback_msg(5, YVNetModel::getCodeDescription("MSG-9999")); });
    vc->m_finished = true;
    return vc;
  }
  // Only now: a refused binding leaves the running one's log lines under their own uid.
  NIMLog::setUid(model->uid());
  presenter->presentViewController_animated_completion(vc, true);
  return vc;
}

// The host gives no identity here. With useCache set, checkAnswered reads what an earlier,
// unfinished binding saved and offers to resume it; otherwise the user types the identity and
// takes both card pictures. With backToCenter set, the ending goes through the result screen.
std::shared_ptr<YVRelatedViewController> YVRelatedViewController::popForUid_forMobileNo_withCallback(
    const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo, YVCallBack callback) {
  auto model = modelFor(uid, mobileNo);
  model->setUseCache(true);
  model->setBackToCenter(true);
  model->setShowInfoView(true);
  model->setYvCallBack(std::move(callback));
  return present(model);
}

// Differs from the first form in its ending: with isCallback2 set, doNetworkTask finishes with
// code 0 as soon as both image ids and the live model are there, and sends no registration
// request.
std::shared_ptr<YVRelatedViewController> YVRelatedViewController::popForUid_forMobileNo_withCallback2(
    const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo, YVCallBack2 callback) {
  auto model = modelFor(uid, mobileNo);
  model->setUseCache(true);
  model->setBackToCenter(true);
  model->setShowInfoView(true);
  model->setIsCallback2(true);
  model->setYvCallBack2(std::move(callback));
  return present(model);
}

// The host supplies the identity, so useCache is off: saved data is not read back, and there is no
// question about resuming. The card pictures are still taken by the user.
std::shared_ptr<YVRelatedViewController> YVRelatedViewController::popForUid_withMobileNo_withName_withIDcardNumber_withCallback(
    const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo,
    const std::optional<std::string>& name, const std::optional<std::string>& idcard, YVCallBack callback) {
  auto model = modelFor(uid, mobileNo);
  model->setUseCache(false);
  model->setBackToCenter(true);
  model->setShowInfoView(true);
  setIdentity(*model, name, idcard);
  model->setYvCallBack(std::move(callback));
  return present(model);
}

// With both pictures supplied, certifyClick passes over the card captures and goes to the
// recording, while doNetworkTask uploads the pictures in the background. useCache and backToCenter
// keep the values the model starts with.
std::shared_ptr<YVRelatedViewController> YVRelatedViewController::
    popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
        const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo,
        const std::optional<std::string>& name, const std::optional<std::string>& idcard, platform::Image::Ptr head,
        platform::Image::Ptr back, bool showInfoView, YVCallBack callback) {
  auto model = modelFor(uid, mobileNo);
  model->setShowInfoView(showInfoView);
  setIdentity(*model, name, idcard);
  model->setImg3big(std::move(head));
  model->setImg4big(std::move(back));
  model->setYvCallBack(std::move(callback));
  return present(model);
}

std::shared_ptr<YVRelatedViewController> YVRelatedViewController::
    popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback2(
        const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo,
        const std::optional<std::string>& name, const std::optional<std::string>& idcard, platform::Image::Ptr head,
        platform::Image::Ptr back, bool showInfoView, YVCallBack2 callback) {
  auto model = modelFor(uid, mobileNo);
  model->setShowInfoView(showInfoView);
  setIdentity(*model, name, idcard);
  model->setImg3big(std::move(head));
  model->setImg4big(std::move(back));
  model->setIsCallback2(true);
  model->setYvCallBack2(std::move(callback));
  return present(model);
}

// The card sides come as addresses, which are handed to the service as they are; the screen
// downloads the pictures only to show them in the rows. A missing mobile number is replaced by
// eleven zeros here, whereas the entries without addresses pass it on as missing.
std::shared_ptr<YVRelatedViewController> YVRelatedViewController::
    popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback(
        const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo,
        const std::optional<std::string>& name, const std::optional<std::string>& idcard,
        const std::optional<std::string>& headUrl, const std::optional<std::string>& backUrl, bool showInfoView,
        YVCallBack callback) {
  auto model = modelFor(uid, mobileNo ? mobileNo : std::optional<std::string>("00000000000"));
  model->setShowInfoView(showInfoView);
  setIdentity(*model, name, idcard);
  model->setImg3url(headUrl);
  model->setImg4url(backUrl);
  model->setYvCallBack(std::move(callback));
  return present(model);
}

std::shared_ptr<YVRelatedViewController> YVRelatedViewController::
    popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback2(
        const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo,
        const std::optional<std::string>& name, const std::optional<std::string>& idcard,
        const std::optional<std::string>& headUrl, const std::optional<std::string>& backUrl, bool showInfoView,
        YVCallBack2 callback) {
  auto model = modelFor(uid, mobileNo ? mobileNo : std::optional<std::string>("00000000000"));
  model->setShowInfoView(showInfoView);
  setIdentity(*model, name, idcard);
  model->setImg3url(headUrl);
  model->setImg4url(backUrl);
  model->setIsCallback2(true);
  model->setYvCallBack2(std::move(callback));
  return present(model);
}

// ---------------------------------------------------------------------------------------------
// Start

void YVRelatedViewController::createMyView() {
  // The bar is 64 points high, and createMyView2 starts its layout just below it. The overlay is
  // added before the bar and the later rows, so raiseBusyOverlay has to lift it above them. The
  // bar carries a tag because that method must find it again to keep the back button reachable.
  const auto screen = platform::device::mainScreenBounds();
  view()->setBackgroundColor(rgb(240, 240, 240));
  m_hud = platform::ProgressHUD::createWithView(view());
  m_hud->label()->setText(std::string());
  view()->addSubview(m_hud);

  auto bar = platform::View::create(Rect::make(0, 0, screen.width, 64));
  bar->setBackgroundColor(Color::whiteColor());
  bar->setTag(kBarTag);
  auto title = platform::Label::create(Rect::make(60, 20, screen.width - 120, 44));
  title->setText(std::string("身份认证"));
  title->setTextAlignment(platform::TextAlignment::Center);
  bar->addSubview(title);
  auto back = platform::Button::create(Rect::make(10, 30, 25, 25));
  back->setImage_forState(yvImageNamed("yv_back_blue"), platform::ControlState::Normal);
  auto weak = weakSelf();
  back->addTarget_forControlEvents([weak](platform::Control&) {
    if (auto self = weak.lock()) self->cancelAction();
  }, platform::ControlEvent::TouchUpInside);
  bar->addSubview(back);
  view()->addSubview(bar);
}

void YVRelatedViewController::doOnceAfterViewDidAppear() {
  // The value -1 means that no request is running, and doNetworkTask refuses to start one while
  // the tag is anything else. Both fields must be set before the check request goes out.
  m_loadingTag = -1;
  m_repeatCount = 5;
  auto weak = weakSelf();
  // Neither answer blocks the check request: a refusal ends the flow whenever it arrives.
  if (!yvRequestCapturePermissions([weak](std::int32_t code, const std::string& message) {
        if (auto self = weak.lock()) self->finishWithCode(code, message);
      }))
    return;
  // The permission block may already have ended the flow by the time the call returns, so the
  // state is tested again before the first request. The rest of the flow starts from its answer,
  // in checkAnswered.
  if (m_finished || !m_bindModel) return;
  m_bindModel->checkExistWithTag_withModelDelegate(kCheckTag, std::static_pointer_cast<YVModelDelegate>(weakSelf().lock()));
}

void YVRelatedViewController::viewWillDisappear(bool animated) {
  YVBaseViewController::viewWillDisappear(animated);
  m_keyboardShown.reset();
  m_keyboardHidden.reset();
}

// Ends the flow with a direct answer to the host. Callers pass 0 for success, 1 when the user
// cancelled and 4 when the uid already exists; checkAnswered and the permission block pass on
// codes they were given. A second call returns at once, so a late answer cannot report twice.
void YVRelatedViewController::finishWithCode(std::int32_t code, const std::optional<std::string>& message) {
  if (m_finished) return;
  m_finished = true;
  // A request still running has nobody left to answer to.
  if (m_bindModel && m_loadingTag != -1) m_bindModel->cancel();
  m_loadingTag = -1;
  auto model = m_bindModel;
  // The block holds the model and not the screen, so the host is answered after the dismissal even
  // if the screen is gone by then. Answering earlier would let the host present its own screen
  // while this one is still leaving.
  dismissWithPresentedAnimated_completion(true, [model, code, message] {
    if (model) model->doCallback_msg(code, message);
  });
}

// Ends the flow by way of the result screen, which takes over the duty to answer the host. It is
// called from answered requests, when loadingBack has already reset the tag, so there is nothing
// to cancel.
void YVRelatedViewController::finishToResult(bool isBind) {
  if (m_finished) return;
  m_finished = true;
  // m_finished alone would make present() accept a new binding while this screen is still being
  // dismissed. This flag keeps the flow counted as running until it has left the chain of
  // presented screens.
  m_handingOver = true;
  auto model = m_bindModel;
  dismissWithPresentedAnimated_completion(true, [model, isBind] {
    if (!model) return;
    // The result screen reports to the first form only; the second form's block is dropped with
    // the model (the host hears nothing, as for any binding with the result screen and a binder).
    YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail(
        model->uid(), model->yesName(), isBind, model->yvCallBack(), model->memberDetail());
    // Both blocks are cleared after the result screen has been given the first one, so this model
    // can no longer answer the host itself.
    model->setYvCallBack(nullptr);
    model->setYvCallBack2(nullptr);
  });
}

// Reached from the back button, and from faceCertify when the recording is abandoned without a
// step screen. Without a model there is nobody to answer, so the screen only closes; otherwise the
// host gets code 1.
void YVRelatedViewController::cancelAction() {
  if (!m_bindModel) {
    if (m_finished) return;
    m_finished = true;
    dismissWithPresentedAnimated_completion(true);
    return;
  }
  finishWithCode(1, "用户取消了操作");
}

// ---------------------------------------------------------------------------------------------
// Collecting

void YVRelatedViewController::askToResume() {
  auto alert = platform::AlertController::create("提示", "是否继续上次未完成的认证?", platform::AlertControllerStyle::Alert);
  auto weak = weakSelf();
  alert->addAction(platform::AlertAction::create("重新认证", platform::AlertActionStyle::Cancel,
                                                 [weak](platform::AlertAction&) {
                                                   if (auto self = weak.lock()) self->alertView_clickedButtonAtIndex(0);
                                                 }));
  alert->addAction(platform::AlertAction::create("好的", platform::AlertActionStyle::Default,
                                                 [weak](platform::AlertAction&) {
                                                   if (auto self = weak.lock()) self->alertView_clickedButtonAtIndex(1);
                                                 }));
  presentViewController_animated_completion(alert, true);
}

// Index 0 starts over and index 1 continues with the data that checkAnswered has just read. Both
// lead to startCollecting, which works only with what is left in the model.
void YVRelatedViewController::alertView_clickedButtonAtIndex(int index) {
  if (m_finished || !m_bindModel) return;
  if (index == 1) {
    NIMLog::logWithMsg_withTarget("继续认证", this);
  } else {
    NIMLog::logWithMsg_withTarget("no继续认证", this);
    // The image ids must go together with the pictures. If an id stayed, certifyClick would take
    // that side as collected and doNetworkTask would not upload a new one. Deleting the saved copy
    // stops the next binding from offering the same data again.
    m_bindModel->setMemberName(std::nullopt);
    m_bindModel->setIdcard(std::nullopt);
    m_bindModel->setImg3big(nullptr);
    m_bindModel->setImg4big(nullptr);
    m_bindModel->setImgId3(std::nullopt);
    m_bindModel->setImgId4(std::nullopt);
    m_bindModel->deleteFromLocal();
  }
  startCollecting();
}

// The rows are built first so that the thumbnails exist when an upload is answered. The silent
// chain then sends whatever pictures or addresses the model already holds, while the user reads
// the screen.
void YVRelatedViewController::startCollecting() {
  createMyView2();
  doNetworkTask(true);
}

void YVRelatedViewController::createMyView2() {
  // The flag keeps the rows, the button and the keyboard observers from being added a second time.
  if (m_stepScreenBuilt || !m_bindModel) return;
  m_stepScreenBuilt = true;
  const auto screen = platform::device::mainScreenBounds();
  const double W = screen.width, H = screen.height;
  const bool small = H == 480;
  auto& m = *m_bindModel;
  // y is the running top edge of the next element. On a 375 × 667 screen with the band: 69 + 45 =
  // 114, the identity line ends at 167.4, three rows of 12 + 118.96 end at 560.2, and 10 more
  // gives 570.2. The button is then centred in the remaining 96.8 points, at about 598.6.
  double y = 69;
  if (m.showInfoView()) {
    // The band asks the user to have the original card ready, which is pointless when the host or
    // the saved data already gives a picture or address of either side.
    if (!m.img3url() && !m.img4url() && !m.img3big() && !m.img4big()) {
      const double bandHeight = small ? 37 : 40;
      auto band = platform::View::create(Rect::make(0, y, W, bandHeight));
      band->setBackgroundColor(rgb(255, 243, 206));
      m_lable = YVRollingLabel::initWithFrame_textArray_font_textColor(
          Rect::make(10, 0, W - 20, bandHeight),
          {"         请准备好身份证原件在光线良好的环境下按提示完成操作            "}, Font::systemFont(15.5),
          rgb(181, 140, 16));
      m_lable->setBackgroundColor(rgb(255, 243, 206));
      m_lable->setSpeed(0.5);
      m_lable->setOffsetX(50);
      band->addSubview(m_lable);
      view()->addSubview(band);
      y += bandHeight + 5;
    }
    const double idHeight = H * 0.08;
    auto idRow = platform::View::create(Rect::make(0, y, W, idHeight));
    idRow->setBackgroundColor(Color::whiteColor());
    auto caption = platform::Label::create(Rect::make(W * 0.05, 0, 100, idHeight));
    caption->setText(std::string("身份证信息:"));
    caption->setFont(Font::systemFont(17));
    idRow->addSubview(caption);
    m_messgaeLable = platform::Label::create(Rect::make(W * 0.05 + 100, 0, W * 0.6, idHeight));
    m_messgaeLable->setFont(Font::systemFont(14));
    m_messgaeLable->setTextColor(Color::white(0.67));
    idRow->addSubview(m_messgaeLable);
    // What the line offers is decided once, here: a line that asked to be filled in keeps opening
    // the form (so that what was typed can be corrected), one that showed the host's data does not.
    const bool known = m.memberName() && platform::text::utf16Length(*m.memberName()) >= 2 && m.idcard() &&
                       !m.idcard()->empty();
    m_messgaeLable->setText(known ? *m.memberName() + "," + *m.idcard() : std::string(kIdentityPrompt));
    if (!known) {
      auto weak = weakSelf();
      auto tap = platform::TapGestureRecognizer::create([weak](platform::GestureRecognizer&) {
        if (auto self = weak.lock()) self->beginANimation();
      });
      m_messgaeLable->setUserInteractionEnabled(true);
      m_messgaeLable->addGestureRecognizer(tap);
      auto more = platform::ImageView::createWithImage(yvImageNamed("icon_more"));
      more->setFrame(Rect::make(W * 0.92, (idHeight - 15) / 2, 15, 15));
      idRow->addSubview(more);
    }
    view()->addSubview(idRow);
    y += idHeight;
    const double rowHeight = H / 4.8 - 20;
    for (int i = 1; i <= 3; ++i) {
      y += 12;
      view()->addSubview(stepRow(y, rowHeight, i));
      y += rowHeight;
    }
    y += 10;
  } else {
    y = 74;
  }
  const double buttonHeight = small ? 37 : 40;
  const double zone = H - y;
  m_certifyBtn = platform::Button::create(Rect::make(W * 0.05, y + (zone - buttonHeight) / 2, W * 0.9, buttonHeight));
  m_certifyBtn->setBackgroundColor(rgb(30, 130, 250));
  m_certifyBtn->setTitleColor_forState(Color::whiteColor(), platform::ControlState::Normal);
  m_certifyBtn->setTitleColor_forState(Color::white(0.67), platform::ControlState::Highlighted);
  m_certifyBtn->setTitle_forState(std::string(m.showInfoView() ? "开始" : "继续"), platform::ControlState::Normal);
  // Without the rows the button starts hidden, because checkAnswered moves the flow on by itself.
  // defaultResolveErrorCode reveals it after a failure, as the user's only way to try again.
  m_certifyBtn->setHidden(!m.showInfoView());
  auto weak = weakSelf();
  m_certifyBtn->addTarget_forControlEvents([weak](platform::Control&) {
    if (auto self = weak.lock()) self->certifyClick();
  }, platform::ControlEvent::TouchUpInside);
  view()->addSubview(m_certifyBtn);
  // The rows and the button were added after the overlay and would otherwise cover it.
  raiseBusyOverlay();
  m_keyboardShown = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kKeyboardDidShowNotification, [weak](const platform::Notification& n) {
        // The notification's duration is used only if it is present and a number; otherwise the
        // platform's standard keyboard duration stands in, so that the panel still moves.
        double duration = platform::TextView::kKeyboardAnimationDuration;
        if (n.userInfo.is_object() && n.userInfo.contains(platform::kKeyboardAnimationDurationUserInfoKey) &&
            n.userInfo[platform::kKeyboardAnimationDurationUserInfoKey].is_number())
          duration = n.userInfo[platform::kKeyboardAnimationDurationUserInfoKey].get<double>();
        if (auto self = weak.lock()) self->keyboardDidShow(duration);
      });
  m_keyboardHidden = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kKeyboardDidHideNotification, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->keyboardDidHidden();
      });
}

std::shared_ptr<platform::View> YVRelatedViewController::stepRow(double y, double height, int index) {
  const double W = platform::device::mainScreenBounds().width;
  auto& m = *m_bindModel;
  auto row = platform::View::create(Rect::make(0, y, W, height));
  row->setBackgroundColor(Color::whiteColor());
  const double thumbHeight = height * 0.7;
  auto thumb = platform::ImageView::create(Rect::make(W * 0.05, height * 0.15, thumbHeight / 0.6, thumbHeight));
  const char* icon = index == 1 ? "icon_idcard_f" : index == 2 ? "icon_idcard_b" : "icon_video";
  platform::Image::Ptr picture = index == 1 ? m.img3big() : index == 2 ? m.img4big() : nullptr;
  // A picture in the model is shown at once only when the cache is in use. Otherwise the icon
  // stays until uploadedSide puts the picture in after a successful upload, or the download
  // replaces it.
  thumb->setImage(m.useCache() && picture ? picture : yvImageNamed(icon));
  row->addSubview(thumb);
  const double connector = height * 0.3;
  auto line = platform::ImageView::createWithImage(yvImageNamed(index == 2 ? "line2" : "line1_3"));
  line->setFrame(Rect::make(W * 0.05 + thumbHeight / 0.6, (height - connector) / 2, connector, connector));
  row->addSubview(line);
  const double textX = W * 0.05 + thumbHeight / 0.6 + connector + 5;
  auto first = platform::Label::create(Rect::make(textX, height * 0.2, W - textX - 10, height * 0.3));
  first->setFont(Font::systemFont(14));
  first->setText(std::string("第") + std::to_string(index) + "步 :");
  row->addSubview(first);
  auto second = platform::Label::create(Rect::make(textX, height * 0.5, W - textX - 10, height * 0.3));
  const Color orange = Color::rgba(1.0, 0.5, 0.0);
  if (index == 1)
    second->setRuns({{"身份证", std::nullopt, Font::systemFont(14)}, {"正面", orange, Font::systemFont(14)},
                     {"拍摄", std::nullopt, Font::systemFont(14)}});
  else if (index == 2)
    second->setRuns({{"身份证", std::nullopt, Font::systemFont(14)}, {"反面", orange, Font::systemFont(14)},
                     {"拍摄", std::nullopt, Font::systemFont(14)}});
  else
    second->setRuns({{"准备", std::nullopt, Font::systemFont(14)}, {"视频认证", orange, Font::systemFont(14)}});
  row->addSubview(second);
  if (index == 1) {
    m_idCarFrontImage = thumb;
    // The address is fetched only when no cached picture fills the thumbnail. The download serves
    // the display alone; doNetworkTask passes the address itself to the service.
    if (!(m.useCache() && m.img3big()) && m.img3url()) downloadImage3();
  } else if (index == 2) {
    m_idCarBackImage = thumb;
    if (!(m.useCache() && m.img4big()) && m.img4url()) downloadImage4();
  } else {
    m_scanImage = thumb;
  }
  return row;
}

// Finds the first thing still missing and asks for it: identity, front, back, recording. When
// nothing is missing it calls doNetworkTask. Each completed step calls it again or starts a
// request whose answer does, so the flow moves on without further taps. With a fresh model the
// user gets the form, the front, the back and then the recording.
void YVRelatedViewController::certifyClick() {
  if (m_finished || !m_bindModel) return;
  auto& m = *m_bindModel;
  if (!m.memberName() || !m.idcard()) {
    beginANimation();
    return;
  }
  // A side counts as collected if either its picture or its id is there. When addresses were
  // given, the captures are skipped altogether.
  if (!m.img3url() && !m.img4url()) {
    if (!m.img3big() && !m.imgId3()) {
      goCapture_string(true, kFrontNotice);
      return;
    }
    if (!m.img4big() && !m.imgId4()) {
      goCapture_string(false, kBackNotice);
      return;
    }
  }
  if (!m.liveModel()) {
    faceCertify();
    return;
  }
  doNetworkTask(false);
}

void YVRelatedViewController::goCapture_string(bool front, const std::string& notice) {
  auto weak = weakSelf();
  presentCardCapture(
      *this, front, notice, [weak](const platform::Image::Ptr& image, bool isFront) {
        auto self = weak.lock();
        // The binding can end while the camera screen is open, so the state is tested again before
        // the model is touched.
        if (!self || self->m_finished || !self->m_bindModel) return;
        if (!image) {
          self->showShortNotice_afterDelayHide(std::string("再来一遍"), 1.0);
          return;
        }
        // A new picture of a side replaces the old one and needs uploading again.
        auto& m = *self->m_bindModel;
        if (isFront) {
          m.setImg3big(image);
          m.setImgId3(std::nullopt);
        } else {
          m.setImg4big(image);
          m.setImgId4(std::nullopt);
        }
        // Saved before the upload, so a picture already taken can be offered again if the binding
        // is broken off during the request.
        m.saveToLocal();
        // If a silent request is running, this call does nothing. The new picture is not lost: its
        // id is empty, so the chain picks it up when that request succeeds or is retried.
        self->doNetworkTask(false);
      });
}

void YVRelatedViewController::faceCertify() {
  auto weak = weakSelf();
  presentLiveCapture(
      *this, false, m_bindModel->uid(), [weak](std::shared_ptr<YVLiveModel> model) {
        auto self = weak.lock();
        if (!self || self->m_finished || !self->m_bindModel) return;
        if (model) {
          // The thumbnail exists only when the step screen was built with its rows; in the short
          // flow there is no place to show the photo.
          if (self->m_scanImage) {
            self->m_scanImage->setBackgroundColor(rgb(229, 234, 249));
            self->m_scanImage->setContentMode(platform::ContentMode::ScaleAspectFit);
            self->m_scanImage->setImage(model->imgSlientSmall());
          }
          self->m_bindModel->setLiveModel(model);
          self->doNetworkTask(false);
          return;
        }
        // Without the step screen there is nothing to go back to: leaving the recording ends the binding.
        self->m_bindModel->setLiveModel(nullptr);
        if (!self->m_bindModel->showInfoView()) self->cancelAction();
      });
}

// ---------------------------------------------------------------------------------------------
// Requests

void YVRelatedViewController::doNetworkTask(bool background) {
  if (m_finished || !m_bindModel || m_loadingTag != -1) return;
  auto& m = *m_bindModel;
  auto delegate = std::static_pointer_cast<YVModelDelegate>(weakSelf().lock());
  // Only the overlay's text is set here; whether the overlay appears is decided by the tag in
  // loadingBegin_forTag. One mark stands for the front side and two for the back.
  auto busy = [this](const char* text) { m_hud->label()->setText(std::string(text)); };
  if (m.img3url() && !m.imgId3()) {
    busy("。");
    m.uploadIDcardImageUrl_isHead_withTag_withModelDelegate(m.img3url(), true, stepTag(kFrontAddressTag, background), delegate);
  } else if (m.img4url() && !m.imgId4()) {
    busy("。。");
    m.uploadIDcardImageUrl_isHead_withTag_withModelDelegate(m.img4url(), false, stepTag(kBackAddressTag, background), delegate);
  } else if (m.img3big() && !m.imgId3()) {
    busy("。");
    m.uploadIDcardImage_isHead_withTag_withModelDelegate(m.img3big(), true, stepTag(kFrontPictureTag, background), delegate);
  } else if (m.img4big() && !m.imgId4()) {
    busy("。。");
    m.uploadIDcardImage_isHead_withTag_withModelDelegate(m.img4big(), false, stepTag(kBackPictureTag, background), delegate);
  } else if (!m.imgId3() || !m.imgId4() || !m.liveModel()) {
    // Something is still to be collected.
  } else if (m.isCallback2()) {
    finishWithCode(0, "成功");
  } else {
    busy("注册中");
    m.toRegisterWithTag_withModelDelegate(stepTag(kRegistrationTag, background), delegate);
  }
}

// Records the running tag, which blocks further requests until the answer comes. Even tags belong
// to requests the user is waiting for and raise the overlay; odd ones run unseen.
void YVRelatedViewController::loadingBegin_forTag(const std::shared_ptr<YVNetModel>&, std::int64_t tag) {
  m_loadingTag = tag;
  if (tag % 2 == 0 && m_hud) {
    raiseBusyOverlay();
    m_hud->showAnimated(true);
  }
}

void YVRelatedViewController::raiseBusyOverlay() {
  if (!m_hud) return;
  // Over everything but the bar: the back button ends the flow during every request.
  view()->bringSubviewToFront(m_hud);
  // The loop goes over a copy, because bringing a view to the front reorders the list being
  // walked.
  for (auto v : std::vector<std::shared_ptr<platform::View>>(view()->subviews()))
    if (v->tag() == kBarTag) view()->bringSubviewToFront(v);
}

// Allows five retries in a row: with the count at 5, failures one to five each start another
// request and leave 4, 3, 2, 1 and 0. The sixth finds 0 and the silent chain stops. The user's
// button can still send the upload, since certifyClick does not look at this count.
void YVRelatedViewController::automaticRetry() {
  if (m_repeatCount >= 1) doNetworkTask(true);
  m_repeatCount -= 1;
}

namespace {

// What an answered request was, read from its tag.
struct Step {
  enum class Kind { Other, Check, Upload, Registration };
  Kind kind = Kind::Other;
  bool background = false;  // the silent chain's (odd tags)
  bool front = false;       // uploads: the front side, else the back
  bool picture = false;     // uploads: a captured picture, else an address
};

// Undoes the tag scheme: the listed constants are the odd, silent tags, and the user's version of
// each is one higher. If a constant were 11, then 11 would mean the silent request and 12 the
// user's, which 12 - 1 maps back to the same case. A new request kind therefore needs an odd
// constant with the next even number left free.
Step stepOf(std::int64_t tag) {
  using Kind = Step::Kind;
  using Flow = YVRelatedViewController;
  // The check request has no silent twin, so it is matched before parity is considered.
  if (tag == Flow::kCheckTag) return {Kind::Check};
  const bool background = tag % 2 == 1;
  switch (background ? tag : tag - 1) {
    case Flow::kFrontPictureTag: return {Kind::Upload, background, true, true};
    case Flow::kBackPictureTag: return {Kind::Upload, background, false, true};
    case Flow::kFrontAddressTag: return {Kind::Upload, background, true, false};
    case Flow::kBackAddressTag: return {Kind::Upload, background, false, false};
    case Flow::kRegistrationTag: return {Kind::Registration, background};
    default: return {};
  }
}

}  // namespace

void YVRelatedViewController::loadingBack_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>&, std::int64_t tag,
                                                                bool isSuccess, const std::optional<std::string>& code) {
  // The tag must be released before the answer is handled, because most handlers go on to
  // doNetworkTask, which would refuse to start while it is set.
  m_loadingTag = -1;
  if (m_hud) m_hud->hideAnimated(false);
  // Success is logged as 0 and failure as 1. A successful answer with tag 12 and no code reads
  // "Related-netback:0,12,(null)".
  NIMLog::logWithMsg_withTarget("Related-netback:" + std::to_string(isSuccess ? 0 : 1) + "," + std::to_string(tag) +
                                    "," + code.value_or("(null)"),
                                this);
  // After the flow has ended, an answer still clears the overlay and is logged, but it changes
  // nothing in the model.
  if (m_finished || !m_bindModel) return;
  const Step step = stepOf(tag);
  switch (step.kind) {
    case Step::Kind::Check: checkAnswered(isSuccess, code); break;
    case Step::Kind::Upload:
      if (step.background)
        backgroundUploadAnswered(step.front, step.picture, isSuccess);
      else
        userUploadAnswered(step.front, step.picture, isSuccess, code);
      break;
    case Step::Kind::Registration: registrationAnswered(isSuccess, code); break;
    case Step::Kind::Other: break;
  }
}

// Decides whether collecting starts at all. A failed check ends the binding, and so does a uid
// that already exists: with the result screen when backToCenter is set, otherwise with code 4.
void YVRelatedViewController::checkAnswered(bool isSuccess, const std::optional<std::string>& code) {
  auto& m = *m_bindModel;
  if (!isSuccess) {
    // A code outside the table has no text: the host gets none, not an empty one.
    finishWithCode(YVSDKModel::getResultCodeByModelCode(code), YVNetModel::getCodeDescription(code));
  } else if (m.exist_uid()) {
    if (m.backToCenter())
      finishToResult(false);
    else
      finishWithCode(4, "用户id已经存在");
  } else {
    if (m.useCache()) {
      m.readFromLocal();
      // Resuming is offered when the name and number are both saved, or when at least one picture
      // is. A name without a number does not count, since the form would have to be filled in
      // anyway.
      if ((m.memberName() && m.idcard()) || m.img3big() || m.img4big()) {
        askToResume();
        return;
      }
    }
    startCollecting();
    // Without the step screen nobody can press the button, so the first step is taken here. The
    // silent uploads have just been started, so they can run while the user makes the recording.
    if (!m.showInfoView()) certifyClick();
  }
}

// Addresses need nothing here: their thumbnails come from the downloads, and no picture was taken
// that would have to be saved.
void YVRelatedViewController::uploadedSide(bool front, bool picture) {
  if (!picture) return;
  auto& m = *m_bindModel;
  // The thumbnail is missing when the flow runs without the step rows; the picture is saved all
  // the same.
  if (const auto& thumbnail = front ? m_idCarFrontImage : m_idCarBackImage)
    thumbnail->setImage(front ? m.img3big() : m.img4big());
  m.saveToLocal();
}

// After a failed upload the side must have no id, because doNetworkTask takes a present id as
// proof that the side is done.
void YVRelatedViewController::clearImageId(bool front) {
  if (front)
    m_bindModel->setImgId3(std::nullopt);
  else
    m_bindModel->setImgId4(std::nullopt);
}

// Silent uploads report no error to the user. Success carries the chain on to the next request,
// which may be the registration if the recording has come in meanwhile; failure uses up one of the
// retries.
void YVRelatedViewController::backgroundUploadAnswered(bool front, bool picture, bool isSuccess) {
  if (isSuccess) {
    uploadedSide(front, picture);
    doNetworkTask(true);
    // The next upload of the chain gets its own tries.
    m_repeatCount = 5;
  } else {
    clearImageId(front);
    automaticRetry();
  }
}

// Success goes through certifyClick rather than doNetworkTask, because the next step may be a
// capture: after the front picture is uploaded, the camera opens for the back. Failure shows the
// error and leaves the next try to the user.
void YVRelatedViewController::userUploadAnswered(bool front, bool picture, bool isSuccess,
                                                 const std::optional<std::string>& code) {
  if (m_certifyBtn) m_certifyBtn->setTitle_forState(std::string("继续"), platform::ControlState::Normal);
  if (isSuccess) {
    uploadedSide(front, picture);
    certifyClick();
  } else {
    clearImageId(front);
    defaultResolveErrorCode(code);
  }
}

// Silent and user-started registrations are handled alike. On failure the ids and the recording
// stay in the model, so a press of the retry button goes straight back to registering.
void YVRelatedViewController::registrationAnswered(bool isSuccess, const std::optional<std::string>& code) {
  auto& m = *m_bindModel;
  if (!isSuccess) {
    defaultResolveErrorCode(code);
    return;
  }
  // The saved data is removed only after success, so a finished binding is not offered for
  // resuming while a failed one still can be.
  m.deleteFromLocal();
  if (m.backToCenter())
    finishToResult(true);
  else
    finishWithCode(0, "成功");
}

// Adds a way to retry to the base's handling: the button gets the retry title and becomes visible
// even in the flow that hides it. This happens in a later turn of the main queue, so the result of
// the base's handling is returned before the button changes.
bool YVRelatedViewController::defaultResolveErrorCode(const std::optional<std::string>& code) {
  auto weak = weakSelf();
  platform::DispatchQueue::main()->async([weak] {
    auto self = weak.lock();
    if (!self || !self->m_certifyBtn) return;
    self->m_certifyBtn->setTitle_forState(std::string("重试"), platform::ControlState::Normal);
    self->m_certifyBtn->setHidden(false);
  });
  return YVBaseViewController::defaultResolveErrorCode(code);
}

// ---------------------------------------------------------------------------------------------
// Identity form

void YVRelatedViewController::beginANimation() {
  // m_detailView also serves as the sign that the form is open, so a second tap on the identity
  // line does not stack another form. closeForm must reset it, or the form could not be opened
  // again.
  if (m_detailView || !m_bindModel) return;
  const auto screen = platform::device::mainScreenBounds();
  const double W = screen.width, H = screen.height;
  m_PickerBackView = platform::View::create(Rect::make(0, 0, W, H));
  m_PickerBackView->setBackgroundColor(Color::rgba(0, 0, 0, 0.5));
  auto weak = weakSelf();
  auto dimTap = platform::TapGestureRecognizer::create([weak](platform::GestureRecognizer& tap) {
    // Only the dimmed area closes the form: taps on the panel's fields and buttons are theirs.
    auto self = weak.lock();
    if (!self || !self->m_detailView) return;
    // The tap is measured in the panel's own coordinates, so the test stays right wherever the
    // slide or the keyboard has moved the panel.
    const auto at = tap.locationInView(self->m_detailView);
    if (!self->m_detailView->bounds().contains(at)) self->cancelClick();
  });
  dimTap->setCancelsTouchesInView(false);
  m_PickerBackView->addGestureRecognizer(dimTap);
  view()->addSubview(m_PickerBackView);

  // The panel starts with no width at the right edge and grows as it slides in to 30 points from
  // the left. Its contents are laid out for the final width of W - 60: on a width of 375 the panel
  // is 315 wide and the fields run from 70 to 305.
  m_detailView = platform::View::create(Rect::make(W, 80, 0, 210));
  m_detailView->setBackgroundColor(Color::white(0.33));
  m_detailView->layer()->setCornerRadius(10);
  m_PickerBackView->addSubview(m_detailView);

  auto title = platform::Label::create(Rect::make(10, 10, 200, 40));
  title->setText(std::string("身份证信息"));
  title->setFont(Font::named("Helvetica-BoldOblique", 20).value_or(Font::boldSystemFont(20)));
  title->setTextColor(Color::whiteColor());
  m_detailView->addSubview(title);
  // Captures by reference, which holds only because the helper is called before this method
  // returns. The current value is filled in so that an earlier entry can be corrected.
  auto field = [&](const char* caption, double y, const std::optional<std::string>& value) {
    auto label = platform::Label::create(Rect::make(20, y, 45, 30));
    label->setText(std::string(caption));
    label->setTextColor(Color::whiteColor());
    label->setFont(Font::systemFont(17));
    m_detailView->addSubview(label);
    auto text = platform::TextView::create(Rect::make(70, y, W - 140, 30));
    text->setFont(Font::systemFont(16));
    text->setTextColor(Color::whiteColor());
    text->setBackgroundColor(Color::clear());
    text->layer()->setCornerRadius(10);
    text->setTintColor(Color::rgba(1.0, 0.5, 0.0));
    text->setText(value.value_or(""));
    // As the delegate, the screen sees each edit and can turn the return key into closing the
    // keyboard.
    text->setDelegate(std::static_pointer_cast<platform::TextViewDelegate>(
        std::static_pointer_cast<YVRelatedViewController>(shared_from_this())));
    m_detailView->addSubview(text);
    auto underline = platform::View::create(Rect::make(70, y + 30, W - 150, 1));
    underline->setBackgroundColor(rgb(32, 178, 170));
    m_detailView->addSubview(underline);
    return text;
  };
  m_txt01 = field("姓 名:", 51, m_bindModel->memberName());
  m_txt02 = field("号 码:", 111, m_bindModel->idcard());
  auto button = [&](const char* text, double x, std::function<void()> action) {
    auto b = platform::Button::create(Rect::make(x, 170, 40, 30));
    b->setTitle_forState(std::string(text), platform::ControlState::Normal);
    b->setTitleColor_forState(rgb(3, 168, 158), platform::ControlState::Normal);
    b->setTitleColor_forState(Color::white(0.67), platform::ControlState::Selected);
    b->titleLabel()->setFont(Font::systemFont(15));
    b->setBackgroundColor(Color::clear());
    b->addTarget_forControlEvents([action = std::move(action)](platform::Control&) { action(); },
                                  platform::ControlEvent::TouchUpInside);
    m_detailView->addSubview(b);
  };
  // The confirm button spans 245 to 285 on a width of 375 and the cancel button 195 to 235, so
  // cancel sits to its left with a gap of 10.
  button("确定", W - 130, [weak] {
    if (auto self = weak.lock()) self->okClick();
  });
  button("取消", W - 180, [weak] {
    if (auto self = weak.lock()) self->cancelClick();
  });
  auto panel = m_detailView;
  platform::View::animateWithDuration(0.5, [panel, W, H] { panel->setFrame(Rect::make(30, H * 0.15, W - 60, 210)); });
}

// Nothing reaches the model until both fields have passed, so a rejected entry leaves the form
// open and the old identity in place. The number is made upper case before validation, so the
// checked text is exactly what is stored and shown.
void YVRelatedViewController::okClick() {
  if (!m_txt01 || !m_txt02 || !m_bindModel) return;
  const std::string name = m_txt01->text();
  const std::string number = upperCased(m_txt02->text()).value_or("");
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
  m_bindModel->setMemberName(name);
  m_bindModel->setIdcard(number);
  // What was accepted, whatever its length.
  if (m_messgaeLable) m_messgaeLable->setText(name + "," + number);
  m_bindModel->saveToLocal();
  m_txt01->resignFirstResponder();
  m_txt02->resignFirstResponder();
  auto weak = weakSelf();
  auto panel = m_detailView;
  const double W = platform::device::mainScreenBounds().width;
  platform::View::animateWithDuration(
      0.5, [panel, W] { panel->setFrame(Rect::make(W, 80, panel->frame().size.width, panel->frame().size.height)); },
      [weak](bool) {
        auto self = weak.lock();
        if (!self) return;
        // The form must be closed before the flow goes on: certifyClick may present a capture
        // screen, which should not open over a form still sliding out.
        self->closeForm(0);
        self->certifyClick();
      });
}

// The argument is not used. Each pointer is tested or simply reset, so a second call, as after two
// taps on the dimmed area, does no harm.
void YVRelatedViewController::closeForm(double) {
  if (m_detailView) m_detailView->removeFromSuperview();
  if (m_PickerBackView) m_PickerBackView->removeFromSuperview();
  m_detailView.reset();
  m_PickerBackView.reset();
  m_txt01.reset();
  m_txt02.reset();
}

// What was typed is dropped with the fields, and the model keeps the identity it had. The form
// counts as open until the slide has ended, because only closeForm resets m_detailView.
void YVRelatedViewController::cancelClick() {
  if (!m_detailView) return;
  if (m_txt01) m_txt01->resignFirstResponder();
  if (m_txt02) m_txt02->resignFirstResponder();
  auto weak = weakSelf();
  auto panel = m_detailView;
  const double W = platform::device::mainScreenBounds().width;
  platform::View::animateWithDuration(
      0.4, [panel, W] { panel->setFrame(Rect::make(W, 80, panel->frame().size.width, panel->frame().size.height)); },
      [weak](bool) {
        if (auto self = weak.lock()) self->closeForm(0);
      });
}

// Lifts the panel to 8.5 % of the screen height to make room for the keyboard, from 100 to about
// 57 points on a height of 667. Only the vertical position changes; x and size are taken from the
// current frame.
void YVRelatedViewController::keyboardDidShow(double duration) {
  if (!m_detailView) return;
  auto panel = m_detailView;
  const double H = platform::device::mainScreenBounds().height;
  platform::View::animateWithDuration(duration, [panel, H] {
    auto f = panel->frame();
    panel->setFrame(Rect::make(f.origin.x, H * 0.085, f.size.width, f.size.height));
  });
}

// Brings the panel down to 20 % of the height, about 133 points on a height of 667, which is a
// little lower than where it first opened.
void YVRelatedViewController::keyboardDidHidden() {
  if (!m_detailView) return;
  auto panel = m_detailView;
  const double H = platform::device::mainScreenBounds().height;
  platform::View::animateWithDuration(0.2, [panel, H] {
    auto f = panel->frame();
    panel->setFrame(Rect::make(f.origin.x, H * 0.2, f.size.width, f.size.height));
  });
}

// The fields hold one line each, so a lone line break, which the return key produces, closes the
// keyboard and is not inserted.
bool YVRelatedViewController::textView_shouldChangeTextInRange_replacementText(platform::TextView& textView,
                                                                                platform::TextRange,
                                                                                const std::string& text) {
  if (text == "\n") {
    textView.resignFirstResponder();
    return false;
  }
  return true;
}

void YVRelatedViewController::downloadImage3() {
  if (!m_bindModel) return;
  auto weak = weakSelf();
  // The fetch blocks, so it runs on the operation queue, with the address copied in advance so
  // that the model is not read from another thread. An operation still queued when the screen goes
  // away sees its cancellation and skips the fetch.
  getNSOperationQueue()->addOperation([weak, url = m_bindModel->img3url()](const platform::Operation& op) {
    if (op.isCancelled()) return;
    auto image = yvFetchImageSynchronously(url);
    // Views may be touched only on the main thread, and by then the screen or its thumbnail may be
    // gone, so both are tested.
    platform::DispatchQueue::main()->async([weak, image] {
      auto self = weak.lock();
      if (self && self->m_idCarFrontImage) self->m_idCarFrontImage->setImage(image);
    });
  });
}

// The back side's counterpart of downloadImage3. The two are separate operations, so they may
// finish in either order, and each writes only to its own thumbnail.
void YVRelatedViewController::downloadImage4() {
  if (!m_bindModel) return;
  auto weak = weakSelf();
  getNSOperationQueue()->addOperation([weak, url = m_bindModel->img4url()](const platform::Operation& op) {
    if (op.isCancelled()) return;
    auto image = yvFetchImageSynchronously(url);
    platform::DispatchQueue::main()->async([weak, image] {
      auto self = weak.lock();
      if (self && self->m_idCarBackImage) self->m_idCarBackImage->setImage(image);
    });
  });
}

}  // namespace brivan
