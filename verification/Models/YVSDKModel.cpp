/*
 * Keeps the values that outlive a single model in file-level variables and merges five members
 * into each outgoing dictionary. Both request forms wrap the host's callback or delegate in a
 * completion handler for the base model, so a service code becomes a result code and a message
 * only when the answer arrives. The stored values are read when a dictionary is prepared, so a
 * later change reaches only calls prepared after it. Configuration therefore has to come before
 * the first call that needs the credentials.
 */
#include "verification/Models/YVSDKModel.h"

#include "verification/Tools/SYSI.h"

namespace brivan {

namespace {
// No initial value, never cleared.
std::optional<std::string> g_clientAppId;
std::optional<std::string> g_clientAppSecret;
std::optional<std::string> g_systemNameVersion;

// Starts present rather than absent, so a sessionId member goes out even before a session id has
// been stored; only storing an absent value leaves it out.
std::optional<std::string> g_sessionId = std::string();
std::string* g_authCodeHZSet = nullptr;
float g_idcardQualityMin = YVSDKModel::kDefaultIdcardQualityMin;
bool g_videoCompress = false;
std::optional<std::string> g_facecardDeviceType;

// Makes the string on first use and does not delete it. Setters assign into the same object, so a
// reference returned by getPreSetAuthCodeHZSet() stays valid but shows later changes.
std::string& authCodeHZSet() {
  if (!g_authCodeHZSet) g_authCodeHZSet = new std::string(YVSDKModel::kDefaultAuthCodeHZSet);
  return *g_authCodeHZSet;
}

// Erasing matters as much as setting: a value the caller put under the key is removed when the
// stored one is absent. With no app id configured, {"appId":"x","n":1} loses appId and keeps n.
void setOrErase(Json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
  else object.erase(key);
}
}  // namespace

void YVSDKDelegate::yvCallback_withMessage_forTag_withMemberDetail(std::int32_t code,
                                                                   const std::optional<std::string>& message,
                                                                   std::int64_t tag,
                                                                   const std::shared_ptr<YVMemberDetail>& /*detail*/) {
  yvCallback_withMessage_forTag(code, message, tag);
}

Json YVSDKModel::prepareParam(Json dictionary) {
  // Anything but a JSON object is replaced by an empty one, so its content is lost and only the
  // common members are sent.
  Json params = dictionary.is_object() ? std::move(dictionary) : Json::object();
  setOrErase(params, "appId", g_clientAppId);
  setOrErase(params, "appSecret", g_clientAppSecret);
  params["sdkversion"] = kSDKVersion;
  setOrErase(params, "os", g_systemNameVersion);
  setOrErase(params, "sessionId", g_sessionId);
  return params;
}

void YVSDKModel::doRequest_withTag_withYVCallback(Json dictionary, std::int64_t tag, YVCallBack callback) {
  doRequest_withTag_withCompletionHandler(
      std::move(dictionary), tag,
      [callback = std::move(callback)](std::int64_t, bool, const std::optional<std::string>& code) {
        // The success flag is not passed on; the mapped code carries the outcome. An empty
        // callback is accepted, and the request is still made.
        if (callback) callback(getResultCodeByModelCode(code), getCodeDescription(code));
      });
}

void YVSDKModel::doRequest_withTag_withSDKDelegate(Json dictionary, std::int64_t tag,
                                                   std::weak_ptr<YVSDKDelegate> delegate) {
  // The completion block holds the model; the model is not captured again here.
  std::weak_ptr<YVSDKModel> weakSelf = std::static_pointer_cast<YVSDKModel>(shared_from_this());
  doRequest_withTag_withCompletionHandler(
      std::move(dictionary), tag,
      [delegate = std::move(delegate), weakSelf](std::int64_t answerTag, bool, const std::optional<std::string>& code) {
        // Locking keeps the delegate alive until its callback returns.
        auto d = delegate.lock();
        if (!d) return;
        auto self = weakSelf.lock();
        // The member record is read at delivery, not when the call starts, so it includes what was
        // set while the answer was read. Without a model the delegate gets a null record.
        d->yvCallback_withMessage_forTag_withMemberDetail(getResultCodeByModelCode(code), getCodeDescription(code),
                                                          answerTag, self ? self->memberDetail() : nullptr);
      });
}

void YVSDKModel::configWithAppId_withAppSecret(std::optional<std::string> appId,
                                               std::optional<std::string> appSecret) {
  g_clientAppId = std::move(appId);
  g_clientAppSecret = std::move(appSecret);
  // The system text is filled only here, so the os member is missing until configuration has run,
  // even if both credentials are absent.
  g_systemNameVersion = SYSI::systemName() + " " + SYSI::systemVersion();
}

const std::optional<std::string>& YVSDKModel::clientAppId() { return g_clientAppId; }
const std::optional<std::string>& YVSDKModel::clientAppSecret() { return g_clientAppSecret; }
const std::optional<std::string>& YVSDKModel::systemNameVersion() { return g_systemNameVersion; }

void YVSDKModel::setSessionId(std::optional<std::string> sessionId) { g_sessionId = std::move(sessionId); }
const std::optional<std::string>& YVSDKModel::sessionId() { return g_sessionId; }

void YVSDKModel::setPreSetAuthCodeHZSet(const std::optional<std::string>& value) {
  if (value) authCodeHZSet() = *value;
}
const std::string& YVSDKModel::getPreSetAuthCodeHZSet() { return authCodeHZSet(); }

void YVSDKModel::setIdcard_qualityV2_min(float value) {
  // Only an exact zero is skipped; a negative value is stored.
  if (value != 0.0f) g_idcardQualityMin = value;
}
float YVSDKModel::getIdcard_qualityV2_min() { return g_idcardQualityMin; }

void YVSDKModel::set_ios_video_compress(bool value) { g_videoCompress = value; }
bool YVSDKModel::get_ios_video_compress() { return g_videoCompress; }

void YVSDKModel::setFacecard_device_type(const std::optional<std::string>& value) {
  if (value) g_facecardDeviceType = value;
}
const std::optional<std::string>& YVSDKModel::getFacecard_device_type() { return g_facecardDeviceType; }

// Matches whole strings exactly. "MSG-0029" gives 4 and "-2" gives 6, while an absent code, "-1"
// or an unlisted code ends at 5. A new service code thus reads as 5 until it gets its own line.
std::int32_t YVSDKModel::getResultCodeByModelCode(const std::optional<std::string>& code) {
  if (!code) return 5;
  const std::string& c = *code;
  if (c == "0") return 0;
  if (c == "MSG-0021" || c == "MSG-0007") return 5;
  if (c == "MSG-0029") return 4;
  if (c == "MSG-0028" || c == "MSG-0025" || c == "MSG-0008") return 2;
  if (c == "MSG-0023" || c == "MSG-0024" || c == "MSG-0026" || c == "MSG-0027") return 3;
  if (c == "MSG-0001" || c == "MSG-0002" || c == "MSG-9999") return 5;
  if (c == "-2") return 6;
  return 5;
}

void YVSDKModel::resetProcessValuesForTesting() {
  g_clientAppId.reset();
  g_clientAppSecret.reset();
  g_systemNameVersion.reset();
  g_sessionId = std::string();
  authCodeHZSet() = kDefaultAuthCodeHZSet;
  g_idcardQualityMin = kDefaultIdcardQualityMin;
  g_videoCompress = false;
  g_facecardDeviceType.reset();
}

}  // namespace brivan
