#include "VerificationStore.h"

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>

#include "services/common/ServiceDatabase.h"

namespace brivan::services {

namespace {

// One prepared statement, finalised when it goes.
class Statement {
 public:
  // When preparing fails, SQLite sets the handle to null, so throwing here leaks nothing although
  // the destructor will not run.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
    }
  }
  // Finalising also ends a SELECT that was not read to its end. It must happen before
  // sqlite3_close, which refuses to close a connection with open statements.
  ~Statement() { sqlite3_finalize(m_stmt); }
  // A copy would finalise the same handle twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Indexes start at 1, matching ?1. SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument
  // may be a temporary.
  Statement& bind(int i, const std::string& text) {
    sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // A plain int argument would be ambiguous between this overload and the double one, which is why
  // callers cast to long long.
  Statement& bind(int i, long long value) {
    sqlite3_bind_int64(m_stmt, i, value);
    return *this;
  }
  Statement& bind(int i, double value) {
    sqlite3_bind_double(m_stmt, i, value);
    return *this;
  }
  // An empty vector may have a null data(), which SQLite would bind as NULL. The non-null pointer
  // with size 0 stores a zero-length blob instead.
  Statement& bindBlob(int i, const std::vector<std::uint8_t>& data) {
    sqlite3_bind_blob(m_stmt, i, data.empty() ? "" : static_cast<const void*>(data.data()),
                      static_cast<int>(data.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True means a row is ready to read, false means the statement has finished. An INSERT or DELETE
  // does all its work in one call and returns false.
  bool step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(sqlite3_db_handle(m_stmt)));
  }
  // A NULL column reads as an empty string. The byte count is asked for after the text, so that it
  // describes the converted UTF-8 form.
  std::string text(int column) const {
    auto p = sqlite3_column_text(m_stmt, column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)))
             : std::string();
  }
  long long integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
  // SQLite gives a null pointer both for NULL and for a zero-length blob, so both come back as an
  // empty vector.
  std::vector<std::uint8_t> blob(int column) const {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, column));
    int n = sqlite3_column_bytes(m_stmt, column);
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

// Runs at each open, so every statement must tolerate existing tables. A column added here does
// not reach a table that already exists; that takes an ALTER as in open(). Members are keyed by
// application and uid together, so two applications may use the same uid.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS apps (app_id TEXT PRIMARY KEY, secret TEXT NOT NULL, state INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, app_id TEXT NOT NULL, uid TEXT NOT NULL,
  mobile_no TEXT NOT NULL, expires REAL NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS uploads (id TEXT PRIMARY KEY, app_id TEXT NOT NULL, uid TEXT NOT NULL,
  kind TEXT NOT NULL, type TEXT NOT NULL, mime TEXT NOT NULL, data BLOB, url TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS members (app_id TEXT NOT NULL, uid TEXT NOT NULL, mobile_no TEXT, member_name TEXT,
  idcard TEXT, front_img TEXT, back_img TEXT, face_img TEXT, card_face_img TEXT, video_id TEXT,
  front_state INTEGER, back_state INTEGER, video_state INTEGER, reads INTEGER, rec_index INTEGER,
  rec_remark TEXT, rec_status_bit TEXT, rec_automatic INTEGER, recog_name TEXT, recog_number TEXT,
  PRIMARY KEY (app_id, uid));
CREATE TABLE IF NOT EXISTS logs (seq INTEGER PRIMARY KEY AUTOINCREMENT, app_id TEXT, uid TEXT, tag TEXT,
  level TEXT, idx INTEGER, msg TEXT);
)sql";

}  // namespace

std::unique_ptr<VerificationStore> VerificationStore::open(const std::filesystem::path& file, std::string* error) {
  sqlite3* db = brivan::service::openServiceDatabase(file.string(), SQLITE_OPEN_FULLMUTEX, error);
  if (!db) return nullptr;
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    if (error) *error = message ? message : "cannot create the schema";
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  // Databases made before sessions expired get the column (an error here means it is there).
  sqlite3_exec(db, "ALTER TABLE sessions ADD COLUMN expires REAL NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
  // Ended sessions are found by their end, not by reading every session.
  if (sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS sessions_by_end ON sessions (expires)", nullptr, nullptr, &message) !=
      SQLITE_OK) {
    if (error) *error = message ? message : "cannot index the sessions";
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  return std::unique_ptr<VerificationStore>(new VerificationStore(db));
}

VerificationStore::~VerificationStore() { sqlite3_close(m_db); }

void VerificationStore::putApp(const StoredApp& app) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db, "INSERT OR REPLACE INTO apps (app_id, secret, state) VALUES (?1, ?2, ?3)");
  // The state is stored as its enum number, so renumbering AppState would change the meaning of
  // existing rows.
  s.bind(1, app.appId).bind(2, app.appSecret).bind(3, static_cast<long long>(app.state)).step();
}

