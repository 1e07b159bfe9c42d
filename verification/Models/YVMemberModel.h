// The member record proper: identity data, media addresses and the results of the service's checks,
// each read from the member object's member of the same name. Kept whole in tempDic.
// Threading: main thread only.
#pragma once

#include "verification/YVBaseModel.h"

namespace brivan {

class BRIVAN_EXPORT YVMemberModel : public YVBaseModel {
 public:
  static std::shared_ptr<YVMemberModel> create();
  static std::shared_ptr<YVMemberModel> initWithDataDictionary(const Json& dictionary);

  std::string className() const override { return "YVMemberModel"; }
  std::optional<std::string> PK() const override { return uid; }
  YVMemberModel& fromDictionary(const Json& dictionary) override;
  std::optional<Json> toDictionary() const override { return tempDic; }

  Json tempDic = Json::object();
  float idcardFaceCertConfidence = 0;
  float faceCertConfidence = 0;
  float hackCheckScore = 0;
  float videoLipCertConfidence = 0;
  std::optional<std::string> uid;
  std::optional<std::string> memberName;
  std::optional<std::string> sex;
  std::optional<std::string> mobileNo;
  // The stored images' addresses (a list), or absent.
  std::optional<Json> imgUrls;
  std::optional<std::string> idcard;
  std::optional<std::string> idcardCertResult;
  std::optional<std::string> idcardFaceCertResult;
  std::optional<std::string> idcardCertRtnmsg;
  std::optional<std::string> faceCertResult;
  std::optional<std::string> hackCheckResult;
  std::optional<std::string> videoUrl;
  std::optional<std::string> videoLipCertResult;

 protected:
  YVMemberModel() = default;
};

}  // namespace brivan
