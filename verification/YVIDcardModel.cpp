/*
 * Flattens the nested card dictionary into plain fields and also keeps the dictionary itself.
 * Reading goes through path helpers that turn a missing step into an absent text, false or zero,
 * so fromDictionary has no shape tests of its own for the sides. Writing does not go through the
 * fields: toDictionary returns the kept dictionary, so a change made to a field alone does not
 * reach storage. isReadable is a separate check that fromDictionary does not run.
 */
#include "verification/YVIDcardModel.h"

#include <initializer_list>
#include <string_view>

namespace brivan {

namespace {

// The value at a dotted path of objects, or null.
const Json* at(const Json& root, std::initializer_list<std::string_view> path) {
  // Goes down one key at a time: for {"front", "info", "name"}, a card without "info" ends at the
  // second step with null. The result points into root and must not outlive it.
  const Json* node = &root;
  for (auto key : path) {
    node = platform::json::member(*node, key);
    if (!node) return nullptr;
  }
  return node;
}

std::optional<std::string> stringAt(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* v = at(root, path);
  return v ? platform::json::asString(*v) : std::nullopt;
}

bool boolAt(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* v = at(root, path);
  return v && platform::json::asBool(*v);
}

bool objectOrAbsent(const Json& parent, std::string_view key) {
  const Json* v = platform::json::member(parent, key);
  return !v || v->is_null() || v->is_object();
}

}  // namespace

std::shared_ptr<YVIDcardModel> YVIDcardModel::create() {
  return finishCreate(std::shared_ptr<YVIDcardModel>(new YVIDcardModel()));
}

std::shared_ptr<YVIDcardModel> YVIDcardModel::initWithDataDictionary(const Json& dictionary) {
  auto record = create();
  record->fromDictionary(dictionary);
  return record;
}

bool YVIDcardModel::isReadable(const Json& dictionary) {
  if (dictionary.is_null()) return true;
  if (!dictionary.is_object()) return false;
  for (const char* side : {"front", "back"}) {
    // An explicit null counts as absent, so {"front": null} is readable while {"front": {"info":
    // []}} is refused by the inner check.
    if (!objectOrAbsent(dictionary, side)) return false;
    if (const Json* s = platform::json::objectForKey(dictionary, side)) {
      if (!objectOrAbsent(*s, "info") || !objectOrAbsent(*s, "validity")) return false;
    }
  }
  return true;
}

// Each field is assigned whether or not its path exists, so reading a second dictionary leaves no
// values of the first behind.
YVIDcardModel& YVIDcardModel::fromDictionary(const Json& d) {
  front_validity_address = boolAt(d, {"front", "validity", "address"});
  front_validity_birthday = boolAt(d, {"front", "validity", "birthday"});
  front_validity_name = boolAt(d, {"front", "validity", "name"});
  front_validity_number = boolAt(d, {"front", "validity", "number"});
  front_validity_sex = boolAt(d, {"front", "validity", "sex"});
  back_validity_authority = boolAt(d, {"back", "validity", "authority"});
  back_validity_timelimit = boolAt(d, {"back", "validity", "timelimit"});
  const Json* confidence = at(d, {"back", "authorityConfidence"});
  back_authorityConfidence = confidence ? static_cast<float>(platform::json::asDouble(*confidence)) : 0.0f;
  front_faceImgId = stringAt(d, {"front", "faceImgId"});
  front_imgId = stringAt(d, {"front", "imgId"});
  front_faceImgUrl_user = stringAt(d, {"front", "imgFaceUrl"});
  front_faceImgUrl_official = stringAt(d, {"front", "imgOfficialFaceUrl"});
  front_imgUrl = stringAt(d, {"front", "imgUrl"});
  front_info_name = stringAt(d, {"front", "info", "name"});
  front_info_year = stringAt(d, {"front", "info", "year"});
  front_info_month = stringAt(d, {"front", "info", "month"});
  front_info_day = stringAt(d, {"front", "info", "day"});
  front_info_sex = stringAt(d, {"front", "info", "sex"});
  front_info_address = stringAt(d, {"front", "info", "address"});
  // Doubles as PK(): without a number the record cannot be saved, read or deleted locally.
  front_info_number = stringAt(d, {"front", "info", "number"});
  front_info_oriAdministrativeArea = stringAt(d, {"front", "info", "oriAdministrativeArea"});
  back_imgId = stringAt(d, {"back", "imgId"});
  back_imgUrl = stringAt(d, {"back", "imgUrl"});
  back_info_authority = stringAt(d, {"back", "info", "authority"});
  back_info_timelimit = stringAt(d, {"back", "info", "timelimit"});
  back_idcardWithinPeriod = stringAt(d, {"back", "idcardWithinPeriod"});
  // Null or any other non-object becomes {}, so tempDic is an object after every read.
  tempDic = d.is_object() ? d : Json::object();
  return *this;
}

std::optional<Json> YVIDcardModel::toDictionary() const { return tempDic; }

}  // namespace brivan
