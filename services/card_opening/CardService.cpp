#include "services/card_opening/CardService.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Settings.h"
#include "services/card_opening/CardServiceRoutes.h"
#include "services/common/ServiceDatabase.h"

namespace brivan::service {

namespace {

// Guards the list below. The list is created on first use and never destroyed, so
// registerRouteSetup can be called from static initialisers and the list outlasts static
// destruction.
std::mutex g_setupMutex;
std::vector<RouteSetup>& routeSetups() {
  static auto* setups = new std::vector<RouteSetup>();
  return *setups;
}

// orderDetail wants each of these as a string and nothing else; its member count of 6 has to
// change together with this list.
const char* const kRequiredMembers[6] = {"sysOrderId", "searchType", "appId", "appKey", "token", "timestamp"};

// The position in the list is the order of the flow: orderDetail compares it with an order's
// "reached" number and switches on it, so reordering the codes changes the answers. An unknown
// code gives -1.
int stepIndex(const std::string& code) {
  static const char* const codes[7] = {"CARD_PANEL", "PACKAGE_SELECTION", "UPLOAD_DATA", "CARD_PAY",
                                       "CARD_AUDIT", "CARD_WRITING", "CARD_ACTIVATE"};
  for (int i = 0; i < 7; ++i)
    if (code == codes[i]) return i;
  return -1;
}

// Polynomial hash over the bytes, wrapping modulo 2^32. "AB" with m = 31 gives 65 * 31 + 66 =
// 2081. The casts to unsigned char keep bytes above 127 from turning negative where char is
// signed.
std::uint32_t hashCode(const std::string& s, std::uint32_t m) {
  if (s.empty()) return 0;
  std::uint32_t h = static_cast<unsigned char>(s[0]);
  for (size_t i = 1; i < s.size(); ++i) h = h * m + static_cast<unsigned char>(s[i]);
  return h;
}

// Takes exactly 32 digits in either case, two per byte, high digit first: "1F" becomes 1 * 16 + 15
// = 31. A wrong length or another character gives nullopt.
std::optional<std::vector<std::uint8_t>> parseHex16(const std::string& hex) {
  if (hex.size() != 32) return std::nullopt;
  std::vector<std::uint8_t> out(16);
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = hex[2 * i + static_cast<size_t>(k)];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

bool isValidUTF8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence; 0 marks a stray continuation byte or a lead
    // of F8 and above. The next check also refuses a sequence cut off by the end of the text.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    // C0 and C1 would spell a plain ASCII character in two bytes, which UTF-8 forbids.
    if (len == 2 && c < 0xC2) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Mixes the two hashes with the halves of the time into two 64-bit words, then interleaves their
// bytes, most significant first: a fills the even places, b the odd ones. For appKey "A", appId
// "B" and time 1, a is 0x0000004100000043 and b is 0x000000C2FFFFFFBF, so the key is 00 00 00 00
// 00 00 41 C2 00 FF 00 FF 00 FF 43 BF. Whoever makes a token must follow the same steps bit for
// bit.
std::vector<std::uint8_t> deriveRequestKey(const std::string& appKey, const std::string& appId,
                                           std::uint64_t timeMillis, std::uint32_t multiplier) {
  std::uint32_t h1 = hashCode(appKey, multiplier), h2 = hashCode(appId, multiplier);
  auto tl = static_cast<std::uint32_t>(timeMillis & 0xFFFFFFFFu);
  auto th = static_cast<std::uint32_t>(timeMillis >> 32);
  std::uint32_t rot = (tl << 7) | (tl >> 25);
  std::uint64_t a = (static_cast<std::uint64_t>(h1 ^ th) << 32) | (tl ^ h2);
  std::uint64_t b = (static_cast<std::uint64_t>(h2 ^ rot) << 32) | (h1 ^ ~tl);
  std::vector<std::uint8_t> key(16);
  for (int i = 0; i < 8; ++i) {
    key[static_cast<size_t>(2 * i)] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
    key[static_cast<size_t>(2 * i + 1)] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  }
  return key;
}

// AES-128-CBC over whole blocks, with padding stripped by hand. A 20-byte text is filled with 12
// zeros to 32 bytes, which is 44 base64 characters; a text that already fills its blocks has no
// zeros at all. A wrong key usually does not fail in OpenSSL, as its padding check is off, but
// gives noise, which the zero, UTF-8 and field checks are there to turn away.
std::optional<std::string> decipherToken(const std::string& base64Token, const std::vector<std::uint8_t>& key,
                                         const std::vector<std::uint8_t>& iv) {
  auto bytes = platform::base64::decodeStrict(base64Token);
  if (!bytes || bytes->empty() || bytes->size() % 16 != 0 || key.size() != 16 || iv.size() != 16) return std::nullopt;
  std::vector<std::uint8_t> plain(bytes->size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &n, bytes->data(), static_cast<int>(bytes->size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  plain.resize(static_cast<size_t>(n + tail));
  // Zero padding: the text ends at the first zero byte, and only zeros may follow it.
  auto zero = std::find(plain.begin(), plain.end(), 0);
  if (std::any_of(zero, plain.end(), [](std::uint8_t b) { return b != 0; })) return std::nullopt;
  std::string text(plain.begin(), zero);
  if (!isValidUTF8(text)) return std::nullopt;
  return text;
}

// --- the service --------------------------------------------------------------------------------

struct CardService::Impl {
  CardServiceOptions options;
  std::unique_ptr<GuardedServer> server;
  std::thread thread;
  int port = 0;
  // Held around each use of db while the server runs; code outside this class gets the same mutex
  // through serviceState.
  std::mutex dbMutex;
  sqlite3* db = nullptr;
  std::uint32_t multiplier = 31;
  std::vector<std::uint8_t> iv;

  // The token deciphers, with this service's multiplier and IV, to the kit's five-field description
  // "sdkVersion,osVersion,1,deviceModel,bundleId".
  bool tokenMatches(const std::string& token, const std::string& appKey, const std::string& appId,
                    std::uint64_t millis) const {
    auto plain = decipherToken(token, deriveRequestKey(appKey, appId, millis, multiplier), iv);
    if (!plain) return false;
    std::vector<std::string> fields;
    size_t start = 0;
    // Splits at every comma and keeps empty pieces, so "a,,1,,c" passes with five fields, while a
    // trailing comma or a comma inside a value makes six and fails.
    for (;;) {
      size_t comma = plain->find(',', start);
      fields.push_back(plain->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return fields.size() == 5 && fields[2] == "1" && !fields[0].empty() && !fields[4].empty();
  }

  // Guards the members from here to receivedBytes; requests is atomic and needs no lock.
  mutable std::mutex stateMutex;
  std::condition_variable stallCv;
  CardServiceFault fault = CardServiceFault::None;
  double stallSeconds = 120;
  std::string rawAnswer;
  bool stopping = false;
  // The requests as they came, newest last, within options.keptRequestBytes.
  std::deque<CardService::ReceivedRequest> receivedRaw;
  size_t receivedBytes = 0;
  std::atomic<int> requests{0};

  // What one kept request costs against the budget (its body, and a little for the record).
  static size_t cost(const std::string& body) { return body.size() + 256; }
  // The caller holds stateMutex. A request too big for the whole budget is skipped instead of
  // pushing out all the others. With a budget of 1000, two bodies of 300 bytes cost 556 each, so
  // the second evicts the first. The loop cannot empty the queue, because the newest entry fits
  // alone.
  void keep(const httplib::Request& req) {
    if (cost(req.body) > options.keptRequestBytes) return;
    receivedRaw.push_back({req.body, req.get_header_value("content-type")});
    receivedBytes += cost(req.body);
    while (receivedBytes > options.keptRequestBytes) {
      receivedBytes -= cost(receivedRaw.front().body);
      receivedRaw.pop_front();
    }
  }

  ~Impl() {
    if (db) sqlite3_close(db);
  }

  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  void orderDetail(const httplib::Request& req, httplib::Response& res);
  bool waitStall();
};

namespace {

platform::Json error(const char* code, const std::string& msg) { return {{"code", code}, {"msg", msg}}; }

}  // namespace

void sendJson(httplib::Response& res, int status, const platform::Json& body) {
  // The replace handler writes U+FFFD for broken UTF-8, where dump would otherwise throw inside a
  // request handler.
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, platform::Json::error_handler_t::replace), "application/json; charset=utf-8");
}

// Returns true when the time is up and false when the service is stopping. The lock is released
// during the wait, so other requests go on. The deadline is fixed at entry: a later setFault
// neither shortens nor ends a wait in progress.
bool CardService::Impl::waitStall() {
  std::unique_lock<std::mutex> lock(stateMutex);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(stallSeconds);
  stallCv.wait_until(lock, until, [&] { return stopping; });
  return !stopping;
}

void CardService::Impl::orderDetail(const httplib::Request& req, httplib::Response& res) {
  // Counted and recorded before any check, so refused and diverted requests show up too.
  ++requests;
  CardServiceFault currentFault;
  std::string raw;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    keep(req);
    // The fault and its text are copied under one lock, so that the answer is built from a
    // matching pair and without holding the lock.
    currentFault = fault;
    if (fault == CardServiceFault::RawBody) raw = rawAnswer;
  }
  switch (currentFault) {
    case CardServiceFault::None: break;
    case CardServiceFault::HTTP500JSON:
      sendJson(res, 500, error("500", "服务器内部错误"));
      return;
    case CardServiceFault::NonJSON:
      res.status = 200;
      res.set_content("<html><body>服务维护中</body></html>", "text/html; charset=utf-8");
      return;
    case CardServiceFault::EmptyBody:
      res.status = 200;
      res.set_content("", "application/json");
      return;
    case CardServiceFault::StringFragment:
      res.status = 200;
      res.set_content("\"处理中\"", "application/json; charset=utf-8");
      return;
    case CardServiceFault::Stall:
      if (!waitStall()) {
        res.status = 503;
        return;
      }
      // After a full stall the request is handled like a normal one.
      break;
    case CardServiceFault::RawBody:
      res.status = 200;
      res.set_content(raw, "application/json; charset=utf-8");
      return;
  }

  // Copying or comparing a value recurses once per level: refuse depths no real body has.
  if (platform::json::nestedDeeperThan(req.body, platform::json::kMaxNestingDepth))
    return sendJson(res, 400, error("1001", "body nested too deeply"));
  // With exceptions off, a syntax error yields a discarded value, which is not an object and gets
  // the same 400.
  platform::Json body = platform::Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return sendJson(res, 400, error("1001", "body is not a JSON object"));
  for (const char* member : kRequiredMembers) {
    auto it = body.find(member);
    if (it == body.end() || !it->is_string())
      return sendJson(res, 400, error("1001", std::string("missing member ") + member));
  }
  // All six names were found above, so a size of 6 means there is no other member.
  if (body.size() != 6) return sendJson(res, 400, error("1001", "unexpected members"));
  const std::string orderId = body["sysOrderId"], searchType = body["searchType"], appId = body["appId"],
                    appKey = body["appKey"], token = body["token"], timestamp = body["timestamp"];

  {
    std::lock_guard<std::mutex> lock(dbMutex);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT app_key FROM apps WHERE app_id = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, appId.c_str(), static_cast<int>(appId.size()), SQLITE_TRANSIENT);
    bool known = false;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // The column text belongs to the statement and is gone after finalize, so the comparison has
      // to come first.
      known = k && appKey == k;
    }
    sqlite3_finalize(st);
    if (!known) return sendJson(res, 401, error("1002", "unknown application or key"));
  }

  // Digits only, because stoull would also take blanks and signs; at most 16 of them, so the
  // number cannot overflow and stoull cannot throw.
  if (timestamp.empty() || timestamp.size() > 16 ||
      timestamp.find_first_not_of("0123456789") != std::string::npos)
    return sendJson(res, 401, error("1003", "bad timestamp"));
  std::uint64_t millis = std::stoull(timestamp);
  // The service keeps its own clock (the system's), whatever the kit's process pins.
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Milliseconds against seconds, in both directions: 1700000000000 seen at 1700000290.5 is 290.5
  // seconds off, and a clock running ahead counts the same.
  double skew = std::fabs(now - static_cast<double>(millis) / 1000.0);
  if (skew > options.timestampTolerance) return sendJson(res, 401, error("1003", "stale timestamp"));

  const bool tokenOk = tokenMatches(token, appKey, appId, millis);
  if (!tokenOk) return sendJson(res, 401, error("1004", "bad token"));

  int step = stepIndex(searchType);
  if (step < 0) return sendJson(res, 400, error("1006", "unknown step " + searchType));

  platform::Json fields;
  {
    std::lock_guard<std::mutex> lock(dbMutex);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT fields FROM orders WHERE app_id = ?1 AND order_id = ?2", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, appId.c_str(), static_cast<int>(appId.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, orderId.c_str(), static_cast<int>(orderId.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      fields = platform::Json::parse(text ? text : "{}", nullptr, false);
    }
    sqlite3_finalize(st);
  }
  // fields is still null when no row matched and discarded when the stored text does not parse;
  // both answer 404. The lookup includes the app id, so an order of another application is not
  // found either.
  if (!fields.is_object()) return sendJson(res, 404, error("1005", "no such order"));

