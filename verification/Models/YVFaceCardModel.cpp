/*
 * Sends a hand-held card photo and its portrait as two separate uploads through one shared
 * upload(), which builds the envelope and hands it to the base class. The "types" label put in the
 * envelope is what fillValues later reads from params to choose the id field, so the labels in
 * both places must stay equal.
 */
#include "verification/Models/YVFaceCardModel.h"

#include "platform/foundation/Json.h"
#include "verification/Tools/YVImageData.h"

namespace brivan {

std::shared_ptr<YVFaceCardModel> YVFaceCardModel::create() {
  return finishCreate(std::shared_ptr<YVFaceCardModel>(new YVFaceCardModel()));
}

void YVFaceCardModel::uploadImageWithTag_withModelDelegate(std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate) {
  upload("full", "FM", m_img, tag, std::move(delegate));
}

void YVFaceCardModel::uploadHeadImageWithTag_withModelDelegate(std::int64_t tag,
                                                               std::weak_ptr<YVModelDelegate> delegate) {
  upload("face", "IFC", m_imgFace, tag, std::move(delegate));
}

void YVFaceCardModel::upload(const char* types, const char* bodyType, const platform::Image::Ptr& image,
                             std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate) {
  auto img = yvJPEGBase64(image, 1.0);
  if (!img) return refuseLocally_withTag_withModelDelegate(tag, "MSG-0001", std::move(delegate));
  Json envelope{{"types", types},
                {"type", m_isUpdate ? "UPDATE_IMG_V3" : "UPLOAD_IMG_V3"},
                {"body", Json{{"type", bodyType}, {"autoShoot", 1}, {"img", *img}}}};
  // The key is left out when there is no uid; it is not sent as null.
  if (m_uid) envelope["uid"] = *m_uid;
  doRequest_withTag_withModelDelegate(std::move(envelope), tag, std::move(delegate));
}

bool YVFaceCardModel::fillValues_forTag_forParams(const Json& answer, std::int64_t, const Json& params) {
  using namespace platform::json;
  const Json* body = member(answer, "body");
  if (!body || !body->is_object()) return false;
  auto imgId = stringForKey(*body, "imgId");
  if (!imgId || imgId->empty()) return false;
  // Both ids keep their earlier values until the checks have passed: with types "face",
  // {"imgId":"a7"} puts a7 in m_imgFaceId, while an unknown label fails the call.
  const auto types = stringForKey(params, "types").value_or("");
  if (types == "full")
    m_imgId = imgId;
  else if (types == "face")
    m_imgFaceId = imgId;
  else
    return false;
  return true;
}

}  // namespace brivan
