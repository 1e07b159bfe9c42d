// The reference card-opening service, in process: an HTTPS server on a loopback address that
// requires the kit's client certificate (mutual TLS with the test CA), keeps registered
// applications and orders in SQLite, answers POST /eas/c/sdk/orderDetail and serves the flow's
// static pages under /web/sdk/.
//
//   brivan::service::CardServiceOptions options;            // 127.0.0.1, a free port, test PKI
//   auto service = brivan::service::CardService::start(options);
//   service->registerApp("app-1", "key-1");
//   service->addOrder("app-1", "S1001", {{"phone", "13800000000"}, {"money", "50.00"}});
//   platform::Settings::shared().set(platform::settings::kServiceBaseURL, service->baseURL());
//
// The order-detail request must be a JSON object with exactly the string members "sysOrderId",
// "searchType", "appId", "appKey", "token" and "timestamp"; the application must be registered
// with that key; the timestamp (milliseconds) must be within `timestampTolerance` of the service's
// clock; the token must decipher, with the key derived from the application key, the application id
// and the timestamp as the kit derives it, to the kit's five-field plain token. Answers (JSON):
//   200 {"code":"0","msg":"成功","data":{order detail at the step}}
//   400 {"code":"1001", ...} malformed body or members, "1006" unknown step
//   401 {"code":"1002"} unknown application or key, "1003" stale timestamp, "1004" bad token
//   404 {"code":"1005"} no such order of the application
// Fault switches replace the order-detail answer (see CardServiceFault).
//
// The cipher constants are the settings the kit reads ("BVKCipherHashMultiplier",
// "BVKCipherIV"), taken when the service starts unless the options name others.
// Threading: start/stop and the set-up calls from any thread; the server runs on its own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "services/common/GuardedServer.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace brivan::service {

enum class CardServiceFault {
  None,
  HTTP500JSON,     // 500 with a JSON body
  NonJSON,         // 200 with an HTML body
  EmptyBody,       // 200 with no body
  StringFragment,  // 200 with the JSON text "\"处理中\"" (a bare string)
  Stall,           // no answer until the stall time has passed or the service stops
  RawBody,         // 200 with exactly the text given to setRawAnswer()
};

struct CardServiceOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::string certificateFile;  // default: the test PKI's server.pem / server.key
  std::string privateKeyFile;
  std::string clientCAFile;     // default: the test CA; empty string after start means required anyway
  std::string databasePath;     // default: an in-memory database
  std::string webRoot;          // default: the service's web folder
  std::optional<std::uint32_t> hashMultiplier;  // default: the setting
  std::optional<std::string> cipherIVHex;       // default: the setting
  double timestampTolerance = 300;              // seconds
  // Larger request bodies are refused with 413 before they are read. The largest real one is the
  // upload page's three identity photos in Base64 (two of 940 pixels across, one of 2048, JPEG 0.5):
  // a few megabytes.
  size_t maxBodyBytes = size_t(8) << 20;
  // Tests look at the order-detail requests received; the newest are kept up to this many bytes of
  // body text in all (0: none are kept, as the program runs).
  size_t keptRequestBytes = size_t(4) << 20;
  ServerLimits limits;
};

class CardService {
 public:
  // Absent (with the reason in *error) when the server cannot start.
  static std::unique_ptr<CardService> start(CardServiceOptions options, std::string* error = nullptr);
  ~CardService();

  void stop();
  const std::string& host() const;
  int port() const;
  // "https://host:port" (IPv6 hosts in brackets): the kit's BVKServiceBaseURL.
  std::string baseURL() const;

  // State.
  void registerApp(const std::string& appId, const std::string& appKey);
  // `fields` holds the order's values ("phone", "money", "cityName", "packageName", "iccid", …) and
  // "reached" (the index 0…6 of the last step done; default 0).
  void addOrder(const std::string& appId, const std::string& orderId, const platform::Json& fields);

  // Whether `token` is the kit's credential token for the application at timeMillis, judged as the
  // order-detail endpoint judges it (with this service's cipher constants).
  bool tokenValid(const std::string& token, const std::string& appKey, const std::string& appId,
                  std::uint64_t timeMillis) const;

  // Faults of the order-detail endpoint.
  void setFault(CardServiceFault fault, double stallSeconds = 120);
  // Answers every order-detail request with exactly `body` (fault RawBody).
  void setRawAnswer(std::string body);

  // The order-detail bodies received so far, as far as they are kept (parsed; bodies that do not
  // read as JSON as strings), for tests.
  std::vector<platform::Json> receivedBodies() const;
  // The same requests as they came: body text and content-type field.
  struct ReceivedRequest {
    std::string body;
    std::string contentType;
  };
  std::vector<ReceivedRequest> receivedRequests() const;
  int requestCount() const;

  // Answers one order-detail request in process, as the endpoint does (fuzzing).
  void answerOrderDetail(const httplib::Request& request, httplib::Response& response);

  struct Impl;
  Impl& impl() { return *m_impl; }

 private:
  CardService();
  std::unique_ptr<Impl> m_impl;
};

// The folder of the test PKI made at build time (ca.pem, server.pem, …).
std::string testPKIDirectory();

// The key derivation the kit uses (16 bytes, two interleaved big-endian words), and the token
// cipher, as the service implements them (independently of the kit's code).
std::vector<std::uint8_t> deriveRequestKey(const std::string& appKey, const std::string& appId,
                                           std::uint64_t timeMillis, std::uint32_t multiplier);
std::optional<std::string> decipherToken(const std::string& base64Token, const std::vector<std::uint8_t>& key,
                                         const std::vector<std::uint8_t>& iv);

}  // namespace brivan::service
