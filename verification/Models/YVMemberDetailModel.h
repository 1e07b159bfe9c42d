// Asks for a bound user's member record and changes it: "MEMBER_DETAIL_V3", "IDCARD_VERIFICATION_V3",
// "MEMBER_MOBILENO_UPD", "UPDATE_PROPERTY_V3", "UPDATE_IMG_V3" and the host's card photo upload
// ("UPLOAD_IMG_V3" with side "BC"). Records read from answers go to memberDetail().
//
//   auto model = YVMemberDetailModel::create();
//   model->getMemberDetailByUid_withTag_withYVCallback("u1", 2, [&](int code, auto message) {});
//
// Threading: main thread only.
#pragma once

#include "platform/graphics/Image.h"
#include "verification/Models/YVSDKModel.h"

namespace brivan {

// Offers the member commands with three ways of reporting: to a model delegate, to a callback or
// to an SDK delegate. The model-delegate calls act for the user given to setUid, so that has to
// come first; the others take the uid as an argument and can serve different users from one
// object. A successful read leaves its record in memberDetail(), where the next successful read
// replaces it.
class BRIVAN_EXPORT YVMemberDetailModel : public YVSDKModel {
 public:
  static std::shared_ptr<YVMemberDetailModel> create();
  std::string className() const override { return "YVMemberDetailModel"; }

  void getMemberDetailWithTag_withModelDelegate(std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate);
  // A uid of nullopt is accepted and leaves the key out of the request.
  void getMemberDetailByUid_withTag_withYVCallback(const std::optional<std::string>& uid, std::int64_t tag,
                                                   YVCallBack callback);
  void getMemberDetailByUid_withTag_withSDKDelegate(const std::optional<std::string>& uid, std::int64_t tag,
                                                    std::weak_ptr<YVSDKDelegate> delegate);
  void idcardVerificationForUid_withTag_withYVCallback(const std::optional<std::string>& uid, std::int64_t tag,
                                                       YVCallBack callback);
  void idcardVerificationForUid_withTag_withSDKDelegate(const std::optional<std::string>& uid, std::int64_t tag,
                                                        std::weak_ptr<YVSDKDelegate> delegate);
  // Success does not touch the stored detail, so the member has to be read again to see the new
  // number there.
  void updateMobileNo_forUid_withTag_withYVCallback(const std::optional<std::string>& mobileNo,
                                                    const std::optional<std::string>& uid, std::int64_t tag,
                                                    YVCallBack callback);
  void updateMobileNo_forUid_withTag_withSDKDelegate(const std::optional<std::string>& mobileNo,
                                                     const std::optional<std::string>& uid, std::int64_t tag,
                                                     std::weak_ptr<YVSDKDelegate> delegate);
  // A nullopt value is left out of the body, while an empty string is sent as it is.
  void updateWithMemberName_withIDcard_withTag_withModelDelegate(const std::optional<std::string>& memberName,
                                                                const std::optional<std::string>& idcard,
                                                                std::int64_t tag,
                                                                std::weak_ptr<YVModelDelegate> delegate);
  // An image that yields no JPEG is reported as "MSG-0001" through the delegate, without a
  // request.
  void updateIDcardImage_isHead_withTag_withModelDelegate(const platform::Image::Ptr& image, bool isHead,
                                                         std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate);
  void uploadCardImage_withUid_withTag_withYVCallback(const platform::Image::Ptr& image,
                                                      const std::optional<std::string>& uid, std::int64_t tag,
                                                      YVCallBack callback);

  // Needs the envelope's "type" in params; without it the answer fails, whatever it holds.
  bool fillValues_forTag_forParams(const Json& answer, std::int64_t tag, const Json& params) override;

  const std::optional<std::string>& uid() const { return m_uid; }
  void setUid(std::optional<std::string> uid) { m_uid = std::move(uid); }

 protected:
  YVMemberDetailModel() = default;

 private:
  // Read only by the model-delegate calls; a uid passed as an argument does not change it.
  std::optional<std::string> m_uid;
};

}  // namespace brivan
