/*
 * The public entry points of the verification SDK: they take the host's calls and start the
 * binding or card capture screens. Each bind function first runs refused(), which stops a call
 * without a user id and answers it later on the main queue, and otherwise hands its arguments to
 * YVRelatedViewController. One shared instance, made by the first configuration, holds the models
 * that cancelTask() and the card upload work on. The bind functions do not need that instance:
 * without an app id they log a warning and go on.
 */
#include "verification/YVSDK.h"

#include "platform/core/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "verification/Models/YVSDKModel.h"
#include "verification/Tools/NIMLog.h"
#include "verification/Tools/YVBaseViewController.h"
#include "verification/VC/YVCardCapViewController.h"
#include "verification/VC/YVRelatedViewController.h"

namespace brivan {

namespace {

constexpr const char* kTag = "YVSDK";

// Returned by reference so that configuration and reset can assign the pointer in place. It is
// null until the first configuration, so callers test it before use.
std::shared_ptr<YVSDK>& instance() {
  static std::shared_ptr<YVSDK> yvsdk;
  return yvsdk;
}

// An absent uid and an empty one count the same; a blank such as " " passes.
bool hasUid(const std::optional<std::string>& uid) { return uid && !uid->empty(); }

// Without an app id the service refuses the session ("MSG-0027"): the screens come up and the binding
// fails. Said here, where the host's developer looks first.
void warnWithoutAppId() {
  const auto& appId = YVSDKModel::clientAppId();
  if (!appId)
    platform::log::warning(kTag, "not configured (configWithAppId_withAppSecret): the service will refuse the binding");
  else if (appId->empty())
    platform::log::warning(kTag, "the app id is empty: the service will refuse the binding");
}

// Every command carries the user id, so a binding without one could only fail at the service: it is
// refused here, with the service's own code for it, after the call has returned. A binding that
// starts gives its uid to the client log as it is shown; a refused one changes nothing.
template <typename Report>
bool refuseWithoutUid(const std::optional<std::string>& uid, Report report) {
  // False means the caller should go on with the binding, true that it must return at once because
  // the answer is already queued. For uid "" the call logs, queues the report and returns true;
  // for "u1" the report is discarded without being run.
  if (hasUid(uid)) {
    warnWithoutAppId();
    return false;
  }
  platform::log::warning(kTag, "BVKErrorLog：绑定需要uid");
  // Queued even when already on the main thread, so the host's callback does not run inside its
  // own bind call.
  platform::DispatchQueue::main()->async([report = std::move(report)]() mutable { report(); });
  return true;
}

bool refused(const std::optional<std::string>& uid, const YVCallBack& callback) {
  // The callback is copied into the report, because the caller's parameter is gone by the time the
  // queue runs it. The copy also leaves the original intact for the caller to move on when the
  // binding is not refused.
  return refuseWithoutUid(uid, [callback] {
    if (callback) callback(YVSDKModel::getResultCodeByModelCode("MSG-0028"), YVNetModel::getCodeDescription("MSG-0028"));
  });
}

// Chosen by the callback's type. This form takes a third argument, passed as null because no
// binding was started.
bool refused(const std::optional<std::string>& uid, const YVCallBack2& callback) {
  return refuseWithoutUid(uid, [callback] {
    if (callback)
      callback(YVSDKModel::getResultCodeByModelCode("MSG-0028"), YVNetModel::getCodeDescription("MSG-0028"), nullptr);
  });
}

}  // namespace

// The binding model starts without a uid, since configuration comes before any user is known.
YVSDK::YVSDK() : m_mdModel6(YVMemberDetailModel::create()), m_bindModel(YVBindModel::initWithUid(std::nullopt)) {}

YVSDK::~YVSDK() {
  m_mdModel6.reset();
  m_bindModel.reset();
}

std::shared_ptr<YVSDK> YVSDK::yvsdk() { return instance(); }

// Drops only the reference held here: an owner of a pointer obtained from yvsdk() keeps the object
// alive. The credentials handed to YVSDKModel are not cleared by this line.
void YVSDK::resetForTesting() { instance().reset(); }

void YVSDK::configWithAppId_withAppSecret(std::optional<std::string> appId, std::optional<std::string> appSecret) {
  YVSDKModel::configWithAppId_withAppSecret(std::move(appId), std::move(appSecret));
  // A repeated call passes on the new credentials but keeps the existing instance, so models in
  // use are not replaced.
  if (!instance()) instance() = std::shared_ptr<YVSDK>(new YVSDK());
}

void YVSDK::cancelTask(std::uint64_t task) {
  // A local copy keeps the instance alive until the cancel has returned.
  auto sdk = instance();
  if (!sdk) return;
  std::shared_ptr<YVNetModel> model;
  switch (task) {
    case 1: model = sdk->m_mdModel1; break;
    case 2: model = sdk->m_mdModel2; break;
    case 3: model = sdk->m_mdModel3; break;
    case 4: model = sdk->m_mdModel4; break;
    // Tasks 5 and 6 share the binding model, so either number cancels the same one. A number
    // outside 1 to 6 leaves the pointer null and the call does nothing.
    case 5:
    case 6: model = sdk->m_bindModel; break;
    default: break;
  }
  if (model) model->cancel();
}

void YVSDK::bindForUid_withMobile_withCallback(const std::optional<std::string>& uid,
                                               const std::optional<std::string>& mobile, YVCallBack callback) {
  // Must come before the move below: a refusal needs the callback still filled.
  if (refused(uid, callback)) return;
  YVRelatedViewController::popForUid_forMobileNo_withCallback(uid, mobile, std::move(callback));
}

void YVSDK::bindForUid_withMobile_withCallback2(const std::optional<std::string>& uid,
                                                const std::optional<std::string>& mobile, YVCallBack2 callback) {
  if (refused(uid, callback)) return;
  YVRelatedViewController::popForUid_forMobileNo_withCallback2(uid, mobile, std::move(callback));
}

void YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withCallback(const std::optional<std::string>& uid,
                                                                         const std::optional<std::string>& mobile,
                                                                         const std::optional<std::string>& name,
                                                                         const std::optional<std::string>& idcard,
                                                                         YVCallBack callback) {
  if (refused(uid, callback)) return;
  YVRelatedViewController::popForUid_withMobileNo_withName_withIDcardNumber_withCallback(uid, mobile, name, idcard,
                                                                                        std::move(callback));
}

void YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
    const std::optional<std::string>& uid, const std::optional<std::string>& mobile,
    const std::optional<std::string>& name, const std::optional<std::string>& idcard, platform::Image::Ptr head,
    platform::Image::Ptr back, bool showInfoView, YVCallBack callback) {
  // The images are moved only once the uid has been accepted, like the callback.
  if (refused(uid, callback)) return;
  YVRelatedViewController::
      popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
          uid, mobile, name, idcard, std::move(head), std::move(back), showInfoView, std::move(callback));
}

void YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback2(
    const std::optional<std::string>& uid, const std::optional<std::string>& mobile,
    const std::optional<std::string>& name, const std::optional<std::string>& idcard, platform::Image::Ptr head,
    platform::Image::Ptr back, bool showInfoView, YVCallBack2 callback) {
  if (refused(uid, callback)) return;
  YVRelatedViewController::
      popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback2(
          uid, mobile, name, idcard, std::move(head), std::move(back), showInfoView, std::move(callback));
}

void YVSDK::
    bindForUid_withMobile_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback(
        const std::optional<std::string>& uid, const std::optional<std::string>& mobile,
        const std::optional<std::string>& name, const std::optional<std::string>& idcard,
        const std::optional<std::string>& headUrl, const std::optional<std::string>& backUrl, bool showInfoView,
        YVCallBack callback) {
  if (refused(uid, callback)) return;
  YVRelatedViewController::
      popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback(
          uid, mobile, name, idcard, headUrl, backUrl, showInfoView, std::move(callback));
}

void YVSDK::
    bindForUid_withMobile_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback2(
        const std::optional<std::string>& uid, const std::optional<std::string>& mobile,
        const std::optional<std::string>& name, const std::optional<std::string>& idcard,
        const std::optional<std::string>& headUrl, const std::optional<std::string>& backUrl, bool showInfoView,
        YVCallBack2 callback) {
  if (refused(uid, callback)) return;
  YVRelatedViewController::
      popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback2(
          uid, mobile, name, idcard, headUrl, backUrl, showInfoView, std::move(callback));
}

void YVSDK::takeCardWithUid_withNotice_withImageCallback(const std::optional<std::string>& uid,
                                                         const std::optional<std::string>& notice,
                                                         YVImageCallBack callback) {
  // A refused call leaves the client log to whatever runs.
  if (!hasUid(uid)) {
    // Unlike a refused binding, this answer is given directly, before the function returns.
    if (callback) callback(2, nullptr);
    return;
  }
  NIMLog::setUid(uid);
  auto screen = YVCardCapViewController::create();
  screen->setNoticIDRtr(notice);
  screen->setUseFaceDetect(false);
  // The uid is captured by value because the screen answers long after this call has ended. The
  // host gets its picture first, so the upload that follows can neither delay nor change that
  // answer.
  screen->setImgBacker([uid, callback = std::move(callback)](std::int32_t code, const platform::Image::Ptr& image) {
    if (callback) callback(code, image);
    // Only code 0 together with an image leads to an upload.
    if (code != 0 || !image) return;
    // Without configuration there is no instance and no credentials: the host keeps its picture.
    auto sdk = instance();
    // Looked up when the picture arrives, not when the screen opens, so a configuration made in
    // between counts.
    if (!sdk) return;
    // The upload's result goes to the debug log alone; the host is not called a second time.
    sdk->m_mdModel6->uploadCardImage_withUid_withTag_withYVCallback(
        image, uid, 5, [](std::int32_t, const std::optional<std::string>& message) {
          platform::log::debug(kTag, "-----上传图片成功" + message.value_or(""));
        });
  });
  auto presenter = YVBaseViewController::appHeadViewController();
  if (presenter) presenter->presentViewController_animated_completion(screen, true);
}

}  // namespace brivan
