// The reference services against bad input and misbehaving clients: deep and large bodies, bounded
// request records, clients that drip their handshake or headers, endless headers, too many
// connections, and what their databases look like on disk.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "ServiceClients.h"
#include "VerificationService.h"
#include "VerificationStore.h"
#include "platform/testing/TestEnvironment.h"
#include "services/card_opening/CardService.h"

using brivan::service::ServerLimits;
using namespace servicetest;

namespace {

// One of the two services, started on 127.0.0.1 and a free port.
struct Running {
  // Goes into SCOPED_TRACE, so a failure inside a loop over both services tells which one failed.
  std::string name;
  // Stays 0 when the service did not start, which is why tests check port > 0 before they use it.
  int port = 0;
  std::string path;
  // The start functions fill one of these two pointers and leave the other null; the methods below
  // pick the service by testing which one is set. Running owns the service, so it has to outlive
  // the clients of a test.
  std::unique_ptr<brivan::service::CardService> card;
  std::unique_ptr<brivan::services::VerificationService> verification;
  // Adds up request bodies alone, without any other cost of a record, so it can be compared
  // directly with the keptBytes budget.
  size_t kept() const {
    size_t bytes = 0;
    if (card)
      for (const auto& r : card->receivedRequests()) bytes += r.body.size();
    if (verification)
      for (const auto& c : verification->receivedCalls()) bytes += c.rawBody.size();
    return bytes;
  }
  // Needs a started service: with card null it goes straight to verification.
  size_t keptCount() const { return card ? card->receivedRequests().size() : verification->receivedCalls().size(); }
  // The newest record is at the back. At least one must have been kept, since back() on an empty
  // list is undefined.
  std::string lastKept() const {
    return card ? card->receivedRequests().back().body : verification->receivedCalls().back().rawBody;
  }
};

// Settings that both start functions translate into their own service's options, so one test body
// can run against either. Only startVerification reads sessionLifetime.
struct Tweaks {
  ServerLimits limits;
  size_t maxBodyBytes = 0;  // 0: the service's default
  size_t keptBytes = size_t(1) << 20;
  std::string database;
  double sessionLifetime = 3600;
};

// Reports a failed start with EXPECT, because ASSERT can't be used in a function that returns a
// value. The caller then gets a Running with port 0 and has to stop by itself.
Running startCard(const Tweaks& t) {
  brivan::service::CardServiceOptions o;
  o.limits = t.limits;
  // Zero must not be passed on as a cap; skipping the assignment keeps the default that
  // DefaultBodyCapsSitJustAboveTheLargestRealUploads measures.
  if (t.maxBodyBytes) o.maxBodyBytes = t.maxBodyBytes;
  o.keptRequestBytes = t.keptBytes;
  if (!t.database.empty()) o.databasePath = t.database;
  Running r{"card-opening", 0, "/eas/c/sdk/orderDetail", nullptr, nullptr};
  std::string why;
  r.card = brivan::service::CardService::start(o, &why);
  EXPECT_TRUE(r.card) << why;
  if (r.card) r.port = r.card->port();
  return r;
}

// The app id and secret set here are repeated in the JSON bodies of the session test, so they have
// to change together. A failed start is reported as in startCard.
Running startVerification(const Tweaks& t) {
  brivan::services::VerificationServiceOptions o;
  o.address = "127.0.0.1";
  // Port 0 lets the system choose a free port; the real number is read back from the service once
  // it runs.
  o.port = 0;
  o.certificateFile = pki("server.pem");
  o.privateKeyFile = pki("server.key");
  o.appId = "app-v";
  o.appSecret = "secret-v";
  o.limits = t.limits;
  if (t.maxBodyBytes) o.maxBodyBytes = t.maxBodyBytes;
  o.keptCallBytes = t.keptBytes;
  o.databaseFile = t.database;
  o.sessionLifetimeSeconds = t.sessionLifetime;
  Running r{"verification", 0, "/yvsdk/call", nullptr, nullptr};
  std::string why;
  r.verification = brivan::services::VerificationService::start(o, &why);
  EXPECT_TRUE(r.verification) << why;
  if (r.verification) r.port = r.verification->port();
  return r;
}

// Tests loop over this table so that each limit is checked on both services with the same code.
const std::function<Running(const Tweaks&)> kServices[] = {startCard, startVerification};

// Makes a new TLS connection for each call and returns the HTTP status, or -1 when no response
// came. A check for more than 0 therefore means "answered at all", whatever the status. On -1 the
// answer string is left as it was, so it may still hold the text of an earlier call.
int post(const Running& s, const std::string& body, std::string* answer = nullptr) {
  auto c = client("127.0.0.1", s.port);
  auto res = c->Post(s.path.c_str(), body, "application/json");
  if (!res) return -1;
  if (answer) *answer = res->body;
  return res->status;
}

// Builds valid JSON with the given number of nested objects: nested(2) is {"a":{"a":1}}. Each
// level costs six bytes, five to open and one to close.
std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(static_cast<size_t>(depth), '}');
  return text;
}