std::optional<StoredApp> VerificationStore::app(const std::string& appId) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db, "SELECT app_id, secret, state FROM apps WHERE app_id = ?1");
  s.bind(1, appId);
  if (!s.step()) return std::nullopt;
  return StoredApp{s.text(0), s.text(1), static_cast<AppState>(s.integer(2))};
}

namespace {
// Wall-clock time since the epoch, because expiry times in a database file must still make sense
// after a restart.
double secondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

void VerificationStore::putSession(const std::string& sessionId, const std::string& appId, const std::string& uid,
                                   const std::string& mobileNo, double lifetimeSeconds) {
  std::lock_guard lock(m_mutex);
  double now = secondsNow();
  // Ended sessions go as new ones come, so the table does not grow with every session ever opened;
  // a few at a time, so that no session start waits for a great many to go.
  Statement(m_db,
            "DELETE FROM sessions WHERE rowid IN (SELECT rowid FROM sessions WHERE expires <= ?1 ORDER BY expires LIMIT 64)")
      .bind(1, now)
      .step();
  Statement s(m_db, "INSERT OR REPLACE INTO sessions (id, app_id, uid, mobile_no, expires) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, sessionId).bind(2, appId).bind(3, uid).bind(4, mobileNo).bind(5, now + lifetimeSeconds).step();
}

// Looking a session up does not extend it; an ended one gives nullopt even while its row is still
// in the table.
std::optional<std::pair<std::string, std::string>> VerificationStore::session(const std::string& sessionId) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db, "SELECT app_id, uid FROM sessions WHERE id = ?1 AND expires > ?2");
  s.bind(1, sessionId).bind(2, secondsNow());
  if (!s.step()) return std::nullopt;
  return std::make_pair(s.text(0), s.text(1));
}

void VerificationStore::putUpload(const StoredUpload& u) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db,
              "INSERT OR REPLACE INTO uploads (id, app_id, uid, kind, type, mime, data, url) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  s.bind(1, u.id).bind(2, u.appId).bind(3, u.uid).bind(4, u.kind).bind(5, u.type).bind(6, u.mime);
  s.bindBlob(7, u.data).bind(8, u.url).step();
}

// Result columns count from 0, unlike bound parameters. The initialiser is positional, so the
// SELECT list must follow the field order of StoredUpload.
std::optional<StoredUpload> VerificationStore::upload(const std::string& id) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db, "SELECT id, app_id, uid, kind, type, mime, data, url FROM uploads WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return StoredUpload{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.blob(6), s.text(7)};
}

// Replaces the whole row, so fields left at their defaults overwrite stored values. To change one
// field, read the member, alter it and put it back; the lock covers each call singly, so callers
// must order such updates themselves.
void VerificationStore::putMember(const StoredMember& m) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db,
              "INSERT OR REPLACE INTO members (app_id, uid, mobile_no, member_name, idcard, front_img, back_img, "
              "face_img, card_face_img, video_id, front_state, back_state, video_state, reads, rec_index, "
              "rec_remark, rec_status_bit, rec_automatic, recog_name, recog_number) VALUES (?1, ?2, ?3, ?4, ?5, "
              "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)");
  // Parameter numbers follow the column list above. A new field needs a change in the schema, this
  // list, these binds and member().
  s.bind(1, m.appId).bind(2, m.uid).bind(3, m.mobileNo).bind(4, m.memberName).bind(5, m.idcard);
  s.bind(6, m.frontImgId).bind(7, m.backImgId).bind(8, m.faceImgId).bind(9, m.cardFaceImgId).bind(10, m.videoId);
  s.bind(11, static_cast<long long>(m.frontState)).bind(12, static_cast<long long>(m.backState));
  s.bind(13, static_cast<long long>(m.videoState)).bind(14, static_cast<long long>(m.reads));
  s.bind(15, static_cast<long long>(m.recommendIndex)).bind(16, m.recommendRemark).bind(17, m.recommendStatusBit);
  s.bind(18, m.recommendAutomatic ? 1LL : 0LL).bind(19, m.recognisedName).bind(20, m.recognisedNumber).step();
}

