// The reference verification service's state in SQLite: applications, sessions, uploads, members and
// log lines. Every statement is prepared with bound parameters.
// Threading: any thread; one lock around the connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace brivan::services {

enum class AppState { Active = 0, Disabled = 1, NoBalance = 2 };

struct StoredApp {
  std::string appId;
  std::string appSecret;
  AppState state = AppState::Active;
};

struct StoredUpload {
  std::string id;
  std::string appId;
  std::string uid;
  std::string kind;  // "image", "video" or "url"
  std::string type;  // "IF", "IB", "FM", "IFC", "BC", "SPEECH"
  std::string mime;
  std::vector<std::uint8_t> data;
  std::string url;   // for "url" uploads: the address the client gave
};

struct StoredMember {
  std::string appId;
  std::string uid;
  std::string mobileNo;
  std::string memberName;
  std::string idcard;
  std::string frontImgId;
  std::string backImgId;
  std::string faceImgId;      // face photo, or the hand-held card photo
  std::string cardFaceImgId;  // portrait crop of the hand-held card photo
  std::string videoId;
  int frontState = 0;
  int backState = 0;
  int videoState = 0;
  int reads = 0;
  int recommendIndex = 0;
  std::string recommendRemark;
  std::string recommendStatusBit;
  bool recommendAutomatic = false;
  // What the service "recognised" on the card; the registered values unless a test sets others.
  std::string recognisedName;
  std::string recognisedNumber;
};

struct StoredLog {
  std::string appId;
  std::string uid;
  std::string tag;
  std::string level;
  long long index = 0;
  std::string msg;
};

class VerificationStore {
 public:
  // An empty path keeps the state in memory.
  static std::unique_ptr<VerificationStore> open(const std::filesystem::path& file, std::string* error);
  ~VerificationStore();

  void putApp(const StoredApp& app);
  std::optional<StoredApp> app(const std::string& appId);

  void putSession(const std::string& sessionId, const std::string& appId, const std::string& uid,
                  const std::string& mobileNo, double lifetimeSeconds);
  // The session's (appId, uid), when it exists and has not ended.
  std::optional<std::pair<std::string, std::string>> session(const std::string& sessionId);

  void putUpload(const StoredUpload& upload);
  std::optional<StoredUpload> upload(const std::string& id);

  void putMember(const StoredMember& member);
  std::optional<StoredMember> member(const std::string& appId, const std::string& uid);
  bool deleteMember(const std::string& appId, const std::string& uid);
  bool mobileNoKnown(const std::string& appId, const std::string& mobileNo);
  // The uid of another member of the application with this identity number, when there is one.
  std::optional<std::string> uidWithIdcard(const std::string& appId, const std::string& idcard);

  void putLog(const StoredLog& log);
  std::vector<StoredLog> logs(const std::string& appId);

 private:
  explicit VerificationStore(sqlite3* db) : m_db(db) {}
  std::mutex m_mutex;
  sqlite3* m_db;
};

}  // namespace brivan::services
