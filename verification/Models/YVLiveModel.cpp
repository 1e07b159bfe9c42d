/*
 * Turns a face photo or a speech video into a JSON envelope with Base64 media, hands it to the
 * inherited request call, and stores the id found in the answer. Both uploads share the uid and
 * the update flag, so these must be set before either starts. The envelope's type ties the two
 * halves together: it is chosen when sending and tested again when the answer is read.
 */
#include "verification/Models/YVLiveModel.h"

#include <cmath>

#include "platform/foundation/Base64.h"
#include "platform/graphics/ImageCodecs.h"

namespace brivan {

namespace {

using namespace platform::json;

// An absent value leaves the key out altogether instead of sending a null.
void putIfPresent(Json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

}  // namespace

std::shared_ptr<YVLiveModel> YVLiveModel::create() {
  return finishCreate(std::shared_ptr<YVLiveModel>(new YVLiveModel()));
}

void YVLiveModel::initProperty() { setPropertyInit(); }

void YVLiveModel::setPropertyInit() { m_imgOK = false; }

void YVLiveModel::uploadImage_withTag_withModelDelegate(const platform::Image::Ptr& image, std::int64_t tag,
                                                       std::weak_ptr<YVModelDelegate> delegate) {
  // Stored before encoding, so the photo held here changes even when the call is then refused.
  m_imgSlient = image;
  std::optional<platform::Data> jpeg;
  if (image) {
    // A failed encoding leaves jpeg empty and ends in the same refusal as a null image.
    auto encoded = platform::encodeJPEG(*image, 0.6);
    if (encoded.ok()) jpeg = std::move(encoded.value());
  }
  // Without a photo there is nothing to send.
  if (!jpeg) return refuseLocally_withTag_withModelDelegate(tag, "MSG-0001", std::move(delegate));
  // A failed decode only clears the small picture; the upload still goes out.
  auto small = platform::decodeJPEG(*jpeg);
  m_imgSlientSmall = small.ok() ? small.value() : nullptr;
  Json envelope{{"type", m_isUpdate ? "UPDATE_IMG_V3" : "UPLOAD_IMG_V3"},
                {"body", Json{{"type", "FM"}, {"autoShoot", 1}, {"img", platform::base64::encode(*jpeg)}}}};
  putIfPresent(envelope, "uid", m_uid);
  doRequest_withTag_withModelDelegate(std::move(envelope), tag, std::move(delegate));
}

void YVLiveModel::upLoadVideo_withVcode_db1list_withdb2list_withCutTime_withTag_withModelDelgate(
    const platform::Data& video, const std::string& vcode, const std::optional<std::vector<int>>& /*db1list*/,
    const std::vector<int>& db2list, double /*cutTime*/, std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate) {
  // Starts as an array so that an empty db2list is sent as [] and not as null.
  Json samples = Json::array();
  for (int sample : db2list) samples.push_back(sample);
  Json body{{"type", "SPEECH"},
            {"vcode", vcode},
            {"vcodeTimeInterval", Json::array({"1.5", "1.5", "1.5", "1.5"})},
            {"encoder", "H264"},
            {"width", static_cast<long>(std::lround(m_videoSize.width))},
            {"height", static_cast<long>(std::lround(m_videoSize.height))},
            {"durationSecond", 6},
            {"db2List", std::move(samples)},
            {"video", platform::base64::encode(video)}};
  Json envelope{{"type", m_isUpdate ? "UPDATE_VIDEO_V3" : "UPLOAD_VIDEO_V3"}, {"body", std::move(body)}};
  putIfPresent(envelope, "uid", m_uid);
  doRequest_withTag_withModelDelegate(std::move(envelope), tag, std::move(delegate));
}

// Branches on the request's type because the caller picks the tag freely. False fails the call: a
// photo answer with imgId "" returns before m_imgId or m_imgOK is touched.
bool YVLiveModel::fillValues_forTag_forParams(const Json& answer, std::int64_t /*tag*/, const Json& params) {
  const auto type = stringForKey(params, "type").value_or("");
  const Json* body = member(answer, "body");
  // An answer without a body object is taken as it is: nothing to read.
  if (!body || !body->is_object()) return true;
  if (type == "UPLOAD_IMG_V3" || type == "UPDATE_IMG_V3") {
    auto imgId = stringForKey(*body, "imgId");
    if (!imgId || imgId->empty()) return false;
    m_imgId = imgId;
    m_imgOK = true;
    return true;
  }
  if (type == "UPLOAD_VIDEO_V3" || type == "UPDATE_VIDEO_V3") {
    auto videoId = stringForKey(*body, "videoId");
    if (!videoId || videoId->empty()) return false;
    m_videoId = videoId;
    return true;
  }
  return true;
}

}  // namespace brivan