std::optional<StoredMember> VerificationStore::member(const std::string& appId, const std::string& uid) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db,
              "SELECT app_id, uid, mobile_no, member_name, idcard, front_img, back_img, face_img, card_face_img, "
              "video_id, front_state, back_state, video_state, reads, rec_index, rec_remark, rec_status_bit, "
              "rec_automatic, recog_name, recog_number FROM members WHERE app_id = ?1 AND uid = ?2");
  s.bind(1, appId).bind(2, uid);
  if (!s.step()) return std::nullopt;
  // The indexes below follow the SELECT list, so inserting a column in its middle shifts all later
  // ones.
  StoredMember m;
  m.appId = s.text(0);
  m.uid = s.text(1);
  m.mobileNo = s.text(2);
  m.memberName = s.text(3);
  m.idcard = s.text(4);
  m.frontImgId = s.text(5);
  m.backImgId = s.text(6);
  m.faceImgId = s.text(7);
  m.cardFaceImgId = s.text(8);
  m.videoId = s.text(9);
  m.frontState = static_cast<int>(s.integer(10));
  m.backState = static_cast<int>(s.integer(11));
  m.videoState = static_cast<int>(s.integer(12));
  m.reads = static_cast<int>(s.integer(13));
  m.recommendIndex = static_cast<int>(s.integer(14));
  m.recommendRemark = s.text(15);
  m.recommendStatusBit = s.text(16);
  m.recommendAutomatic = s.integer(17) != 0;
  m.recognisedName = s.text(18);
  m.recognisedNumber = s.text(19);
  return m;
}

bool VerificationStore::deleteMember(const std::string& appId, const std::string& uid) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db, "DELETE FROM members WHERE app_id = ?1 AND uid = ?2");
  s.bind(1, appId).bind(2, uid).step();
  // The change count belongs to the connection's latest write, so it is read while the lock is
  // still held. The key allows one match at most; the member's uploads and log lines stay.
  return sqlite3_changes(m_db) > 0;
}

// The row's content does not matter, only whether step() finds one. An empty number matches
// members stored with an empty number.
bool VerificationStore::mobileNoKnown(const std::string& appId, const std::string& mobileNo) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db, "SELECT 1 FROM members WHERE app_id = ?1 AND mobile_no = ?2 LIMIT 1");
  s.bind(1, appId).bind(2, mobileNo);
  return s.step();
}

// The query leaves nobody out, so the uid may be that of the member the caller is asking about;
// compare it before treating it as a duplicate. With several matches, which one comes back is
// unspecified.
std::optional<std::string> VerificationStore::uidWithIdcard(const std::string& appId, const std::string& idcard) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db, "SELECT uid FROM members WHERE app_id = ?1 AND idcard = ?2 LIMIT 1");
  s.bind(1, appId).bind(2, idcard);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// seq is left out so that SQLite numbers the lines itself, which gives logs() its insertion order.
// Identical lines are all kept.
void VerificationStore::putLog(const StoredLog& log) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db, "INSERT INTO logs (app_id, uid, tag, level, idx, msg) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, log.appId).bind(2, log.uid).bind(3, log.tag).bind(4, log.level).bind(5, log.index).bind(6, log.msg);
  s.step();
}

// Reads all the application's lines into memory under the lock; an application without lines gives
// an empty vector.
std::vector<StoredLog> VerificationStore::logs(const std::string& appId) {
  std::lock_guard lock(m_mutex);
  Statement s(m_db, "SELECT app_id, uid, tag, level, idx, msg FROM logs WHERE app_id = ?1 ORDER BY seq");
  s.bind(1, appId);
  std::vector<StoredLog> out;
  while (s.step()) out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4), s.text(5)});
  return out;
}

}  // namespace brivan::services
