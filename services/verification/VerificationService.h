// The reference verification service: a small real HTTPS server that answers the kit's envelopes on
// POST "/yvsdk/call" (port 9527 by default) and serves stored uploads at "/yvsdk/file/<id>", with its
// state in SQLite. Tests and the demo run it in-process on a loopback address of their own:
//
//   auto service = brivan::services::VerificationService::start({.address = "127.0.0.7",
//       .certificateFile = pki / "server.pem", .privateKeyFile = pki / "server.key"});
//   service.value()->setFault("REGISTER_V3", "u1", {brivan::services::FaultKind::Http500});
//
// It checks credentials, sessions, user ids, that images are JPEG and videos MP4 (a speech video that
// carries its loudness samples, as the liveness screen sends it, is checked in full: four characters
// from the session's pool, 120 samples, a readable movie of a few seconds with picture and sound, at
// most 8 MB), and can be told
// to fail per command and user id (a message code, HTTP 500, a non-JSON or truncated body, "0"
// without body, a raw body, or a stall).
// Threading: the control functions may be called from any thread; requests run on the server's
// worker threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VerificationStore.h"
#include "services/common/GuardedServer.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace brivan::services {

struct VerificationServiceOptions {
  std::string address = "127.0.0.1";
  int port = 9527;  // 0: a free port
  std::filesystem::path certificateFile;
  std::filesystem::path privateKeyFile;
  // Empty: state in memory.
  std::filesystem::path databaseFile;
  // The application the service knows from the start (more with addApp()); both must be given.
  std::string appId;
  std::string appSecret;
  // How many member-detail reads it takes before parts still being checked (0) pass (1).
  int checkReadsUntilPassed = 1;
  // The "configMap" of the session-start answer; null leaves it out.
  nlohmann::json configMap = nlohmann::json{{"preSetAuthCodeHZSet", "光看强军望科专大多跑开贷少望换愿"},
                                            {"idcard_qualityV2_min", 14.0},
                                            {"ios_video_compress", false},
                                            {"facecard_device_type", "iPhone SE,iPhone 7 Plus"}};
  // Longest stall a fault may ask for.
  int maxStallMilliseconds = 120000;
  // Larger request bodies are refused with 413 before they are read. The largest real upload is
  // a speech video of at most 8 MB, in Base64 within its envelope: under 11 MB.
  size_t maxBodyBytes = size_t(12) << 20;
  // The calls tests look at: the newest are kept up to this many bytes of body text in all (0: none,
  // as the program runs).
  size_t keptCallBytes = size_t(16) << 20;
  // Sessions opened with INIT_V3 end after this many seconds.
  double sessionLifetimeSeconds = 24 * 3600;
  brivan::service::ServerLimits limits;
};

enum class FaultKind {
  MessageCode,         // answer {"code": code}
  Http500,             // HTTP 500 with a short text body
  NonJson,             // HTTP 200 with a body that is no JSON
  Truncated,           // HTTP 200 with the first half of the real answer
  CodeZeroWithoutBody, // answer {"code": "0"} and nothing else
  RawBody,             // HTTP 200 with exactly `body` (wrong member types and the like)
  Stall,               // wait `stallMilliseconds`, then answer normally
};

struct Fault {
  FaultKind kind = FaultKind::MessageCode;
  std::string code;
  std::string body;
  int stallMilliseconds = 0;
  // How many calls it applies to; negative: until cleared.
  int times = -1;

  static Fault of(FaultKind kind) {
    Fault f;
    f.kind = kind;
    return f;
  }
  static Fault messageCode(std::string code) {
    Fault f;
    f.code = std::move(code);
    return f;
  }
  static Fault raw(std::string body) {
    Fault f = of(FaultKind::RawBody);
    f.body = std::move(body);
    return f;
  }
  static Fault stall(int milliseconds) {
    Fault f = of(FaultKind::Stall);
    f.stallMilliseconds = milliseconds;
    return f;
  }
};

// One envelope as it arrived (tests look at what the kit sent).
struct ReceivedCall {
  std::string command;
  std::string uid;
  std::string contentType;
  std::string rawBody;
};

class VerificationService {
 public:
  // Starts listening; an error text when the address cannot be bound or the certificate is unusable.
  static std::unique_ptr<VerificationService> start(const VerificationServiceOptions& options, std::string* error);
  ~VerificationService();
  void stop();

  const std::string& address() const;
  int port() const;
  std::string baseURL() const;

  void addApp(const std::string& appId, const std::string& appSecret, AppState state = AppState::Active);
  void setConfigMap(nlohmann::json configMap);
  void setCheckReadsUntilPassed(int reads);

  // An empty uid matches every user id of the command (a uid-specific fault wins).
  void setFault(const std::string& command, const std::string& uid, Fault fault);
  void clearFaults();

  // Member records, for tests and the demo.
  std::optional<StoredMember> member(const std::string& appId, const std::string& uid);
  bool setReviewState(const std::string& appId, const std::string& uid, int index, const std::string& remark,
                      const std::string& statusBit, bool automatic);
  bool setCheckStatus(const std::string& appId, const std::string& uid, int front, int back, int video);
  bool setRecognised(const std::string& appId, const std::string& uid, const std::string& name,
                     const std::string& number);
  std::optional<StoredUpload> upload(const std::string& id);
  std::vector<StoredLog> logs(const std::string& appId);
  // The last calls received (within keptCallBytes), oldest first.
  std::vector<ReceivedCall> receivedCalls() const;
  void clearReceivedCalls();

  // Answers one call in process, as "/yvsdk/call" does (fuzzing).
  void answerCall(const httplib::Request& request, httplib::Response& response);

  struct Impl;

 private:
  explicit VerificationService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Whether a text is a resident identity number with a valid check character (GB 11643, ISO 7064
// MOD 11-2).
bool isValidResidentIdentityNumber(const std::string& number);

}  // namespace brivan::services
