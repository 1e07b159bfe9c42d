// The client log: short diagnostic lines written while a binding runs, uploaded to the verification
// service with "UPLOAD_LOG_V3" in batches when a screen goes away. At most one upload runs at a time;
// a failed batch goes back behind the lines written meanwhile.
//
//   NIMLog::setUid("u1");
//   NIMLog::logWithMsg_withTarget("开始绑定", nullptr);
//   NIMLog::flushWithTarget("YVRelatedViewController");
//
// Lines live in memory only. Threading: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "verification/Models/YVModelDelegate.h"
#include "verification/Models/YVSDKModel.h"

namespace brivan {

class BRIVAN_EXPORT NIMLog : public YVSDKModel, public YVModelDelegate {
 public:
  static std::shared_ptr<NIMLog> create();
  std::string className() const override { return "NIMLog"; }

  static void setUid(std::optional<std::string> uid);
  static const std::optional<std::string>& logUid();
  // The target is not used; it is accepted so that callers can say who wrote the line.
  static void logWithMsg_withTarget(const std::string& msg, const void* target);
  // Uploads every pending line, tagged with the class name of the screen that asks.
  static void flushWithTarget(const std::string& targetClassName);
  static void clear();

  // The lines not yet uploaded (null when there are none), oldest first, and the upload running.
  static const Json& Logs();
  static std::shared_ptr<NIMLog> nimlog();
  static std::int32_t logIndex();

  void uploadLogs_withLevel_withTag(Json entries, const std::string& level, const std::string& tag);
  const Json& sendLogs() const { return m_sendLogs; }

  void loadingBegin_forTag(const std::shared_ptr<YVNetModel>& model, std::int64_t tag) override;
  void loadingFinish_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>& model, std::int64_t tag, bool isSuccess,
                                           const std::optional<std::string>& code) override;
  bool fillValues_forTag_forParams(const Json& answer, std::int64_t tag, const Json& params) override;

  // Back to the state of a fresh process (tests).
  static void resetForTesting();

 protected:
  NIMLog() = default;

 private:
  Json m_sendLogs = Json::array();
};

}  // namespace brivan