  // The last step done, 0 if the order does not say, so CARD_PANEL then counts as done. With
  // reached = 3, CARD_PAY (3) reports done and paid, while CARD_AUDIT (4) is still under review.
  int reached = fields.value("reached", 0);
  platform::Json data = {{"sysOrderId", orderId}, {"searchType", searchType}, {"done", step <= reached}};
  // A member the order lacks is left out of the answer, not sent as null.
  auto copy = [&](const char* key) {
    if (fields.contains(key)) data[key] = fields[key];
  };
  switch (step) {
    case 0: copy("phone"); copy("cityName"); break;
    case 1: copy("phone"); copy("packageName"); break;
    case 2: copy("idName"); data["uploaded"] = step <= reached; break;
    case 3: copy("money"); data["paid"] = step <= reached; break;
    case 4: data["auditStatus"] = step <= reached ? "审核通过" : "审核中"; break;
    case 5: copy("iccid"); break;
    case 6: copy("phone"); data["activated"] = step <= reached; break;
    default: break;
  }
  sendJson(res, 200, {{"code", "0"}, {"msg", "成功"}, {"data", data}});
}

CardService::CardService() : m_impl(std::make_unique<Impl>()) {}

CardService::~CardService() { stop(); }

std::unique_ptr<CardService> CardService::start(CardServiceOptions options, std::string* errorText) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<CardService> {
    if (errorText) *errorText = why;
    return nullptr;
  };
  const std::string pki = BRIVAN_CARD_SERVICE_PKI_DIR;
  if (options.certificateFile.empty()) options.certificateFile = pki + "/server.pem";
  if (options.privateKeyFile.empty()) options.privateKeyFile = pki + "/server.key";
  if (options.clientCAFile.empty()) options.clientCAFile = pki + "/ca.pem";
  if (options.webRoot.empty()) options.webRoot = BRIVAN_CARD_SERVICE_WEB_DIR;
  if (options.databasePath.empty()) options.databasePath = ":memory:";

