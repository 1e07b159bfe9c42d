// The binding flow: one real-name binding of a host user from the user-id check through the identity
// form, both card captures and the liveness recording to the uploads and the registration. It is
// presented over the application's top screen by one of seven class methods (the facade's), keeps
// everything in its YVBindModel and reports exactly once through the model, after it has dismissed
// itself, or hands over to the result screen (backToCenter).
//
//   brivan::YVRelatedViewController::popForUid_forMobileNo_withCallback("u1", "13800000000",
//       [](std::int32_t code, const std::optional<std::string>& message) { ... });
//
// Request tags (kCheckTag and the step tags below): each odd tag is a step of the silent background
// chain, the even tag after it the same step started by the user, under the overlay. At most one
// request is in flight; a step asked for meanwhile is picked up by the chain.
// Threading: main thread only; picture downloads of the address entries run on the screen's queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/NotificationCenter.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressHUD.h"
#include "platform/ui/TextView.h"
#include "verification/Models/YVBindModel.h"
#include "verification/Tools/YVBaseViewController.h"
#include "verification/VC/YVCaptureLauncher.h"
#include "verification/VC/YVRollingLabel.h"

namespace brivan {

class BRIVAN_EXPORT YVRelatedViewController : public YVBaseViewController,
                                              public platform::TextViewDelegate,
                                              public YVCaptureLauncher {
 public:
  static std::shared_ptr<YVRelatedViewController> create();
  ~YVRelatedViewController() override;
  std::string className() const override { return "YVRelatedViewController"; }

  // --- Entries (each presents a new flow; the flow returns at once).
  static std::shared_ptr<YVRelatedViewController> popForUid_forMobileNo_withCallback(
      const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo, YVCallBack callback);
  static std::shared_ptr<YVRelatedViewController> popForUid_forMobileNo_withCallback2(
      const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo, YVCallBack2 callback);
  static std::shared_ptr<YVRelatedViewController> popForUid_withMobileNo_withName_withIDcardNumber_withCallback(
      const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo,
      const std::optional<std::string>& name, const std::optional<std::string>& idcard, YVCallBack callback);
  static std::shared_ptr<YVRelatedViewController>
  popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
      const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo,
      const std::optional<std::string>& name, const std::optional<std::string>& idcard, platform::Image::Ptr head,
      platform::Image::Ptr back, bool showInfoView, YVCallBack callback);
  static std::shared_ptr<YVRelatedViewController>
  popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback2(
      const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo,
      const std::optional<std::string>& name, const std::optional<std::string>& idcard, platform::Image::Ptr head,
      platform::Image::Ptr back, bool showInfoView, YVCallBack2 callback);
  static std::shared_ptr<YVRelatedViewController>
  popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback(
      const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo,
      const std::optional<std::string>& name, const std::optional<std::string>& idcard,
      const std::optional<std::string>& headUrl, const std::optional<std::string>& backUrl, bool showInfoView,
      YVCallBack callback);
  static std::shared_ptr<YVRelatedViewController>
  popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback2(
      const std::optional<std::string>& uid, const std::optional<std::string>& mobileNo,
      const std::optional<std::string>& name, const std::optional<std::string>& idcard,
      const std::optional<std::string>& headUrl, const std::optional<std::string>& backUrl, bool showInfoView,
      YVCallBack2 callback);

