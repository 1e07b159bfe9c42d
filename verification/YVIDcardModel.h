// The service's view of the user's identity card inside a member record: the stored card images, the
// face cut from the front, the recognised fields of each side and whether each was judged valid. Kept
// whole in tempDic so that it is written back unchanged.
// Threading: main thread only.
#pragma once

#include "verification/YVBaseModel.h"

namespace brivan {

class BRIVAN_EXPORT YVIDcardModel : public YVBaseModel {
 public:
  static std::shared_ptr<YVIDcardModel> create();
  static std::shared_ptr<YVIDcardModel> initWithDataDictionary(const Json& dictionary);
  // Whether a value can be read as a card record: absent, or an object whose sides, and their "info"
  // and "validity" members, are objects where present.
  static bool isReadable(const Json& dictionary);

  std::string className() const override { return "YVIDcardModel"; }
  std::optional<std::string> PK() const override { return front_info_number; }
  YVIDcardModel& fromDictionary(const Json& dictionary) override;
  std::optional<Json> toDictionary() const override;

  Json tempDic = Json::object();
  bool front_validity_address = false;
  bool front_validity_birthday = false;
  bool front_validity_name = false;
  bool front_validity_number = false;
  bool front_validity_sex = false;
  bool back_validity_authority = false;
  bool back_validity_timelimit = false;
  float back_authorityConfidence = 0;
  std::optional<std::string> front_faceImgId;
  std::optional<std::string> front_imgId;
  std::optional<std::string> front_faceImgUrl_user;
  std::optional<std::string> front_faceImgUrl_official;
  std::optional<std::string> front_imgUrl;
  std::optional<std::string> front_info_name;
  std::optional<std::string> front_info_year;
  std::optional<std::string> front_info_month;
  std::optional<std::string> front_info_day;
  std::optional<std::string> front_info_sex;
  std::optional<std::string> front_info_address;
  std::optional<std::string> front_info_number;
  std::optional<std::string> front_info_oriAdministrativeArea;
  std::optional<std::string> back_imgId;
  std::optional<std::string> back_imgUrl;
  std::optional<std::string> back_info_authority;
  std::optional<std::string> back_info_timelimit;
  std::optional<std::string> back_idcardWithinPeriod;

 protected:
  YVIDcardModel() = default;
};

}  // namespace brivan
