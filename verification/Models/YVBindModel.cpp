/*
 * Builds the JSON envelopes a binding sends and reads the answers back into the same object. Each
 * command puts a "type" and a "body" together and passes them to the request methods inherited
 * from the base class; fillValues_forTag_forParams later picks its branch by that same "type".
 * Values flow from one step to the next through the fields: upload answers fill m_imgId3 and
 * m_imgId4, which imgIds then puts into the registration. The dictionary methods save and restore
 * the identity data only while m_useCache is set.
 */
#include "verification/Models/YVBindModel.h"

#include "platform/graphics/ImageCodecs.h"
#include "verification/Tools/YVImageData.h"
#include "verification/YVBinder.h"

namespace brivan {

namespace {

using namespace platform::json;

// Missing means absent: an empty text is a value, sent as given.
bool missing(const std::optional<std::string>& value) { return !value; }

// A value of none leaves the key out altogether instead of writing a JSON null, so the reader of
// the object can tell absent from empty.
void putIfPresent(Json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

// An image that cannot be encoded is left out just like one that is none; the caller is not told.
void putPNG(Json& object, const char* key, const platform::Image::Ptr& image) {
  if (!image) return;
  auto png = platform::encodePNG(*image);
  if (png.ok()) object[key] = Json::binary(png.value());
}

// Null stands both for a value that is not binary and for bytes that do not decode. Since only
// binary values are accepted, the dictionary has to come back with its binary values still binary,
// as putPNG wrote them.
platform::Image::Ptr imageFromPNG(const Json& stored) {
  if (!stored.is_binary()) return nullptr;
  const auto& bytes = stored.get_binary();
  auto decoded = platform::decodePNG(bytes.data(), bytes.size());
  return decoded.ok() ? decoded.value() : nullptr;
}

}  // namespace

// The model must be owned by a shared_ptr from the start, because doCallback_msg calls
// shared_from_this. The constructor is protected, so make_shared could not reach it.
std::shared_ptr<YVBindModel> YVBindModel::create() {
  return finishCreate(std::shared_ptr<YVBindModel>(new YVBindModel()));
}

// The uid is set here and has no setter, and the stored dictionary does not carry it either.
std::shared_ptr<YVBindModel> YVBindModel::initWithUid(std::optional<std::string> uid) {
  auto model = create();
  model->m_uid = std::move(uid);
  return model;
}

// ---------------------------------------------------------------------------------------------
// Local storage

std::optional<Json> YVBindModel::toDictionary() const {
  // None, not an empty object, tells the caller that this model has nothing to store. The uid, the
  // mobile number, the image urls and the live model are not among the stored keys.
  if (!m_useCache) return std::nullopt;
  Json d = Json::object();
  putIfPresent(d, "memberName", m_memberName);
  putIfPresent(d, "idcard", m_idcard);
  putIfPresent(d, "imgId3", m_imgId3);
  putIfPresent(d, "imgId4", m_imgId4);
  putPNG(d, "img3big", m_img3big);
  putPNG(d, "img4big", m_img4big);
  return d;
}

// Stricter than fromDictionary: an absent key is fine, but one value of the wrong kind rejects the
// whole entry, where fromDictionary would just skip that value. The images are decoded here only
// as a test and decoded again when they are read.
bool YVBindModel::canReadLocalDictionary(const Json& stored) const {
  if (!stored.is_object()) return false;
  for (const char* key : {"memberName", "idcard", "imgId3", "imgId4"}) {
    const Json* v = member(stored, key);
    if (v && !v->is_string()) return false;
  }
  // Image data that does not decode means the entry is damaged: read none of it.
  for (const char* key : {"img3big", "img4big"}) {
    const Json* v = member(stored, key);
    if (v && !imageFromPNG(*v)) return false;
  }
  return true;
}

// Fields whose key is absent or unusable keep their present value, so this merges into the model
// and does not reset it.
YVBindModel& YVBindModel::fromDictionary(const Json& d) {
  if (!m_useCache || !d.is_object()) return *this;
  if (const Json* v = member(d, "memberName"); v && v->is_string()) m_memberName = v->get<std::string>();
  if (const Json* v = member(d, "idcard"); v && v->is_string()) m_idcard = v->get<std::string>();
  if (const Json* v = member(d, "imgId3"); v && v->is_string()) m_imgId3 = v->get<std::string>();
  if (const Json* v = member(d, "imgId4"); v && v->is_string()) m_imgId4 = v->get<std::string>();
  if (const Json* v = member(d, "img3big")) {
    if (auto image = imageFromPNG(*v)) m_img3big = image;
  }
  if (const Json* v = member(d, "img4big")) {
    if (auto image = imageFromPNG(*v)) m_img4big = image;
  }
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Host callback

void YVBindModel::doCallback_msg(std::int32_t code, const std::optional<std::string>& msg) {
  // Moved out first: the host may drop this model from inside its block.
  auto self = shared_from_this();
  // The flag alone decides which callback is used, even if only the other one is set. Clearing the
  // member before the call means a second report finds nothing to call. The binder is made only
  // for code 0, so on any other code the host receives a null one.
  if (m_isCallback2) {
    auto callback = std::move(m_yvCallBack2);
    m_yvCallBack2 = nullptr;
    if (!callback) return;
    std::shared_ptr<YVBinder> binder;
    if (code == 0) binder = YVBinder::initWithBindModel(std::static_pointer_cast<YVBindModel>(self));
    callback(code, msg, binder);
    return;
  }
  auto callback = std::move(m_yvCallBack);
  m_yvCallBack = nullptr;
  if (callback) callback(code, msg);
}

// ---------------------------------------------------------------------------------------------
// Commands

void YVBindModel::checkExistWithTag_withModelDelegate(std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate) {
  // Guarantees a value for the dereference below; from then on the number is an empty text, no
  // longer none.
  if (!m_mobileNo) m_mobileNo = std::string();
  Json envelope{{"type", "INIT_V3"}, {"body", Json{{"mobileNo", *m_mobileNo}, {"device", getDeviceInfo()}}}};
  putIfPresent(envelope, "uid", m_uid);
  doRequest_withTag_withModelDelegate(std::move(envelope), tag, std::move(delegate));
}

// The picture is kept before it is encoded, so it replaces the former one, even with null, also
// when the upload is then refused.
void YVBindModel::uploadIDcardImage_isHead_withTag_withModelDelegate(platform::Image::Ptr image, bool isHead,
                                                                    std::int64_t tag,
                                                                    std::weak_ptr<YVModelDelegate> delegate) {
  if (isHead) m_img3big = image;
  else m_img4big = image;
  auto img = yvJPEGBase64(image, 0.8);
  // Without an image there is nothing to send.
  if (!img) return refuseLocally_withTag_withModelDelegate(tag, "MSG-0001", std::move(delegate));
  Json envelope{{"type", "UPLOAD_IMG_V3"}, {"body", Json{{"type", isHead ? "IF" : "IB"}, {"autoShoot", 1}, {"img", *img}}}};
  putIfPresent(envelope, "uid", m_uid);
  doRequest_withTag_withModelDelegate(std::move(envelope), tag, std::move(delegate));
}

// Differs from the image upload in sending "imgUrl" in place of "img" and in storing nothing in
// the model. The type is the same, so the answer fills the image id by the same branch.
void YVBindModel::uploadIDcardImageUrl_isHead_withTag_withModelDelegate(const std::optional<std::string>& url,
                                                                       bool isHead, std::int64_t tag,
                                                                       std::weak_ptr<YVModelDelegate> delegate) {
  if (!url) return refuseLocally_withTag_withModelDelegate(tag, "MSG-0001", std::move(delegate));
  Json envelope{{"type", "UPLOAD_IMG_V3"},
                {"body", Json{{"type", isHead ? "IF" : "IB"}, {"autoShoot", 1}, {"imgUrl", *url}}}};
  putIfPresent(envelope, "uid", m_uid);
  doRequest_withTag_withModelDelegate(std::move(envelope), tag, std::move(delegate));
}

Json YVBindModel::imgIds() const {
  Json ids = Json::array();
  // Pointers avoid copying the ids. The card sides come first, then two ids if the live model has
  // an fcModel, otherwise one; `none` stands in when there is no live model.
  std::vector<const std::optional<std::string>*> order{&m_imgId3, &m_imgId4};
  std::optional<std::string> none;
  if (m_liveModel && m_liveModel->fcModel()) {
    order.push_back(&m_liveModel->fcModel()->imgId());
    order.push_back(&m_liveModel->fcModel()->imgFaceId());
  } else {
    order.push_back(m_liveModel ? &m_liveModel->imgId() : &none);
  }
  // Stops at the gap, since skipping it would move later ids into an earlier place. With m_imgId3
  // "a", m_imgId4 none and a live id "c", the result is ["a"].
  for (const auto* id : order) {
    if (missing(*id)) break;
    ids.push_back(**id);
  }
  return ids;
}

// Name and identity number are parameters, so a caller can register values that differ from the
// stored ones without changing the fields.
Json YVBindModel::registerEnvelope(bool modified, const std::optional<std::string>& name,
                                   const std::optional<std::string>& idcard) const {
  Json body{{"modified", modified}, {"mobileNo", m_mobileNo.value_or("")}, {"device", getDeviceInfo()},
            {"imgIds", imgIds()}};
  putIfPresent(body, "memberName", name);
  putIfPresent(body, "idcard", idcard);
  if (m_liveModel) putIfPresent(body, "videoId", m_liveModel->videoId());
  Json envelope{{"type", "REGISTER_V3"}, {"body", std::move(body)}};
  putIfPresent(envelope, "uid", m_uid);
  return envelope;
}

namespace {
// A registration needs the name, the identity number and the liveness video.
bool registrationComplete(const Json& envelope) {
  // The envelope is const, so this lookup cannot add a missing key: "body" must be there, as
  // registerEnvelope ensures. The image ids are not checked, and a registration with an empty
  // "imgIds" still goes out.
  const Json& body = envelope["body"];
  for (const char* key : {"memberName", "idcard", "videoId"}) {
    auto v = stringForKey(body, key);
    if (missing(v)) return false;
  }
  return true;
}
}  // namespace

// The check runs on the finished envelope, so it judges exactly what would be sent.
void YVBindModel::sendRegistration(Json envelope, std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate) {
  if (!registrationComplete(envelope)) {
    return refuseLocally_withTag_withModelDelegate(tag, "MSG-0001", std::move(delegate));
  }
  doRequest_withTag_withModelDelegate(std::move(envelope), tag, std::move(delegate));
}

// Repeats the check of sendRegistration because the outcome goes to a handler here and not to a
// delegate.
void YVBindModel::toRegisterWithTag_withCompletionHandler(std::int64_t tag, CompletionHandler handler) {
  Json envelope = registerEnvelope(false, m_memberName, m_idcard);
  if (!registrationComplete(envelope)) {
    return refuseLocally_withTag_withCompletionHandler(tag, "MSG-0001", std::move(handler));
  }
  doRequest_withTag_withCompletionHandler(std::move(envelope), tag, std::move(handler));
}

void YVBindModel::toRegisterWithTag_withModelDelegate(std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate) {
  sendRegistration(registerEnvelope(false, m_memberName, m_idcard), tag, std::move(delegate));
}

void YVBindModel::toRegisterWithName_withIDcard_withTag_withModelDelegate(const std::optional<std::string>& name,
                                                                        const std::optional<std::string>& idcard,
                                                                        std::int64_t tag,
                                                                        std::weak_ptr<YVModelDelegate> delegate) {
  // A field that is none counts as different.
  bool modified = !name || !m_memberName || *name != *m_memberName || !idcard || !m_idcard || *idcard != *m_idcard;
  // With no stored name and "A" given, modified is true and the request can go out. With no name
  // given it is true as well, but sendRegistration then refuses.
  sendRegistration(registerEnvelope(modified, name, idcard), tag, std::move(delegate));
}

// Codes 0 to 3 become their successor in two digits, so 3 gives "04"; anything else, such as -1 or
// 7, gives "99".
std::string YVBindModel::reasonCodeText(std::int32_t reasonCode) {
  switch (reasonCode) {
    case 0: return "01";
    case 1: return "02";
    case 2: return "03";
    case 3: return "04";
    default: return "99";
  }
}

// Works on the uid passed in, not on m_uid. A remark of none is sent as an empty text, whereas a
// uid of none is left out.
void YVBindModel::unBindForUid_forReasonCode_forReasonRemark_withTag_withYVCallback(
    const std::optional<std::string>& uid, std::int32_t reasonCode, const std::optional<std::string>& remark,
    std::int64_t tag, YVCallBack callback) {
  Json envelope{{"type", "UNBIND_UID_V3"},
                {"body", Json{{"reasonCode", reasonCodeText(reasonCode)}, {"reasonRemark", remark.value_or("")}}}};
  putIfPresent(envelope, "uid", uid);
  doRequest_withTag_withYVCallback(std::move(envelope), tag, std::move(callback));
}

// ---------------------------------------------------------------------------------------------
// Answers

bool YVBindModel::fillValues_forTag_forParams(const Json& answer, std::int64_t /*tag*/, const Json& params) {
  // The request, not the answer, decides how the body is read. An unknown type ends in false.
  auto type = stringForKey(params, "type").value_or("");
  const Json* body = member(answer, "body");
  if (type == "INIT_V3") {
    if (!body || !body->is_object()) return false;
    const Json* configMap = member(*body, "configMap");
    // A configuration that is there but no object cannot be read: change nothing.
    if (configMap && !configMap->is_null() && !configMap->is_object()) return false;
    // The conditional yields a temporary copy in both cases, and binding it to a const reference
    // keeps it alive to the end of the block.
    const Json& config = configMap && configMap->is_object() ? *configMap : Json::object();
    m_exist_uid = boolForKey(*body, "uidExist");
    m_exist_mobileno = boolForKey(*body, "mobileNoExist");
    setSessionId(stringForKey(*body, "sessionId"));
    setPreSetAuthCodeHZSet(stringForKey(config, "preSetAuthCodeHZSet"));
    setIdcard_qualityV2_min(static_cast<float>(doubleForKey(config, "idcard_qualityV2_min")));
    set_ios_video_compress(boolForKey(config, "ios_video_compress"));
    // Unlike the values above, this one keeps its former setting when the answer does not bring
    // it.
    if (auto devices = stringForKey(config, "facecard_device_type")) setFacecard_device_type(devices);
    return true;
  }
  if (type == "REGISTER_V3") {
    // Tested before anything is set, so an unreadable body leaves the former member detail in
    // place.
    if (!body || !body->is_object() || !YVMemberDetail::isReadable(*body)) return false;
    setMemberDetail(YVMemberDetail::initWithDataDictionary(*body));
    return true;
  }
  if (type == "UNBIND_UID_V3") return true;
  if (type == "UPLOAD_IMG_V3") {
    if (!body || !body->is_object()) return false;
    auto imgId = stringForKey(*body, "imgId");
    auto side = stringForKey(*body, "type");
    if (!imgId || !side) return false;
    // The side named in the answer picks the field, so the two uploads may be answered in either
    // order.
    if (*side == "IF") m_imgId3 = imgId;
    else if (*side == "IB") m_imgId4 = imgId;
    else return false;
    return true;
  }
  return false;
}

}  // namespace brivan