  std::unique_ptr<CardService> service(new CardService());
  Impl& d = *service->m_impl;
  d.options = options;
  auto& settings = platform::Settings::shared();
  double m = options.hashMultiplier ? *options.hashMultiplier : settings.getNumber(platform::settings::kCipherHashMultiplier);
  d.multiplier = m >= 1 && m <= 4294967295.0 ? static_cast<std::uint32_t>(m) : 31;
  auto iv = parseHex16(options.cipherIVHex ? *options.cipherIVHex : settings.get(platform::settings::kCipherIV));
  if (!iv) return fail("the cipher IV is not 32 hexadecimal digits");
  d.iv = *iv;

  std::string dbError;
  d.db = openServiceDatabase(options.databasePath, 0, &dbError);
  if (!d.db) return fail("the database cannot be opened: " + dbError);
  if (!d.exec("CREATE TABLE IF NOT EXISTS apps (app_id TEXT PRIMARY KEY, app_key TEXT NOT NULL);"
              "CREATE TABLE IF NOT EXISTS orders (app_id TEXT NOT NULL, order_id TEXT NOT NULL, fields TEXT NOT NULL,"
              " PRIMARY KEY (app_id, order_id));"))
    return fail("the database cannot be set up");

  d.server = GuardedServer::create(options.certificateFile, options.privateKeyFile, options.clientCAFile, options.limits);
  if (!d.server->is_valid()) return fail("the TLS server cannot be set up (certificate, key or client CA)");
  // Name the accepted client issuers in the certificate request.
  SSL_CTX_set_client_CA_list(d.server->ssl_context(), SSL_load_client_CA_file(options.clientCAFile.c_str()));
  d.server->set_keep_alive_timeout(1);
  d.server->set_read_timeout(10);
  d.server->set_payload_max_length(options.maxBodyBytes);
  d.server->set_default_headers({{"X-Content-Type-Options", "nosniff"}});

