/*
 * Reads a service record into review fields and two sub-records, and writes them back in the same
 * layout. The sub-records parse and write themselves; this class places them under "idcard" and
 * "member". The base class's local storage is keyed by the member's mobile number, so memberModel
 * must hold one before a record can be saved, read back or deleted.
 */
#include "verification/YVMemberDetail.h"

namespace brivan {

using namespace platform::json;

std::shared_ptr<YVMemberDetail> YVMemberDetail::create() {
  return finishCreate(std::shared_ptr<YVMemberDetail>(new YVMemberDetail()));
}

std::shared_ptr<YVMemberDetail> YVMemberDetail::initWithDataDictionary(const Json& dictionary) {
  auto record = create();
  record->fromDictionary(dictionary);
  return record;
}

bool YVMemberDetail::isReadable(const Json& d) {
  if (d.is_null()) return true;
  if (!d.is_object()) return false;
  const Json* card = member(d, "idcard");
  if (card && !YVIDcardModel::isReadable(*card)) return false;
  const Json* m = member(d, "member");
  // The member part is tested only for being an object; its fields are not examined.
  return !m || m->is_null() || m->is_object();
}

std::string YVMemberDetail::recommendText(int index) {
  switch (index) {
    case -1: return "以上资料未通过审核";
    case 0: return "正在处理您提交的资料";
    case 1: return "以上资料正在进行人工审核";
    case 2: return "以上资料已审核通过";
    case 3: return "以上资料已通过公安部数据验真";
    default: return "数据有误";
  }
}

std::optional<std::string> YVMemberDetail::PK() const {
  return memberModel ? memberModel->mobileNo : std::nullopt;
}

// Merges only in part: uid, "recommend" and "checkStatus" keep their earlier values when missing,
// but both sub-records are replaced on each read, so a pointer taken before it no longer belongs
// to this record.
YVMemberDetail& YVMemberDetail::fromDictionary(const Json& d) {
  if (const Json* v = member(d, "uid")) {
    if (auto text = asString(*v)) uid = std::move(text);
  }
  if (const Json* recommend = objectForKey(d, "recommend")) {
    recommend_index = intForKey(*recommend, "index");
    recommend_automatic = boolForKey(*recommend, "automatic");
    recommend_statusBit = stringForKey(*recommend, "statusBit");
    recommend_remark = stringForKey(*recommend, "remark");
  }
  if (const Json* status = objectForKey(d, "checkStatus")) {
    checkStatus_idcardFront = intForKey(*status, "idcardFront");
    checkStatus_idcardBack = intForKey(*status, "idcardBack");
    checkStatus_video = intForKey(*status, "video");
  }
  const Json* card = member(d, "idcard");
  // A missing card is read from a null value, which leaves a model with empty fields and not a
  // null pointer.
  idcardModel = YVIDcardModel::initWithDataDictionary(card ? *card : Json());
  const Json* m = member(d, "member");
  memberModel = YVMemberModel::initWithDataDictionary(m ? *m : Json());
  return *this;
}

std::optional<Json> YVMemberDetail::toDictionary() const {
  Json d = Json::object();
  if (uid) d["uid"] = *uid;
  if (idcardModel) {
    if (auto card = idcardModel->toDictionary()) d["idcard"] = std::move(*card);
  }
  if (memberModel) {
    if (auto m = memberModel->toDictionary()) d["member"] = std::move(*m);
  }
  // The index and the flag are written even at their defaults; the two texts are left out when
  // absent.
  Json recommend{{"index", recommend_index}, {"automatic", recommend_automatic}};
  if (recommend_remark) recommend["remark"] = *recommend_remark;
  if (recommend_statusBit) recommend["statusBit"] = *recommend_statusBit;
  d["recommend"] = std::move(recommend);
  d["checkStatus"] = Json{{"idcardFront", checkStatus_idcardFront},
                          {"idcardBack", checkStatus_idcardBack},
                          {"video", checkStatus_video}};
  return d;
}

bool YVMemberDetail::canEditNameAndIdcard() const {
  // With a front state of 2, member name "A" against a recognised "B" gives true. Any other state,
  // or a missing sub-record, gives false before anything is compared.
  if (checkStatus_idcardFront != 2 || !memberModel || !idcardModel) return false;
  // optional<string> compares by content, and two absent values are equal.
  return memberModel->memberName != idcardModel->front_info_name ||
         memberModel->idcard != idcardModel->front_info_number;
}

}  // namespace brivan
