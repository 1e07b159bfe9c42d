/*
 * Turns each member command into a JSON envelope, sends it through the inherited request calls and
 * judges the answer by the command's "type". Calls with a model delegate send the stored m_uid,
 * while calls with a callback or an SDK delegate send the uid they are given and leave m_uid
 * alone. For the two reading commands fillValues stores a new member detail; for the changing ones
 * it only decides success. A new command needs its own branch there, or its answer counts as a
 * failure.
 */
#include "verification/Models/YVMemberDetailModel.h"

#include "verification/Tools/YVImageData.h"

namespace brivan {

namespace {

using namespace platform::json;

// With uid "u1" and MEMBER_DETAIL_V3 this gives {"type":"MEMBER_DETAIL_V3","uid":"u1"}. Without a
// uid the key is missing, and fillValues then has no uid to copy into the detail.
Json envelopeFor(const char* type, const std::optional<std::string>& uid) {
  Json envelope{{"type", type}};
  if (uid) envelope["uid"] = *uid;
  return envelope;
}

}  // namespace

std::shared_ptr<YVMemberDetailModel> YVMemberDetailModel::create() {
  return finishCreate(std::shared_ptr<YVMemberDetailModel>(new YVMemberDetailModel()));
}

void YVMemberDetailModel::getMemberDetailWithTag_withModelDelegate(std::int64_t tag,
                                                                  std::weak_ptr<YVModelDelegate> delegate) {
  doRequest_withTag_withModelDelegate(envelopeFor("MEMBER_DETAIL_V3", m_uid), tag, std::move(delegate));
}

// The uid travels only in this request; fillValues reads it back from params, so the stored detail
// carries the uid that was asked for.
void YVMemberDetailModel::getMemberDetailByUid_withTag_withYVCallback(const std::optional<std::string>& uid,
                                                                     std::int64_t tag, YVCallBack callback) {
  doRequest_withTag_withYVCallback(envelopeFor("MEMBER_DETAIL_V3", uid), tag, std::move(callback));
}

void YVMemberDetailModel::getMemberDetailByUid_withTag_withSDKDelegate(const std::optional<std::string>& uid,
                                                                      std::int64_t tag,
                                                                      std::weak_ptr<YVSDKDelegate> delegate) {
  doRequest_withTag_withSDKDelegate(envelopeFor("MEMBER_DETAIL_V3", uid), tag, std::move(delegate));
}

// The record in this answer is stored like that of a detail call, but the requested uid is not
// copied into it.
void YVMemberDetailModel::idcardVerificationForUid_withTag_withYVCallback(const std::optional<std::string>& uid,
                                                                         std::int64_t tag, YVCallBack callback) {
  doRequest_withTag_withYVCallback(envelopeFor("IDCARD_VERIFICATION_V3", uid), tag, std::move(callback));
}

void YVMemberDetailModel::idcardVerificationForUid_withTag_withSDKDelegate(const std::optional<std::string>& uid,
                                                                          std::int64_t tag,
                                                                          std::weak_ptr<YVSDKDelegate> delegate) {
  doRequest_withTag_withSDKDelegate(envelopeFor("IDCARD_VERIFICATION_V3", uid), tag, std::move(delegate));
}

void YVMemberDetailModel::updateMobileNo_forUid_withTag_withYVCallback(const std::optional<std::string>& mobileNo,
                                                                      const std::optional<std::string>& uid,
                                                                      std::int64_t tag, YVCallBack callback) {
  Json envelope = envelopeFor("MEMBER_MOBILENO_UPD", uid);
  // The body is created even when no number is given, so the request then carries "body":{}
  // instead of lacking the key.
  envelope["body"] = Json::object();
  if (mobileNo) envelope["body"]["mobileNo"] = *mobileNo;
  doRequest_withTag_withYVCallback(std::move(envelope), tag, std::move(callback));
}

void YVMemberDetailModel::updateMobileNo_forUid_withTag_withSDKDelegate(const std::optional<std::string>& mobileNo,
                                                                       const std::optional<std::string>& uid,
                                                                       std::int64_t tag,
                                                                       std::weak_ptr<YVSDKDelegate> delegate) {
  // Keep this envelope equal to the callback form's; the two differ only in how the result is
  // delivered.
  Json envelope = envelopeFor("MEMBER_MOBILENO_UPD", uid);
  envelope["body"] = Json::object();
  if (mobileNo) envelope["body"]["mobileNo"] = *mobileNo;
  doRequest_withTag_withSDKDelegate(std::move(envelope), tag, std::move(delegate));
}

void YVMemberDetailModel::updateWithMemberName_withIDcard_withTag_withModelDelegate(
    const std::optional<std::string>& memberName, const std::optional<std::string>& idcard, std::int64_t tag,
    std::weak_ptr<YVModelDelegate> delegate) {
  Json envelope = envelopeFor("UPDATE_PROPERTY_V3", m_uid);
  // Only supplied values get a key: a name alone leaves idcard unmentioned, and with neither value
  // an empty body is still sent.
  envelope["body"] = Json::object();
  if (memberName) envelope["body"]["memberName"] = *memberName;
  if (idcard) envelope["body"]["idcard"] = *idcard;
  doRequest_withTag_withModelDelegate(std::move(envelope), tag, std::move(delegate));
}

void YVMemberDetailModel::updateIDcardImage_isHead_withTag_withModelDelegate(const platform::Image::Ptr& image,
                                                                            bool isHead, std::int64_t tag,
                                                                            std::weak_ptr<YVModelDelegate> delegate) {
  auto img = yvJPEGBase64(image, 0.6);
  // Without usable image data no request is made, yet the delegate still gets its result, on a
  // later turn of the main run loop.
  if (!img) return refuseLocally_withTag_withModelDelegate(tag, "MSG-0001", std::move(delegate));
  Json envelope = envelopeFor("UPDATE_IMG_V3", m_uid);
  envelope["body"] = Json{{"type", isHead ? "IF" : "IB"}, {"autoShoot", 1}, {"img", *img}};
  doRequest_withTag_withModelDelegate(std::move(envelope), tag, std::move(delegate));
}

void YVMemberDetailModel::uploadCardImage_withUid_withTag_withYVCallback(const platform::Image::Ptr& image,
                                                                        const std::optional<std::string>& uid,
                                                                        std::int64_t tag, YVCallBack callback) {
  auto img = yvJPEGBase64(image, 0.6);
  if (!img) {
    // The inherited refusal reports to a completion handler, so the callback is wrapped: the text
    // code is translated into a result code and its description, the form the callback takes. An
    // empty callback is tolerated.
    return refuseLocally_withTag_withCompletionHandler(
        tag, "MSG-0001", [callback = std::move(callback)](std::int64_t, bool, const std::optional<std::string>& code) {
          if (callback) callback(getResultCodeByModelCode(code), getCodeDescription(code));
        });
  }
  Json envelope = envelopeFor("UPLOAD_IMG_V3", uid);
  // The side "BC" is tested again in fillValues, which fails an UPLOAD_IMG_V3 answer for a
  // different side.
  envelope["body"] = Json{{"type", "BC"}, {"autoShoot", 1}, {"img", *img}};
  doRequest_withTag_withYVCallback(std::move(envelope), tag, std::move(callback));
}

// Works from the request in params as much as from the answer, because the answer is not asked
// which command it belongs to.
bool YVMemberDetailModel::fillValues_forTag_forParams(const Json& answer, std::int64_t /*tag*/, const Json& params) {
  auto type = stringForKey(params, "type").value_or("");
  const Json* body = member(answer, "body");
  if (type == "MEMBER_DETAIL_V3" || type == "IDCARD_VERIFICATION_V3") {
    // No body gives an empty record; a body that is no readable record fails the call.
    Json record = body ? *body : Json();
    // Checked before the detail is built, so an unreadable record leaves the earlier detail in
    // place.
    if (!YVMemberDetail::isReadable(record)) return false;
    auto detail = YVMemberDetail::initWithDataDictionary(record);
    if (type == "MEMBER_DETAIL_V3") {
      // The requested uid wins over one found in the record; if the request had none, the detail
      // keeps what it read itself.
      if (auto uid = stringForKey(params, "uid")) detail->uid = uid;
    }
    setMemberDetail(std::move(detail));
    return true;
  }
  if (type == "MEMBER_MOBILENO_UPD" || type == "UPDATE_PROPERTY_V3") return true;
  // The imgId only has to be present; its value is not kept here.
  if (type == "UPDATE_IMG_V3") return body && body->is_object() && member(*body, "imgId");
  if (type == "UPLOAD_IMG_V3") {
    const Json* sent = objectForKey(params, "body");
    // Comparing optionals makes a missing side differ from "BC", so it fails without a separate
    // test.
    return sent && stringForKey(*sent, "type") == std::optional<std::string>("BC");
  }
  return false;
}

}  // namespace brivan