  Impl* impl = &d;  // the server's threads end in stop(), before the Impl goes
  d.server->Post("/eas/c/sdk/orderDetail",
                 [impl](const httplib::Request& req, httplib::Response& res) { impl->orderDetail(req, res); });
  // The flow's pages and their scripts, styles and images; text in UTF-8 (the pages are Chinese).
  const std::pair<const char*, const char*> types[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"ico", "image/x-icon"},
      {"webp", "image/webp"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}};
  for (const auto& [ext, type] : types) d.server->set_file_extension_and_mimetype_mapping(ext, type);
  if (std::filesystem::is_directory(options.webRoot)) d.server->set_mount_point("/web/sdk", options.webRoot);
  {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    for (const auto& setup : routeSetups()) setup(*d.server, *service);
  }

  d.port = options.port > 0 ? (d.server->bind_to_port(options.host, options.port) ? options.port : -1)
                            : d.server->bind_to_any_port(options.host);
  if (d.port <= 0) return fail("cannot listen on " + options.host + ":" + std::to_string(options.port));
  d.server->listening();
  d.thread = std::thread([impl] { impl->server->listen_after_bind(); });
  for (int i = 0; i < 400 && !d.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!d.server->is_running()) return fail("the server did not start");
  return service;
}

// Sets the flag and wakes the stalled handlers first; otherwise the join would wait for them, up
// to stallSeconds. A second call, or one on a service that never started its thread, does nothing
// more.
void CardService::stop() {
  Impl& d = *m_impl;
  {
    std::lock_guard<std::mutex> lock(d.stateMutex);
    d.stopping = true;
  }
  d.stallCv.notify_all();
  if (d.thread.joinable()) {
    d.server->stop();
    d.thread.join();
  }
}

