/*
 * Copies a member object into typed fields and keeps the object itself beside them. Reading
 * overwrites each field, so a record can be filled again without values left from the previous
 * member. toDictionary returns the kept object, so later changes to single fields do not show up
 * in it.
 */
#include "verification/Models/YVMemberModel.h"

namespace brivan {

namespace {
float floatForKey(const Json& d, const char* key) { return static_cast<float>(platform::json::doubleForKey(d, key)); }
}  // namespace

std::shared_ptr<YVMemberModel> YVMemberModel::create() {
  return finishCreate(std::shared_ptr<YVMemberModel>(new YVMemberModel()));
}

std::shared_ptr<YVMemberModel> YVMemberModel::initWithDataDictionary(const Json& dictionary) {
  auto record = create();
  record->fromDictionary(dictionary);
  return record;
}

YVMemberModel& YVMemberModel::fromDictionary(const Json& d) {
  using platform::json::stringForKey;
  idcardFaceCertConfidence = floatForKey(d, "idcardFaceCertConfidence");
  faceCertConfidence = floatForKey(d, "faceCertConfidence");
  hackCheckScore = floatForKey(d, "hackCheckScore");
  videoLipCertConfidence = floatForKey(d, "videoLipCertConfidence");
  uid = stringForKey(d, "uid");
  memberName = stringForKey(d, "memberName");
  sex = stringForKey(d, "sex");
  mobileNo = stringForKey(d, "mobileNo");
  // Anything but a list clears the addresses, which matters when the record is filled a second
  // time.
  if (const Json* urls = platform::json::arrayForKey(d, "imgUrls")) imgUrls = *urls;
  else imgUrls.reset();
  idcard = stringForKey(d, "idcard");
  idcardCertResult = stringForKey(d, "idcardCertResult");
  idcardFaceCertResult = stringForKey(d, "idcardFaceCertResult");
  idcardCertRtnmsg = stringForKey(d, "idcardCertRtnmsg");
  faceCertResult = stringForKey(d, "faceCertResult");
  hackCheckResult = stringForKey(d, "hackCheckResult");
  videoUrl = stringForKey(d, "videoUrl");
  videoLipCertResult = stringForKey(d, "videoLipCertResult");
  // Input that is no object leaves an empty object here, so tempDic can still be read by key.
  tempDic = d.is_object() ? d : Json::object();
  return *this;
}

}  // namespace brivan
