// A member record as the service keeps it for a bound user id: review state, the check state of each
// submitted part, the identity-card record and the member record.
// Threading: main thread only.
#pragma once

#include "verification/Models/YVMemberModel.h"
#include "verification/YVIDcardModel.h"

namespace brivan {

class BRIVAN_EXPORT YVMemberDetail : public YVBaseModel {
 public:
  static std::shared_ptr<YVMemberDetail> create();
  static std::shared_ptr<YVMemberDetail> initWithDataDictionary(const Json& dictionary);
  // Whether an answer body can be read as a record: absent, or an object whose "idcard" and "member"
  // are readable records where present.
  static bool isReadable(const Json& dictionary);
  // The text the result screen shows for a review state.
  static std::string recommendText(int index);

  std::string className() const override { return "YVMemberDetail"; }
  std::optional<std::string> PK() const override;
  YVMemberDetail& fromDictionary(const Json& dictionary) override;
  std::optional<Json> toDictionary() const override;

  // True only when the front check failed and the recognised name or number differs from the member's.
  bool canEditNameAndIdcard() const;

  bool recommend_automatic = false;
  int recommend_index = 0;
  int checkStatus_idcardFront = 0;
  int checkStatus_idcardBack = 0;
  int checkStatus_video = 0;
  std::optional<std::string> uid;
  std::optional<std::string> recommend_statusBit;
  std::optional<std::string> recommend_remark;
  std::shared_ptr<YVIDcardModel> idcardModel;
  std::shared_ptr<YVMemberModel> memberModel;

 protected:
  YVMemberDetail() = default;
};

}  // namespace brivan
