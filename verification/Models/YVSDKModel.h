// The model base of every verification-service command. It adds the common members (application id
// and secret, SDK version, system, session id) to every call, keeps the session id and the
// configuration values the service hands out at session start, and maps service codes to the
// integer result codes that hosts receive.
//
//   YVSDKModel::configWithAppId_withAppSecret("app", "secret");
//   model->doRequest_withTag_withYVCallback(envelope, 1, [](int code, auto message) {});
//
// Callback forms: YVCallBack gets (facade result code 0-8, Chinese message) once; YVSDKDelegate gets the
// same with the tag, and is held weakly (a delegate that has gone is told nothing). Both on the main thread.
// Threading: main thread only; the process-wide values are not locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "verification/Models/YVNetModel.h"
#include "verification/YVMemberDetail.h"

namespace brivan {

// The result block of the model layer and of the facade: (facade result code, message).
using YVCallBack = std::function<void(std::int32_t code, const std::optional<std::string>& message)>;

// A host object that takes mapped results. It must answer the three-argument form; the model sends
// the four-argument form, which adds the model's member record and by default forwards to the first.
class BRIVAN_EXPORT YVSDKDelegate {
 public:
  virtual ~YVSDKDelegate() = default;
  virtual void yvCallback_withMessage_forTag(std::int32_t code, const std::optional<std::string>& message,
                                             std::int64_t tag) = 0;
  virtual void yvCallback_withMessage_forTag_withMemberDetail(std::int32_t code,
                                                              const std::optional<std::string>& message,
                                                              std::int64_t tag,
                                                              const std::shared_ptr<YVMemberDetail>& memberDetail);
};

class BRIVAN_EXPORT YVSDKModel : public YVNetModel {
 public:
  static constexpr const char* kSDKVersion = "35";
  static constexpr const char* kDefaultAuthCodeHZSet = "光看强军望科专大多跑开贷少望换愿";
  static constexpr float kDefaultIdcardQualityMin = 14.0f;

  std::string className() const override { return "YVSDKModel"; }

  // A copy of the dictionary with the five common members; an absent value leaves its member out.
  Json prepareParam(Json dictionary) override;
  void doRequest_withTag_withYVCallback(Json dictionary, std::int64_t tag, YVCallBack callback);
  // The same mapping delivered to a delegate (held weakly; a gone delegate is told nothing).
  void doRequest_withTag_withSDKDelegate(Json dictionary, std::int64_t tag, std::weak_ptr<YVSDKDelegate> delegate);

  const std::shared_ptr<YVMemberDetail>& memberDetail() const { return m_memberDetail; }
  void setMemberDetail(std::shared_ptr<YVMemberDetail> memberDetail) { m_memberDetail = std::move(memberDetail); }

  // Credentials: stores the three values; an absent argument is stored as absent.
  static void configWithAppId_withAppSecret(std::optional<std::string> appId, std::optional<std::string> appSecret);
  static const std::optional<std::string>& clientAppId();
  static const std::optional<std::string>& clientAppSecret();
  static const std::optional<std::string>& systemNameVersion();

  // Session and service configuration values.
  static void setSessionId(std::optional<std::string> sessionId);
  static const std::optional<std::string>& sessionId();
  static void setPreSetAuthCodeHZSet(const std::optional<std::string>& value);  // ignores none
  static const std::string& getPreSetAuthCodeHZSet();
  static void setIdcard_qualityV2_min(float value);  // ignores 0
  static float getIdcard_qualityV2_min();
  static void set_ios_video_compress(bool value);
  static bool get_ios_video_compress();
  static void setFacecard_device_type(const std::optional<std::string>& value);  // ignores none
  static const std::optional<std::string>& getFacecard_device_type();

  static std::int32_t getResultCodeByModelCode(const std::optional<std::string>& code);

  // Puts every process-wide value back to its initial state (tests).
  static void resetProcessValuesForTesting();

 protected:
  YVSDKModel() = default;

 private:
  std::shared_ptr<YVMemberDetail> m_memberDetail;
};

}  // namespace brivan