TEST(ServiceLimits, DeepBodiesAreRefusedAndTheServiceKeepsServing) {
  for (const auto& start : kServices) {
    Running s = start({});
    ASSERT_TRUE(s.port > 0);
    SCOPED_TRACE(s.name);
    // 100000 levels make 600001 bytes, well below the default body caps checked at the end of
    // these tests, so the 400 is for the depth and not for the size.
    EXPECT_EQ(post(s, nested(100000)), 400);
    // An ordinary (refused) request still gets its answer.
    EXPECT_GT(post(s, "{}"), 0);
  }
}

TEST(ServiceLimits, BodiesAboveTheCapAre413AndRecordsStayWithinTheirBudget) {
  for (const auto& start : kServices) {
    Tweaks t;
    t.maxBodyBytes = 64 * 1024;
    t.keptBytes = 16 * 1024;
    Running s = start(t);
    ASSERT_TRUE(s.port > 0);
    SCOPED_TRACE(s.name);
    // 100 KiB of padding against a cap of 64 KiB.
    EXPECT_EQ(post(s, "{\"pad\":\"" + std::string(100 * 1024, 'x') + "\"}"), 413);
    // A body with a two-digit number is 1017 bytes long, so at most 16 of these 40 fit into 16384
    // bytes. The checks below want the total within the budget, at least five records left, and
    // the last request among them, which means older records make way for newer ones.
    for (int i = 0; i < 40; ++i) post(s, "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(1000, 'p') + "\"}");
    EXPECT_LE(s.kept(), size_t(16 * 1024));
    EXPECT_GE(s.keptCount(), 5u);
    EXPECT_NE(s.lastKept().find("\"n\":39"), std::string::npos);
  }
  // The programs keep nothing.
  for (const auto& start : kServices) {
    Tweaks t;
    t.keptBytes = 0;
    Running s = start(t);
    SCOPED_TRACE(s.name);
    post(s, "{}");
    EXPECT_EQ(s.keptCount(), 0u);
  }
}

