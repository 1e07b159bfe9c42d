// One real-name binding from start to end: the host's user id and mobile number, the identity data
// (name, identity number, card images and their ids on the service), the liveness result, the flags
// the facade chose and the host's callback. It sends the session start ("INIT_V3"), the card image
// uploads ("UPLOAD_IMG_V3"), the registration ("REGISTER_V3") and the unbinding ("UNBIND_UID_V3"),
// keeps its identity data in the user defaults when useCache is on, and reports to the host once.
//
//   auto bind = YVBindModel::initWithUid("u1");
//   bind->checkExistWithTag_withModelDelegate(0, screen);
//
// A registration asked for without a name, an identity number or the liveness video id is not sent:
// it fails with "MSG-0001" (缺少参数) like an answer would, on a later turn of the main loop.
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/Image.h"
#include "verification/Models/YVLiveModel.h"
#include "verification/Models/YVSDKModel.h"

namespace brivan {

class YVBinder;

// (facade result code, message, binder or none).
using YVCallBack2 = std::function<void(std::int32_t code, const std::optional<std::string>& message,
                                       const std::shared_ptr<YVBinder>& binder)>;

class BRIVAN_EXPORT YVBindModel : public YVSDKModel {
 public:
  static std::shared_ptr<YVBindModel> create();
  static std::shared_ptr<YVBindModel> initWithUid(std::optional<std::string> uid);
  std::string className() const override { return "YVBindModel"; }

  std::optional<std::string> PK() const override { return m_uid; }
  YVBindModel& fromDictionary(const Json& dictionary) override;
  std::optional<Json> toDictionary() const override;

  void doCallback_msg(std::int32_t code, const std::optional<std::string>& msg);

  void checkExistWithTag_withModelDelegate(std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate);
  void uploadIDcardImage_isHead_withTag_withModelDelegate(platform::Image::Ptr image, bool isHead, std::int64_t tag,
                                                         std::weak_ptr<YVModelDelegate> delegate);
  void uploadIDcardImageUrl_isHead_withTag_withModelDelegate(const std::optional<std::string>& url, bool isHead,
                                                            std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate);
  void toRegisterWithTag_withCompletionHandler(std::int64_t tag, CompletionHandler handler);
  void toRegisterWithTag_withModelDelegate(std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate);
  void toRegisterWithName_withIDcard_withTag_withModelDelegate(const std::optional<std::string>& name,
                                                              const std::optional<std::string>& idcard,
                                                              std::int64_t tag,
                                                              std::weak_ptr<YVModelDelegate> delegate);
  void unBindForUid_forReasonCode_forReasonRemark_withTag_withYVCallback(const std::optional<std::string>& uid,
                                                                        std::int32_t reasonCode,
                                                                        const std::optional<std::string>& remark,
                                                                        std::int64_t tag, YVCallBack callback);

  bool fillValues_forTag_forParams(const Json& answer, std::int64_t tag, const Json& params) override;

  // The envelope of the registration as it would be sent (also what decides whether it can be).
  Json registerEnvelope(bool modified, const std::optional<std::string>& name,
                        const std::optional<std::string>& idcard) const;
  // The image ids in registration order, ending before the first that is missing.
  Json imgIds() const;
  static std::string reasonCodeText(std::int32_t reasonCode);

  // Accessors.
  bool isCallback2() const { return m_isCallback2; }
  void setIsCallback2(bool v) { m_isCallback2 = v; }
  bool useCache() const { return m_useCache; }
  void setUseCache(bool v) { m_useCache = v; }
  bool backToCenter() const { return m_backToCenter; }
  void setBackToCenter(bool v) { m_backToCenter = v; }
  bool showInfoView() const { return m_showInfoView; }
  void setShowInfoView(bool v) { m_showInfoView = v; }
  bool yesName() const { return m_yesName; }
  void setYesName(bool v) { m_yesName = v; }
  bool exist_uid() const { return m_exist_uid; }
  void setExist_uid(bool v) { m_exist_uid = v; }
  bool exist_mobileno() const { return m_exist_mobileno; }
  void setExist_mobileno(bool v) { m_exist_mobileno = v; }
  const YVCallBack& yvCallBack() const { return m_yvCallBack; }
  void setYvCallBack(YVCallBack callback) { m_yvCallBack = std::move(callback); }
  const YVCallBack2& yvCallBack2() const { return m_yvCallBack2; }
  void setYvCallBack2(YVCallBack2 callback) { m_yvCallBack2 = std::move(callback); }
  const std::optional<std::string>& uid() const { return m_uid; }
  const std::optional<std::string>& mobileNo() const { return m_mobileNo; }
  void setMobileNo(std::optional<std::string> v) { m_mobileNo = std::move(v); }
  const std::optional<std::string>& memberName() const { return m_memberName; }
  void setMemberName(std::optional<std::string> v) { m_memberName = std::move(v); }
  const std::optional<std::string>& idcard() const { return m_idcard; }
  void setIdcard(std::optional<std::string> v) { m_idcard = std::move(v); }
  const platform::Image::Ptr& img3big() const { return m_img3big; }
  void setImg3big(platform::Image::Ptr v) { m_img3big = std::move(v); }
  const std::optional<std::string>& img3url() const { return m_img3url; }
  void setImg3url(std::optional<std::string> v) { m_img3url = std::move(v); }
  const std::optional<std::string>& imgId3() const { return m_imgId3; }
  void setImgId3(std::optional<std::string> v) { m_imgId3 = std::move(v); }
  const platform::Image::Ptr& img4big() const { return m_img4big; }
  void setImg4big(platform::Image::Ptr v) { m_img4big = std::move(v); }
  const std::optional<std::string>& img4url() const { return m_img4url; }
  void setImg4url(std::optional<std::string> v) { m_img4url = std::move(v); }
  const std::optional<std::string>& imgId4() const { return m_imgId4; }
  void setImgId4(std::optional<std::string> v) { m_imgId4 = std::move(v); }
  const std::shared_ptr<YVLiveModel>& liveModel() const { return m_liveModel; }
  void setLiveModel(std::shared_ptr<YVLiveModel> v) { m_liveModel = std::move(v); }

 protected:
  YVBindModel() = default;
  bool canReadLocalDictionary(const Json& stored) const override;

 private:
  void sendRegistration(Json envelope, std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate);

  bool m_isCallback2 = false;
  bool m_useCache = false;
  bool m_backToCenter = false;
  bool m_showInfoView = false;
  bool m_yesName = false;
  bool m_exist_uid = false;
  bool m_exist_mobileno = false;
  YVCallBack m_yvCallBack;
  YVCallBack2 m_yvCallBack2;
  std::optional<std::string> m_uid;
  std::optional<std::string> m_mobileNo;
  std::optional<std::string> m_memberName;
  std::optional<std::string> m_idcard;
  platform::Image::Ptr m_img3big;
  std::optional<std::string> m_img3url;
  std::optional<std::string> m_imgId3;
  platform::Image::Ptr m_img4big;
  std::optional<std::string> m_img4url;
  std::optional<std::string> m_imgId4;
  std::shared_ptr<YVLiveModel> m_liveModel;
};

}  // namespace brivan
