// The flow pages' endpoints on the reference card-opening service (see FlowPages.h).
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Url.h"
#include "platform/graphics/ImageCodecs.h"
#include "services/card_opening/CardServiceRoutes.h"
#include "services/card_opening/FlowPages.h"

namespace brivan::service {

namespace {

using platform::Json;

// Adds the JSON endpoints that take a card order from creation through package choice, photo
// upload, payment and review to activation or cancellation. A static registrar hands the set-up
// function to the service, which runs it at start; each POST handler then gets a copy of the
// service's options and a parsed body. Order handlers load the order's row, check its fields,
// change a copy and write the whole row back, so progress lives in the database and not in memory.
// The options sit in a process-wide map guarded by this mutex, and POST routes answer 503 until
// configureFlowPages has filled in the service's entry.
std::mutex g_optionsMutex;
// Callers must hold g_optionsMutex. The map is never deleted, so it stays usable while the process
// shuts down.
std::map<const CardService*, FlowPagesOptions>& flowOptions() {
  static auto* m = new std::map<const CardService*, FlowPagesOptions>();
  return *m;
}

// Returns a copy, so a handler goes on reading its options without the lock even if
// configureFlowPages replaces the entry meanwhile.
std::optional<FlowPagesOptions> optionsFor(const CardService& service) {
  std::lock_guard<std::mutex> lock(g_optionsMutex);
  auto it = flowOptions().find(&service);
  if (it == flowOptions().end()) return std::nullopt;
  return it->second;
}

// Wall-clock seconds since the epoch, with fractions. A steady clock would not do: the value is
// compared with client timestamps and with paidAt values stored in the database.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json fail(const std::string& message) { return {{"message", message}}; }

// A missing member and one that is not a string both give nullopt. An empty string counts as
// present, so callers that need content must test for it themselves.
std::optional<std::string> text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The order id is not part of this struct and travels beside it. The fields object holds the rest
// of the order, including "status" and "reached", which the handlers keep in step.
struct Order {
  std::string appId;
  Json fields;
};

// Gives nullopt for an unregistered application and also for a row whose key is NULL. The lock is
// held until after the statement is finalized.
std::optional<std::string> appKeyOf(CardServiceState& st, const std::string& appId) {
  std::lock_guard<std::mutex> lock(st.mutex);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(st.database, "SELECT app_key FROM apps WHERE app_id = ?1", -1, &q, nullptr);
  sqlite3_bind_text(q, 1, appId.c_str(), static_cast<int>(appId.size()), SQLITE_TRANSIENT);
  std::optional<std::string> key;
  if (sqlite3_step(q) == SQLITE_ROW) {
    // The column text belongs to the statement and dies with sqlite3_finalize, so it is copied
    // into the string first.
    if (const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) key = k;
  }
  sqlite3_finalize(q);
  return key;
}

std::optional<Order> loadOrder(CardServiceState& st, const std::string& orderId) {
  std::lock_guard<std::mutex> lock(st.mutex);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(st.database, "SELECT app_id, fields FROM orders WHERE order_id = ?1", -1, &q, nullptr);
  sqlite3_bind_text(q, 1, orderId.c_str(), static_cast<int>(orderId.size()), SQLITE_TRANSIENT);
  std::optional<Order> order;
  if (sqlite3_step(q) == SQLITE_ROW) {
    const auto* app = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    const auto* fields = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
    // Parsing runs with exceptions off. NULL fields read as an empty object, while malformed text
    // or a non-object leaves the order absent, which withOrder answers with 404.
    Json parsed = Json::parse(fields ? fields : "{}", nullptr, false);
    if (app && parsed.is_object()) order = Order{app, parsed};
  }
  sqlite3_finalize(q);
  return order;
}

// Writes the full field set, not a difference: a field missing from `order` is gone from the row
// afterwards. Callers therefore start from a loaded order. The JSON text is built before the lock
// is taken, to keep the locked stretch short.
void saveOrder(CardServiceState& st, const std::string& orderId, const Order& order) {
  std::string fields = order.fields.dump();
  std::lock_guard<std::mutex> lock(st.mutex);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(st.database, "INSERT OR REPLACE INTO orders (app_id, order_id, fields) VALUES (?1, ?2, ?3)", -1,
                     &q, nullptr);
  sqlite3_bind_text(q, 1, order.appId.c_str(), static_cast<int>(order.appId.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(q, 2, orderId.c_str(), static_cast<int>(orderId.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(q, 3, fields.c_str(), static_cast<int>(fields.size()), SQLITE_TRANSIENT);
  sqlite3_step(q);
  sqlite3_finalize(q);
}

// The page-init credential, checked as the order-detail endpoint checks a request's credential:
// the application is registered, the timestamp is recent and the token deciphers to the kit's
// five-field description.
bool credentialValid(CardService& service, CardServiceState& st, const Json& body, double tolerance) {
  auto appId = text(body, "appId"), timestamp = text(body, "timestamp"), token = text(body, "token");
  if (!appId || !timestamp || !token || !text(body, "uid")) return false;
  auto appKey = appKeyOf(st, *appId);
  if (!appKey) return false;
  // At most 16 digits are let through, so std::stoull below can neither throw nor overflow:
  // 9999999999999999 is far below the 64-bit limit.
  if (timestamp->empty() || timestamp->size() > 16 || timestamp->find_first_not_of("0123456789") != std::string::npos)
    return false;
  std::uint64_t millis = std::stoull(*timestamp);
  // Milliseconds become seconds, and the distance counts in both directions. With a tolerance of
  // 300 and a clock at 1700000200, "1700000000000" is 200 seconds old and passes; a timestamp 400
  // seconds ahead fails.
  if (std::fabs(nowSeconds() - static_cast<double>(millis) / 1000.0) > tolerance) return false;
  return service.tokenValid(*token, *appKey, *appId, millis);
}

// The list is built once and lives until the process ends, so pointers to its entries stay valid
// after the call. Prices are whole-yuan strings; the package route appends the decimals.
const Json& packages() {
  static const Json list = Json::array({
      {{"id", "P19"}, {"name", "畅聊19元套餐"}, {"price", "19"}},
      {{"id", "P39"}, {"name", "畅享39元套餐"}, {"price", "39"}},
      {{"id", "P59"}, {"name", "尊享59元套餐"}, {"price", "59"}},
  });
  return list;
}

// The width and height a JPEG's frame header gives, read before anything is decoded; nothing when
// the markers end or break before a frame header.
std::optional<std::pair<unsigned, unsigned>> jpegSize(const std::vector<std::uint8_t>& d) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
  size_t at = 2;
  while (at + 4 <= d.size()) {
    if (d[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = d[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end of image, or scan data first
    const size_t length = (size_t(d[at + 2]) << 8) | d[at + 3];
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || at + 9 > d.size()) return std::nullopt;
      const unsigned height = (unsigned(d[at + 5]) << 8) | d[at + 6];
      const unsigned width = (unsigned(d[at + 7]) << 8) | d[at + 8];
      return std::make_pair(width, height);
    }
    at += 2 + length;
  }
  return std::nullopt;
}

// Shared by the services of this process and atomic because handlers run on several threads. It
// starts again at 1 with each process.
std::atomic<unsigned> g_orderSequence{1};

void setup(httplib::Server& server, CardService& service) {
  // Browsers open several connections and resume the TLS session of the first on the others. With
  // a required client certificate OpenSSL refuses to resume a session that has no session id
  // context (an "internal error" alert), so the pages' scripts and styles would fail to load.
  if (auto* tls = dynamic_cast<httplib::SSLServer*>(&server)) {
    static const unsigned char kContext[] = "brivan-card-service";
    SSL_CTX_set_session_id_context(tls->ssl_context(), kContext, sizeof kContext - 1);
  }
  CardService* svc = &service;  // routes go with the server, which stops before the service goes
  auto route = [&server, svc](const std::string& path,
                              std::function<void(CardServiceState&, const FlowPagesOptions&, const Json&, httplib::Response&)>
                                  handler) {
    server.Post(path, [svc, handler](const httplib::Request& req, httplib::Response& res) {
      auto options = optionsFor(*svc);
      if (!options) return sendJson(res, 503, fail("flow pages not configured"));
      if (platform::json::nestedDeeperThan(req.body, platform::json::kMaxNestingDepth))
        return sendJson(res, 400, fail("body nested too deeply"));
      Json body = Json::parse(req.body, nullptr, false);
      if (!body.is_object()) return sendJson(res, 400, fail("body is not a JSON object"));
      CardServiceState st = serviceState(*svc);
      handler(st, *options, body, res);
    });
  };
  // An order named in the body, or an answer saying why not.
  auto withOrder = [](CardServiceState& st, const Json& body, httplib::Response& res) -> std::optional<std::pair<std::string, Order>> {
    auto id = text(body, "sysOrderId");
    if (!id) return sendJson(res, 400, fail("missing sysOrderId")), std::nullopt;
    auto order = loadOrder(st, *id);
    if (!order) return sendJson(res, 404, fail("no such order")), std::nullopt;
    return std::make_pair(*id, *order);
  };

  // Where WeChat Pay sends the user back: on to the review page with the transaction.
  server.Get("/web/api/pay/return", [](const httplib::Request& req, httplib::Response& res) {
    std::string target = "/web/sdk/cardAudit.html?sysOrderId=" + platform::percentEncode(req.get_param_value("sysOrderId"));
    if (req.has_param("transactionId"))
      target += "&transactionId=" + platform::percentEncode(req.get_param_value("transactionId"));
    res.set_redirect(target, 302);
  });
  route("/web/api/sdk/checkToken", [svc](CardServiceState& st, const FlowPagesOptions& o, const Json& body, httplib::Response& res) {
    sendJson(res, 200, {{"valid", credentialValid(*svc, st, body, o.timestampTolerance)}});
  });
  route("/web/api/config", [](CardServiceState&, const FlowPagesOptions& o, const Json&, httplib::Response& res) {
    sendJson(res, 200, {{"wechatPayBase", o.wechatPayBase}, {"alipayGateway", o.alipayGateway},
                        {"requireFaceVerification", o.requireFaceVerification}});
  });
  route("/web/api/numbers", [](CardServiceState&, const FlowPagesOptions&, const Json&, httplib::Response& res) {
    sendJson(res, 200, {{"numbers", {"17055501234", "17055505678", "17055508888", "17055509999"}}});
  });
  route("/web/api/packages", [](CardServiceState&, const FlowPagesOptions&, const Json&, httplib::Response& res) {
    sendJson(res, 200, {{"packages", packages()}});
  });
  route("/web/api/order/create", [](CardServiceState& st, const FlowPagesOptions&, const Json& body, httplib::Response& res) {
    auto appId = text(body, "appId"), uid = text(body, "uid"), number = text(body, "number");
    if (!appId || !uid || !number) return sendJson(res, 400, fail("missing appId, uid or number"));
    if (!appKeyOf(st, *appId)) return sendJson(res, 401, fail("unknown application"));
    unsigned seq = g_orderSequence++;
    std::string id = "S" + std::to_string(static_cast<long long>(nowSeconds()) % 100000000) + std::to_string(1000 + seq);
    Order order{*appId, {{"uid", *uid}, {"phone", *number}, {"cityName", "北京"}, {"status", "CREATED"}, {"reached", 0}}};
    saveOrder(st, id, order);
    sendJson(res, 200, {{"sysOrderId", id}});
  });
  route("/web/api/order/package", [withOrder](CardServiceState& st, const FlowPagesOptions&, const Json& body, httplib::Response& res) {
    auto found = withOrder(st, body, res);
    if (!found) return;
    auto packageId = text(body, "packageId");
    const Json* chosen = nullptr;
    for (const auto& p : packages())
      if (packageId && p["id"] == *packageId) chosen = &p;
    if (!chosen) return sendJson(res, 400, fail("unknown package"));
    auto& [id, order] = *found;
    order.fields["packageName"] = (*chosen)["name"];
    order.fields["money"] = (*chosen)["price"].get<std::string>() + ".00";
    order.fields["status"] = "PACKAGE_SELECTED";
    order.fields["reached"] = 1;
    saveOrder(st, id, order);
    sendJson(res, 200, {{"ok", true}});
  });
  route("/web/api/order/upload", [withOrder](CardServiceState& st, const FlowPagesOptions& o, const Json& body, httplib::Response& res) {
    auto found = withOrder(st, body, res);
    if (!found) return;
    auto& [id, order] = *found;
    if (!order.fields.contains("money")) return sendJson(res, 409, fail("no package chosen"));
    // The identity photos as the kit answered them: Base64 JPEG, each one decodable. Their size is
    // read from the header first: a small file can announce a huge picture, which is not decoded.
    const Json* photos = body.contains("photos") && body["photos"].is_object() ? &body["photos"] : nullptr;
    Json stored = Json::object();
    for (const char* side : {"portrait", "emblem", "inHand"}) {
      auto photo = photos ? text(*photos, side) : std::nullopt;
      auto bytes = photo ? platform::base64::decodeStrict(*photo) : std::nullopt;
      auto size = bytes ? jpegSize(*bytes) : std::nullopt;
      if (size && (size->first > o.maxPhotoSide || size->second > o.maxPhotoSide ||
                   std::uint64_t(size->first) * size->second > o.maxPhotoPixels))
        return sendJson(res, 400, fail(std::string("photo too large: ") + side));
      if (!size || !platform::decodeJPEG(*bytes).ok())
        return sendJson(res, 400, fail(std::string("missing or unreadable photo: ") + side));
      stored[side] = *photo;
    }
    auto living = text(body, "livingId");
    if (o.requireFaceVerification && (!living || living->empty()))
      return sendJson(res, 409, fail("no face verification"));
    order.fields["idName"] = text(body, "name").value_or("");
    order.fields["photos"] = std::move(stored);
    if (living) order.fields["livingId"] = *living;
    order.fields["status"] = "DATA_UPLOADED";
    order.fields["reached"] = 2;
    saveOrder(st, id, order);
    sendJson(res, 200, {{"ok", true}});
  });
  route("/web/api/order/paid", [withOrder](CardServiceState& st, const FlowPagesOptions& o, const Json& body, httplib::Response& res) {
    auto found = withOrder(st, body, res);
    if (!found) return;
    auto& [id, order] = *found;
    auto tx = text(body, "transactionId");
    std::string amount = order.fields.value("money", "");
    if (!tx || !o.verifyPayment || !o.verifyPayment(id, amount, *tx))
      return sendJson(res, 402, fail("payment not confirmed"));
    if (order.fields.value("status", "") == "DATA_UPLOADED") {
      order.fields["status"] = "PAID";
      order.fields["transactionId"] = *tx;
      order.fields["paidAt"] = nowSeconds();
      order.fields["reached"] = 3;
      saveOrder(st, id, order);
    }
    sendJson(res, 200, {{"status", order.fields["status"]}});
  });
  route("/web/api/order/status", [withOrder](CardServiceState& st, const FlowPagesOptions& o, const Json& body, httplib::Response& res) {
    auto found = withOrder(st, body, res);
    if (!found) return;
    auto& [id, order] = *found;
    if (order.fields.value("status", "") == "PAID" && nowSeconds() - order.fields.value("paidAt", 0.0) >= o.auditDelaySeconds) {
      order.fields["status"] = "AUDIT_PASSED";
      order.fields["reached"] = 4;
      saveOrder(st, id, order);
    }
    sendJson(res, 200, {{"status", order.fields["status"]}, {"amount", order.fields.value("money", "")},
                        {"phone", order.fields.value("phone", "")}});
  });
  route("/web/api/order/cancel", [withOrder](CardServiceState& st, const FlowPagesOptions&, const Json& body, httplib::Response& res) {
    auto found = withOrder(st, body, res);
    if (!found) return;
    auto& [id, order] = *found;
    if (order.fields.value("status", "") == "ACTIVATED") return sendJson(res, 409, fail("order already activated"));
    order.fields["status"] = "CANCELLED";
    saveOrder(st, id, order);
    sendJson(res, 200, {{"status", "CANCELLED"}});
  });
  route("/web/api/order/activate", [withOrder](CardServiceState& st, const FlowPagesOptions&, const Json& body, httplib::Response& res) {
    auto found = withOrder(st, body, res);
    if (!found) return;
    auto& [id, order] = *found;
    auto iccid = text(body, "iccid");
    if (!iccid || iccid->size() < 19 || iccid->size() > 20 || iccid->find_first_not_of("0123456789") != std::string::npos)
      return sendJson(res, 400, fail("bad iccid"));
    if (order.fields.value("status", "") != "AUDIT_PASSED") return sendJson(res, 409, fail("order not ready"));
    order.fields["iccid"] = *iccid;
    order.fields["status"] = "ACTIVATED";
    order.fields["reached"] = 6;
    saveOrder(st, id, order);
    sendJson(res, 200, {{"number", order.fields.value("phone", "")}});
  });
}

// Registers during static initialization, so services started from main onwards get these routes.
const RouteRegistrar g_registrar(setup);

}  // namespace

// May be called again to replace the options; requests already being handled keep the copy they
// took. Entries are keyed by the service's address.
void configureFlowPages(CardService& service, FlowPagesOptions options) {
  std::lock_guard<std::mutex> lock(g_optionsMutex);
  flowOptions()[&service] = std::move(options);
}

}  // namespace brivan::service