TEST(ServiceLimits, ClientsDrippingTheirHandshakeOrHeadersNeitherStallTheServiceNorStay) {
  enum Phase { Handshake, Headers };
  for (Phase phase : {Handshake, Headers}) {
    for (const auto& start : kServices) {
      Tweaks t;
      t.limits.requestSeconds = 1;
      // Even if each of the 40 slow clients ties up a worker, 24 remain for the ordinary request.
      t.limits.workers = 64;
      Running s = start(t);
      ASSERT_TRUE(s.port > 0);
      SCOPED_TRACE(s.name + (phase == Handshake ? ", handshake" : ", headers"));
      // More slow clients than the library's own worker count on any machine this runs on.
      const int count = 40;
      // Holds the descriptors for both phases, but owns them only in the handshake phase; in the
      // header phase each belongs to its RawTls, which closes it.
      std::vector<int> fds;
      std::vector<std::unique_ptr<RawTls>> tls;
      for (int i = 0; i < count; ++i) {
        if (phase == Handshake) {
          fds.push_back(connectTo("127.0.0.1", s.port));
          ASSERT_GE(fds.back(), 0);
        } else {
          // The constructor completes the handshake, so the slow part that follows is the request
          // headers alone.
          tls.push_back(std::make_unique<RawTls>("127.0.0.1", s.port));
          ASSERT_TRUE(tls.back()->connected());
          fds.push_back(tls.back()->fd());
        }
      }
      // From here to the join only EXPECT may be used: an ASSERT would return while the thread is
      // still joinable, and destroying it then ends the process.
      std::atomic<bool> dripping{true};
      std::thread drip([&] {
        // A TLS record header, then its body one byte at a time; or a request line one byte at a time.
        const std::string handshakeBytes = std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, '\x01');
        const std::string request = "POST " + s.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(400, 'z');
        // Both texts are longer than 400 bytes, so the index stays in range, and neither is
        // complete by then. At one byte every 100 ms the loop could run for 40 seconds, far beyond
        // the one-second deadline.
        for (size_t k = 0; dripping && k < 400; ++k) {
          for (int i = 0; i < count; ++i) {
            // The service is expected to close these sockets while bytes are still being sent;
            // MSG_NOSIGNAL turns the resulting SIGPIPE into an ignored error.
            if (phase == Handshake) (void)!::send(fds[static_cast<size_t>(i)], &handshakeBytes[k], 1, MSG_NOSIGNAL);
            else tls[static_cast<size_t>(i)]->write(std::string(1, request[k]));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      // Served at once while they drip.
      auto begin = std::chrono::steady_clock::now();
      EXPECT_GT(post(s, "{}"), 0);
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 1.0);
      // Each is cut off at its deadline.
      int closed = 0;
      // The dripping goes on during this check, so a client is cut off although it keeps sending:
      // an idle timeout alone would not pass. closedByPeer reads the socket beneath TLS and skips
      // whatever arrives before the close.
      for (int fd : fds) closed += closedByPeer(fd, 3) ? 1 : 0;
      dripping = false;
      // Joined before the descriptors are closed, so the thread can't write to a number that has
      // been closed or reused.
      drip.join();
      EXPECT_EQ(closed, count);
      for (int fd : fds)
        if (phase == Handshake) ::close(fd);
    }
  }
}

TEST(ServiceLimits, HeadersAreCapped) {
  for (const auto& start : kServices) {
    Running s = start({});
    ASSERT_TRUE(s.port > 0);
    SCOPED_TRACE(s.name);
    std::string head = "POST " + s.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n";
    // Above the cap: 431.
    std::string many = head;
    // About 65 KB of headers with distinct names, followed by a blank line and the two-byte body
    // that Content-Length announces, so only the size of the headers is wrong.
    for (int i = 0; i < 2000; ++i) many += "X-Filler-" + std::to_string(i) + ": 0123456789abcdef\r\n";
    RawTls a("127.0.0.1", s.port);
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(a.write(many + "\r\n{}"));
    // rfind with position 0 tests whether the answer starts with this text.
    EXPECT_EQ(a.readHead().rfind("HTTP/1.1 431", 0), 0u);
    // Far above it: the connection is cut before the headers end, so nothing piles up.
    RawTls b("127.0.0.1", s.port);
    ASSERT_TRUE(b.connected());
    std::string lines;
    // 58 bytes a line makes 58000 bytes a block; 200 blocks would be 11.6 MB, and no blank line
    // ever ends the headers.
    for (int i = 0; i < 1000; ++i) lines += "X-More: 0123456789abcdef0123456789abcdef0123456789abcdef\r\n";
    bool cut = false;
    for (int i = 0; i < 200 && !cut; ++i) cut = !b.write(i == 0 ? head + lines : lines);
    // Writes can still succeed into socket buffers after the service has given up, so a close seen
    // afterwards counts too.
    EXPECT_TRUE(cut || closedByPeer(b.fd(), 2));
    EXPECT_GT(post(s, "{}"), 0);
  }
}

TEST(ServiceLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
  for (const auto& start : kServices) {
    Tweaks t;
    t.limits.maxConnections = 2;
    Running s = start(t);
    ASSERT_TRUE(s.port > 0);
    SCOPED_TRACE(s.name);
    // These two send nothing and just fill both places.
    int held[2] = {connectTo("127.0.0.1", s.port), connectTo("127.0.0.1", s.port)};
    // Gives the service time to count the held connections before the third arrives; the second
    // pause lets it notice that they have gone, or the final request could be turned away as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int extra = connectTo("127.0.0.1", s.port);
    EXPECT_TRUE(closedByPeer(extra, 2));  // long before the 10-second handshake deadline
    ::close(extra);
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(post(s, "{}"), 0);
  }
}

TEST(ServiceLimits, DatabasesArePrivateUseWriteAheadLoggingAndSessionsEnd) {
  auto dir = platform::testing::scratchDirectory() / "databases";
  std::filesystem::create_directories(dir);
  ::umask(022);
  int index = 0;
  for (const auto& start : kServices) {
    Tweaks t;
    t.database = (dir / ("state-" + std::to_string(index++) + ".sqlite")).string();
    t.sessionLifetime = 0;
    Running s = start(t);
    ASSERT_TRUE(s.port > 0);
    SCOPED_TRACE(s.name);
    // Makes the service write something, so that there is a database with content to look at.
    if (s.card) s.card->registerApp("app-c", "key-c");
    else post(s, R"({"type":"INIT_V3","uid":"u1","appId":"app-v","appSecret":"secret-v","body":{"mobileNo":"","device":{}}})");
    struct stat st {};
    ASSERT_EQ(::stat(t.database.c_str(), &st), 0);
    // With the umask of 022 set above, a file created the ordinary way would come out as 0644, so
    // 0600 has to be the service's own doing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // SQLite may have removed the log file, so its mode is checked only when it exists.
    if (::stat((t.database + "-wal").c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(t.database.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    // Write-ahead logging is recorded in the database file itself, so this separate connection
    // sees the mode the service chose.
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &q, nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "wal");
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
  // A session past its lifetime carries nothing.
  Tweaks t;
  // With a lifetime of 0 the session has already ended when the second call presents its id.
  t.sessionLifetime = 0;
  Running v = startVerification(t);
  std::string answer;
  post(v, R"({"type":"INIT_V3","uid":"u1","appId":"app-v","appSecret":"secret-v","body":{"mobileNo":"","device":{}}})", &answer);
  auto session = nlohmann::json::parse(answer)["body"]["sessionId"].get<std::string>();
  post(v, R"({"type":"REGISTER_V3","uid":"u1","appId":"app-v","appSecret":"secret-v","sessionId":")" + session +
              R"(","body":{}})", &answer);
  EXPECT_EQ(nlohmann::json::parse(answer)["code"], "MSG-0003");
  // The same two calls with the default lifetime of an hour: the different code shows that the
  // refusal above came from the session's age.
  Running fresh = startVerification({});
  post(fresh, R"({"type":"INIT_V3","uid":"u1","appId":"app-v","appSecret":"secret-v","body":{"mobileNo":"","device":{}}})", &answer);
  session = nlohmann::json::parse(answer)["body"]["sessionId"].get<std::string>();
  post(fresh, R"({"type":"REGISTER_V3","uid":"u1","appId":"app-v","appSecret":"secret-v","sessionId":")" + session +
                  R"(","body":{}})", &answer);
  EXPECT_EQ(nlohmann::json::parse(answer)["code"], "MSG-0001");  // past the session check
}

TEST(ServiceLimits, SessionStartsStayQuickWithManyLiveSessionsAndEndedOnesGo) {
  auto dir = platform::testing::scratchDirectory() / "sessions";
  std::filesystem::create_directories(dir);
  const auto file = dir / "state.sqlite";
  std::string error;
  // Opened and dropped at once, just to create the sessions table that the raw inserts below need.
  ASSERT_TRUE(brivan::services::VerificationStore::open(file, &error)) << error;
  // 200 000 live sessions and 1000 ended ones, as a busy service has them.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // One transaction for all rows; committing each of the 201000 inserts by itself would be very
  // slow.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO sessions (id, app_id, uid, mobile_no, expires) VALUES (?1, 'app', 'u', '', ?2)", -1,
                     &insert, nullptr);
  const double now = static_cast<double>(std::time(nullptr));
  for (int i = 0; i < 201000; ++i) {
    std::string id = "s" + std::to_string(i);
    // SQLITE_TRANSIENT makes SQLite copy the text, since id is gone after each round.
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // s0 to s999 ended a minute ago; s1000 to s200999 live for another hour.
    sqlite3_bind_double(insert, 2, i < 1000 ? now - 60 : now + 3600);
    sqlite3_step(insert);
    // A statement has to be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  auto store = brivan::services::VerificationStore::open(file, &error);
  ASSERT_TRUE(store) << error;
  // Each start finds the ended sessions without reading the live ones: 600 starts take a small
  // fraction of a second (reading 200 000 sessions each time takes seconds).
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 600; ++i) store->putSession("new" + std::to_string(i), "app", "u", "", 3600);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 1.5);
  EXPECT_TRUE(store->session("new599"));
  EXPECT_TRUE(store->session("s200999"));
  EXPECT_FALSE(store->session("s0"));
  // Drops the store before the rows are counted through a separate connection.
  store.reset();
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sessions", -1, &count, nullptr);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  // 201000 inserted, 600 added and 1000 removed. The failed lookup of s0 could also come from a
  // check of its expiry; the count shows that the rows themselves were deleted.
  EXPECT_EQ(sqlite3_column_int64(count, 0), 200000 + 600);  // the ended ones are gone
  sqlite3_finalize(count);
  sqlite3_close(db);
}