const std::string& CardService::host() const { return m_impl->options.host; }
int CardService::port() const { return m_impl->port; }

std::string CardService::baseURL() const {
  std::string h = m_impl->options.host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "https://" + h + ":" + std::to_string(m_impl->port);
}

// Registering a known id again replaces its key, starting with the next request.
void CardService::registerApp(const std::string& appId, const std::string& appKey) {
  std::lock_guard<std::mutex> lock(m_impl->dbMutex);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(m_impl->db, "INSERT OR REPLACE INTO apps (app_id, app_key) VALUES (?1, ?2)", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, appId.c_str(), static_cast<int>(appId.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, appKey.c_str(), static_cast<int>(appKey.size()), SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

void CardService::addOrder(const std::string& appId, const std::string& orderId, const platform::Json& fields) {
  // Anything but an object is stored as {}, so the order still exists for orderDetail. Storing the
  // same order again replaces all its fields; nothing is merged.
  std::string text = (fields.is_object() ? fields : platform::Json::object()).dump();
  std::lock_guard<std::mutex> lock(m_impl->dbMutex);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(m_impl->db, "INSERT OR REPLACE INTO orders (app_id, order_id, fields) VALUES (?1, ?2, ?3)", -1,
                     &st, nullptr);
  sqlite3_bind_text(st, 1, appId.c_str(), static_cast<int>(appId.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, orderId.c_str(), static_cast<int>(orderId.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

// The fault stays in force until it is changed. RawBody set this way answers with the text last
// given to setRawAnswer.
void CardService::setFault(CardServiceFault fault, double stallSeconds) {
  std::lock_guard<std::mutex> lock(m_impl->stateMutex);
  m_impl->fault = fault;
  m_impl->stallSeconds = stallSeconds;
}

// Switches to RawBody and sets its text under one lock, so no request can pair the new fault with
// the old text.
void CardService::setRawAnswer(std::string body) {
  std::lock_guard<std::mutex> lock(m_impl->stateMutex);
  m_impl->fault = CardServiceFault::RawBody;
  m_impl->rawAnswer = std::move(body);
}

std::vector<platform::Json> CardService::receivedBodies() const {
  std::vector<platform::Json> bodies;
  for (const auto& request : receivedRequests()) {
    // A body that does not parse is returned as a JSON string holding its raw text, so the list
    // keeps one entry per kept request, oldest first.
    auto parsed = platform::json::parse(request.body, true);
    bodies.push_back(parsed.ok() ? std::move(parsed).value() : platform::Json(request.body));
  }
  return bodies;
}

std::vector<CardService::ReceivedRequest> CardService::receivedRequests() const {
  std::lock_guard<std::mutex> lock(m_impl->stateMutex);
  return {m_impl->receivedRaw.begin(), m_impl->receivedRaw.end()};
}

// Counts all queries, including those too big to keep or evicted since, so it can exceed the size
// of receivedRequests().
int CardService::requestCount() const { return m_impl->requests.load(); }

// Takes the same path as the HTTP route, with counting, recording and faults included.
void CardService::answerOrderDetail(const httplib::Request& request, httplib::Response& response) {
  m_impl->orderDetail(request, response);
}

std::string testPKIDirectory() { return BRIVAN_CARD_SERVICE_PKI_DIR; }

// Affects only services started afterwards, as start() runs the list once.
void registerRouteSetup(RouteSetup setup) {
  std::lock_guard<std::mutex> lock(g_setupMutex);
  routeSetups().push_back(std::move(setup));
}

// Hands out the service's own mutex and connection: hold the mutex around each use of the
// connection, and use neither after the service is gone.
CardServiceState serviceState(CardService& service) { return {service.impl().dbMutex, service.impl().db}; }

// Checks the token alone; neither the age of the time nor whether the application is registered
// plays a part.
bool CardService::tokenValid(const std::string& token, const std::string& appKey, const std::string& appId,
                             std::uint64_t timeMillis) const {
  return m_impl->tokenMatches(token, appKey, appId, timeMillis);
}

}  // namespace brivan::service
