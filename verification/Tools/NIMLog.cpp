/*
 * Collects log lines in a process-wide list and uploads them as one batch per request object. A
 * flush moves the list into a new NIMLog, which sends it and acts as its own delegate. The running
 * slot is filled when loading begins and emptied when it finishes; a failed batch is put back in
 * the list for a later flush.
 */
#include "verification/Tools/NIMLog.h"

namespace brivan {

namespace {
std::optional<std::string> g_logUid;
Json* g_logs = nullptr;  // null: no list yet
std::shared_ptr<NIMLog>* g_nimlog = nullptr;
std::int32_t g_logIndex = 0;

std::shared_ptr<NIMLog>& running() {
  if (!g_nimlog) g_nimlog = new std::shared_ptr<NIMLog>();
  return *g_nimlog;
}
}  // namespace

std::shared_ptr<NIMLog> NIMLog::create() { return finishCreate(std::shared_ptr<NIMLog>(new NIMLog())); }

void NIMLog::setUid(std::optional<std::string> uid) { g_logUid = std::move(uid); }
const std::optional<std::string>& NIMLog::logUid() { return g_logUid; }

void NIMLog::logWithMsg_withTarget(const std::string& msg, const void* /*target*/) {
  g_logIndex += 1;
  if (!g_logs) g_logs = new Json(Json::array());
  g_logs->push_back(Json{{"index", g_logIndex}, {"msg", msg}});
}

void NIMLog::flushWithTarget(const std::string& targetClassName) {
  if (!g_logs || g_logs->empty()) return;
  auto& current = running();
  // The lines stay in the list; a later flush picks them up.
  if (current && current->isLoading()) return;
  // The whole list becomes the batch; lines written from now on start a new list.
  Json batch = std::move(*g_logs);
  delete g_logs;
  g_logs = nullptr;
  // This local pointer ends with the method; the running slot, set in loadingBegin_forTag, holds
  // the object from then on.
  auto log = create();
  log->uploadLogs_withLevel_withTag(std::move(batch), "I", targetClassName);
}

void NIMLog::clear() {}

// The reference is good only until the next flush or reset, which deletes the list.
const Json& NIMLog::Logs() {
  static const Json none;
  return g_logs ? *g_logs : none;
}

std::shared_ptr<NIMLog> NIMLog::nimlog() { return running(); }
std::int32_t NIMLog::logIndex() { return g_logIndex; }

void NIMLog::uploadLogs_withLevel_withTag(Json entries, const std::string& level, const std::string& tag) {
  // Kept so that loadingFinish_forTag_isSuccess_code can restore the lines on failure.
  m_sendLogs = std::move(entries);
  Json envelope{{"type", "UPLOAD_LOG_V3"},
                {"body", Json{{"level", level}, {"tag", tag}, {"content", m_sendLogs}}}};
  if (g_logUid) envelope["uid"] = *g_logUid;
  auto self = std::static_pointer_cast<NIMLog>(shared_from_this());
  // The object is its own delegate, so a strong pointer here could make it own itself.
  doRequest_withTag_withModelDelegate(std::move(envelope), 0, std::weak_ptr<YVModelDelegate>(
                                                                  std::shared_ptr<YVModelDelegate>(self)));
}

void NIMLog::loadingBegin_forTag(const std::shared_ptr<YVNetModel>& /*model*/, std::int64_t /*tag*/) {
  running() = std::static_pointer_cast<NIMLog>(shared_from_this());
}

void NIMLog::loadingFinish_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>& /*model*/, std::int64_t /*tag*/,
                                                 bool isSuccess, const std::optional<std::string>& /*code*/) {
  // Keep this instance alive until the end, whatever the running slot held.
  auto self = shared_from_this();
  // Another instance may hold the slot; only this one's entry is cleared.
  if (running().get() == this) running().reset();
  if (isSuccess) return;
  if (g_logs) {
    for (auto& entry : m_sendLogs) g_logs->push_back(entry);
  } else {
    g_logs = new Json(m_sendLogs);
  }
}

bool NIMLog::fillValues_forTag_forParams(const Json& /*answer*/, std::int64_t /*tag*/, const Json& params) {
  // Decides by the request's type alone; the answer is not read.
  return platform::json::stringForKey(params, "type") == std::optional<std::string>("UPLOAD_LOG_V3");
}

void NIMLog::resetForTesting() {
  g_logUid.reset();
  delete g_logs;
  g_logs = nullptr;
  running().reset();
  g_logIndex = 0;
}

}  // namespace brivan