// The memory the process holds (resident set), in bytes.
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The value follows the six characters of "VmRSS:" in units of 1024 bytes; stoull skips the
  // blanks before it and stops at the unit, so "VmRSS: 2048 kB" gives 2097152. Without such a line
  // the result is 0.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST(ServiceLimits, LargeBodiesLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
#endif
  Tweaks t;
  // Kept records would count as growth, so none are kept.
  t.keptBytes = 0;
  Running s = startVerification(t);
  ASSERT_TRUE(s.port > 0);
  // Bodies as large as the largest real upload (a speech video in Base64), one after another;
  // each lands on another of the service's threads. (Not JSON, so that reading them costs little.)
  const std::string body(size_t(11) << 20, 'v');
  // One request goes before the first measurement, so that what the service sets up once is not
  // taken for a leak.
  EXPECT_EQ(post(s, body), 200);
  const size_t before = residentBytes();
  for (int i = 0; i < 24; ++i) ASSERT_EQ(post(s, body), 200);
  const size_t after = residentBytes();
  // The 24 bodies come to 264 MiB. Growth up to 64 MiB is tolerated, so holding on to as few as
  // six of them, 66 MiB, would fail.
  EXPECT_LT(after, before + (size_t(64) << 20)) << "from " << (before >> 20) << " MiB to " << (after >> 20) << " MiB";
}

TEST(ServiceLimits, DefaultBodyCapsSitJustAboveTheLargestRealUploads) {
  // The verification service's largest is a speech video of 8 MB in Base64; the card-opening
  // service's the upload page's three photos.
  const std::pair<std::function<Running(const Tweaks&)>, std::pair<size_t, size_t>> cases[] = {
      {startVerification, {size_t(11) << 20, size_t(13) << 20}}, {startCard, {size_t(7) << 20, size_t(9) << 20}}};
  // Each pair brackets the default cap: the first size must get through and the second must be
  // refused, so the cap lies from 11 to below 13 MiB for verification and from 7 to below 9 MiB
  // for card opening.
  for (const auto& [start, sizes] : cases) {
    Tweaks t;
    t.keptBytes = 0;
    Running s = start(t);
    ASSERT_TRUE(s.port > 0);
    SCOPED_TRACE(s.name);
    int below = post(s, std::string(sizes.first, 'v'));
    // The body is not JSON, so the service may refuse it for that; what matters is that an answer
    // comes and that it is not 413.
    EXPECT_GT(below, 0);
    EXPECT_NE(below, 413);
    EXPECT_EQ(post(s, std::string(sizes.second, 'v')), 413);
  }
}

}  // namespace