  // --- The flow.
  void createMyView() override;
  void doOnceAfterViewDidAppear() override;
  void viewWillDisappear(bool animated) override;
  void createMyView2();
  void doNetworkTask(bool background);
  void certifyClick();
  void goCapture_string(bool front, const std::string& notice);
  void faceCertify();
  void cancelAction();
  void loadingBegin_forTag(const std::shared_ptr<YVNetModel>& model, std::int64_t tag) override;
  void loadingBack_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>& model, std::int64_t tag, bool isSuccess,
                                         const std::optional<std::string>& code) override;
  bool defaultResolveErrorCode(const std::optional<std::string>& code) override;
  // The resume question's answer: 0 "重新认证", 1 "好的".
  void alertView_clickedButtonAtIndex(int index);

  // --- Identity form.
  void beginANimation();
  void okClick();
  void cancelClick();
  void keyboardDidShow(double duration);
  void keyboardDidHidden();
  bool textView_shouldChangeTextInRange_replacementText(platform::TextView& textView, platform::TextRange range,
                                                        const std::string& text) override;
  void downloadImage3();
  void downloadImage4();

  // --- State.
  const std::shared_ptr<YVBindModel>& bindModel() const { return m_bindModel; }
  void setBindModel(std::shared_ptr<YVBindModel> model) { m_bindModel = std::move(model); }
  std::int64_t loadingTag() const { return m_loadingTag; }
  std::int64_t repeatCount() const { return m_repeatCount; }
  const std::shared_ptr<platform::Button>& certifyBtn() const { return m_certifyBtn; }
  const std::shared_ptr<platform::Label>& messgaeLable() const { return m_messgaeLable; }
  const std::shared_ptr<platform::ImageView>& idCarFrontImage() const { return m_idCarFrontImage; }
  const std::shared_ptr<platform::ImageView>& idCarBackImage() const { return m_idCarBackImage; }
  const std::shared_ptr<platform::ImageView>& scanImage() const { return m_scanImage; }
  const std::shared_ptr<platform::View>& detailView() const { return m_detailView; }
  const std::shared_ptr<platform::TextView>& txt01() const { return m_txt01; }
  const std::shared_ptr<platform::TextView>& txt02() const { return m_txt02; }
  const std::shared_ptr<platform::ProgressHUD>& hud() const { return m_hud; }
  // Whether the flow has ended (dismissed with a callback or handed over).
  bool isFinished() const { return m_finished; }

  static constexpr long kBarTag = 99;

  // --- Request tags.
  static constexpr std::int64_t kCheckTag = 0;
  static constexpr std::int64_t kFrontPictureTag = 1;
  static constexpr std::int64_t kBackPictureTag = 3;
  static constexpr std::int64_t kRegistrationTag = 7;
  static constexpr std::int64_t kFrontAddressTag = 11;
  static constexpr std::int64_t kBackAddressTag = 13;
  // The tag of a step: the chain's, or the user's own.
  static constexpr std::int64_t stepTag(std::int64_t backgroundTag, bool background) {
    return background ? backgroundTag : backgroundTag + 1;
  }

 protected:
  YVRelatedViewController() = default;
  // The capture screens come from makeCardCapture() and makeLiveCapture() (YVCaptureLauncher),
  // which a subclass of this screen may replace.

 private:
  static std::shared_ptr<YVRelatedViewController> present(std::shared_ptr<YVBindModel> model);
  // Dismisses the flow, then reports (once).
  void finishWithCode(std::int32_t code, const std::optional<std::string>& message);
  void finishToResult(bool isBind);
  void askToResume();
  void startCollecting();
  std::shared_ptr<platform::View> stepRow(double y, double height, int index);
  void automaticRetry();
  // --- Answers, one handler per kind.
  void checkAnswered(bool isSuccess, const std::optional<std::string>& code);
  void backgroundUploadAnswered(bool front, bool picture, bool isSuccess);
  void userUploadAnswered(bool front, bool picture, bool isSuccess, const std::optional<std::string>& code);
  void registrationAnswered(bool isSuccess, const std::optional<std::string>& code);
  // A side's picture is on the service: its thumbnail and the device cache (addresses: nothing).
  void uploadedSide(bool front, bool picture);
  void clearImageId(bool front);
  void raiseBusyOverlay();
  void closeForm(double duration);
  std::weak_ptr<YVRelatedViewController> weakSelf();

  std::shared_ptr<YVBindModel> m_bindModel;
  std::shared_ptr<platform::ProgressHUD> m_hud;
  std::int64_t m_loadingTag = -1;
  std::int64_t m_repeatCount = 5;
  std::shared_ptr<platform::Button> m_certifyBtn;
  std::shared_ptr<platform::ImageView> m_idCarFrontImage, m_idCarBackImage, m_scanImage;
  std::shared_ptr<platform::Label> m_messgaeLable;
  std::shared_ptr<YVRollingLabel> m_lable;
  std::shared_ptr<platform::View> m_PickerBackView, m_detailView;
  std::shared_ptr<platform::TextView> m_txt01, m_txt02;
  std::shared_ptr<platform::NotificationObservation> m_keyboardShown, m_keyboardHidden;
  bool m_stepScreenBuilt = false;
  bool m_finished = false;
  // Finished and dismissing itself to show the result screen (stays true; the flow goes then).
  bool m_handingOver = false;
};

}  // namespace brivan
