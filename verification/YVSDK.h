// The verification facade. Hosts (and the card-opening facade, at registration) configure the
// verification client's credentials here, start real-name bindings in seven forms, take one photo of
// an identity card, and cancel the facade's own requests by task number.
//
//   brivan::YVSDK::configWithAppId_withAppSecret("app", "secret");
//   brivan::YVSDK::bindForUid_withMobile_withCallback("u1", "13800000000",
//       [](std::int32_t code, const std::optional<std::string>& message) { /* main thread, once */ });
//
// A binding presents the binding flow over the application's top screen and reports once, after its
// screens have gone (result codes 0-8 of YVSDKModel). The second callback form hands a YVBinder with
// code 0, so that the host decides when the registration is sent. A binding with the result screen
// (the uid-and-mobile forms and the name-and-number form) reports through the first form only.
// A binding without a user id cannot be sent: it is refused with (2, "uid为空或错误") on the next turn of the main loop, and
// nothing is shown. Other service models (YVSDKModel and its subclasses) and YVBinder are public too.
// Threading: main thread only; every callback runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/graphics/Image.h"
#include "verification/Models/YVBindModel.h"
#include "verification/Models/YVMemberDetailModel.h"

namespace brivan {

// (code, image or none) of the card photo.
using YVImageCallBack = std::function<void(std::int32_t code, const platform::Image::Ptr& image)>;

class BRIVAN_EXPORT YVSDK {
 public:
  // Stores the credentials every later call carries, with the device's system name and version, and
  // makes the process's facade instance the first time.
  static void configWithAppId_withAppSecret(std::optional<std::string> appId, std::optional<std::string> appSecret);
  // 1-4: the (empty) member-detail slots; 5 and 6: the facade's own binding model; others: nothing.
  static void cancelTask(std::uint64_t task);

  // Variant A: the user types name and number; identity data kept on the device between attempts;
  // the result screen after success.
  static void bindForUid_withMobile_withCallback(const std::optional<std::string>& uid,
                                                 const std::optional<std::string>& mobile, YVCallBack callback);
  static void bindForUid_withMobile_withCallback2(const std::optional<std::string>& uid,
                                                  const std::optional<std::string>& mobile, YVCallBack2 callback);
  // Variant B: name and number from the host (the number upper-cased); the result screen after success.
  static void bindForUid_withMobile_withName_withIDcardNumber_withCallback(const std::optional<std::string>& uid,
                                                                           const std::optional<std::string>& mobile,
                                                                           const std::optional<std::string>& name,
                                                                           const std::optional<std::string>& idcard,
                                                                           YVCallBack callback);
  // Variant C: card pictures from the host; called back at once after the registration.
  static void bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
      const std::optional<std::string>& uid, const std::optional<std::string>& mobile,
      const std::optional<std::string>& name, const std::optional<std::string>& idcard, platform::Image::Ptr head,
      platform::Image::Ptr back, bool showInfoView, YVCallBack callback);
  static void bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback2(
      const std::optional<std::string>& uid, const std::optional<std::string>& mobile,
      const std::optional<std::string>& name, const std::optional<std::string>& idcard, platform::Image::Ptr head,
      platform::Image::Ptr back, bool showInfoView, YVCallBack2 callback);
  // Variant D: card picture addresses from the host; a missing mobile number is sent as eleven zeros.
  static void
  bindForUid_withMobile_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback(
      const std::optional<std::string>& uid, const std::optional<std::string>& mobile,
      const std::optional<std::string>& name, const std::optional<std::string>& idcard,
      const std::optional<std::string>& headUrl, const std::optional<std::string>& backUrl, bool showInfoView,
      YVCallBack callback);
  static void
  bindForUid_withMobile_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback2(
      const std::optional<std::string>& uid, const std::optional<std::string>& mobile,
      const std::optional<std::string>& name, const std::optional<std::string>& idcard,
      const std::optional<std::string>& headUrl, const std::optional<std::string>& backUrl, bool showInfoView,
      YVCallBack2 callback);

  // One card photo for the host: (0, picture), (1, none) when the user leaves, (7 / 8, none) without
  // microphone / camera, (2, none) at once without a uid. A picture is also uploaded for the uid once
  // the facade is configured.
  static void takeCardWithUid_withNotice_withImageCallback(const std::optional<std::string>& uid,
                                                           const std::optional<std::string>& notice,
                                                           YVImageCallBack callback);

  // The process's instance (none before the first configuration) and its task slots.
  static std::shared_ptr<YVSDK> yvsdk();
  const std::shared_ptr<YVMemberDetailModel>& mdModel1() const { return m_mdModel1; }
  const std::shared_ptr<YVMemberDetailModel>& mdModel2() const { return m_mdModel2; }
  const std::shared_ptr<YVMemberDetailModel>& mdModel3() const { return m_mdModel3; }
  const std::shared_ptr<YVMemberDetailModel>& mdModel4() const { return m_mdModel4; }
  const std::shared_ptr<YVMemberDetailModel>& mdModel6() const { return m_mdModel6; }
  const std::shared_ptr<YVBindModel>& bindModel() const { return m_bindModel; }

  ~YVSDK();
  // Drops the process's instance (tests).
  static void resetForTesting();

 private:
  YVSDK();
  std::shared_ptr<YVMemberDetailModel> m_mdModel1, m_mdModel2, m_mdModel3, m_mdModel4;
  std::shared_ptr<YVMemberDetailModel> m_mdModel6;
  std::shared_ptr<YVBindModel> m_bindModel;
};

}  // namespace brivan
