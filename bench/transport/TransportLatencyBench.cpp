// Latency of one order query (card-opening service) and one verification call (INIT_V3) on loopback,
// each beside a plain libcurl request with the same body, the same TLS (client certificate for the
// card-opening service, the test CA) and a fresh connection per request, as the kit makes them.
//
// The first call of each kind in the process is measured once, before the benchmarks, and reported by
// BM_FirstCallsOfTheProcess; the others report the median of their iterations (median_ms).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VerificationService.h"
#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKEncryptItem.h"
#include "card_opening/Tools/PMCrypt/PMCrypt.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "services/card_opening/CardService.h"
#include "verification/Models/YVSDKModel.h"

namespace {

using Clock = std::chrono::steady_clock;
using brivan::Json;
const std::string kPki = BRIVAN_PKI_DIR;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Services {
  std::unique_ptr<brivan::service::CardService> card;
  std::unique_ptr<brivan::services::VerificationService> verification;
  std::string verificationURL;
};

Services& services() {
  static Services s = [] {
    Services made;
    auto& settings = platform::Settings::shared();
    settings.set(platform::settings::kExtraTrustAnchors, kPki + "/ca.pem");
    made.card = brivan::service::CardService::start({});
    if (made.card) {
      made.card->registerApp("bench-app", "bench-key");
      made.card->addOrder("bench-app", "B1", {{"phone", "13800000000"}, {"reached", 2}});
      settings.set(platform::settings::kServiceBaseURL, made.card->baseURL());
    }
    brivan::services::VerificationServiceOptions options;
    options.certificateFile = kPki + "/server.pem";
    options.privateKeyFile = kPki + "/server.key";
    options.appId = "bench-app";
    options.appSecret = "bench-secret";
    std::string error;
    for (int i = 0; i < 20 && !made.verification; ++i) {
      options.address = "127.0.0." + std::to_string(1 + (getpid() + i) % 20);
      made.verification = brivan::services::VerificationService::start(options, &error);
    }
    if (made.verification) {
      settings.set(platform::settings::kVerificationHostName, options.address);
      made.verificationURL = "https://" + options.address + ":9527/yvsdk/call";
    }
    brivan::BrivanKit::registerApp_appKey("bench-app", "bench-key");
    brivan::YVSDKModel::configWithAppId_withAppSecret("bench-app", "bench-secret");
    return made;
  }();
  return s;
}

// --- the kit's calls ---------------------------------------------------------------------------

// One order query through the facade; its time, or nullopt when it failed.
std::optional<double> kitOrderQuery() {
  auto start = Clock::now();
  bool done = false, ok = false;
  brivan::BrivanKit::queryOrderWithOrderId_step_result("B1", brivan::BVKStepCardPanel,
                                                       [&](std::optional<platform::Json> answer, auto) {
                                                         done = true;
                                                         ok = answer && (*answer)["code"] == "0";
                                                       });
  if (!platform::RunLoop::main().runUntil([&] { return done; }, platform::seconds(30)) || !ok) return std::nullopt;
  return since(start);
}

class Probe : public brivan::YVSDKModel {
 public:
  static std::shared_ptr<Probe> create() { return finishCreate(std::shared_ptr<Probe>(new Probe())); }
  bool fillValues_forTag_forParams(const Json&, std::int64_t, const Json&) override { return true; }
};

Json initEnvelope() {
  return Json{{"type", "INIT_V3"}, {"uid", "bench-user"}, {"body", {{"mobileNo", ""}, {"device", Json::object()}}}};
}

std::optional<double> kitVerificationCall() {
  auto model = Probe::create();
  auto start = Clock::now();
  std::optional<std::string> code;
  model->doRequest_withTag_withCompletionHandler(initEnvelope(), 0,
                                                 [&](std::int64_t, bool, const auto& c) { code = c.value_or("none"); });
  if (!platform::RunLoop::main().runUntil([&] { return code.has_value(); }, platform::seconds(30)) || code != "0")
    return std::nullopt;
  return since(start);
}

// --- the same requests with plain libcurl -------------------------------------------------------

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A fresh handle (so a fresh connection and handshake) for each request.
std::optional<double> curlPost(const std::string& url, const std::string& body, bool clientCertificate) {
  auto start = Clock::now();
  CURL* e = curl_easy_init();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_CAINFO, (kPki + "/ca.pem").c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (clientCertificate) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, (kPki + "/client.pem").c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEY, (kPki + "/client.key").c_str());
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK || status != 200 || answer.find("\"0\"") == std::string::npos) return std::nullopt;
  return since(start);
}

std::optional<double> curlOrderQuery() {
  auto item = brivan::BVKEncryptItem::create();
  Json body{{"sysOrderId", "B1"}, {"searchType", "CARD_PANEL"}, {"appId", "bench-app"}, {"appKey", "bench-key"},
            {"token", brivan::PMCrypt::encryptStringWithSourceString_key(item->tokenValue(), item->key())},
            {"timestamp", item->timestamp()}};
  return curlPost(services().card->baseURL() + "/eas/c/sdk/orderDetail", platform::json::writePretty(body), true);
}

std::optional<double> curlVerificationCall() {
  auto model = Probe::create();
  return curlPost(services().verificationURL, platform::json::writePretty(model->prepareParam(initEnvelope())), false);
}

// --- benchmarks ---------------------------------------------------------------------------------

struct FirstCalls {
  std::optional<double> order, verification, curlOrder, curlVerification;
};
FirstCalls g_first;

void run(benchmark::State& state, std::optional<double> (*call)()) {
  std::vector<double> times;
  for (auto _ : state) {
    auto t = call();
    if (!t) {
      state.SkipWithError("a call failed");
      return;
    }
    state.SetIterationTime(*t);
    times.push_back(*t);
  }
  state.counters["median_ms"] = median(times) * 1000;
}

void BM_FirstCallsOfTheProcess(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(0);
  auto ms = [](const std::optional<double>& t) { return t ? *t * 1000 : -1.0; };
  state.counters["order_ms"] = ms(g_first.order);
  state.counters["verification_ms"] = ms(g_first.verification);
  state.counters["curl_order_ms"] = ms(g_first.curlOrder);
  state.counters["curl_verification_ms"] = ms(g_first.curlVerification);
}
void BM_OrderQueryKit(benchmark::State& state) { run(state, kitOrderQuery); }
void BM_OrderQueryCurl(benchmark::State& state) { run(state, curlOrderQuery); }
void BM_VerificationCallKit(benchmark::State& state) { run(state, kitVerificationCall); }
void BM_VerificationCallCurl(benchmark::State& state) { run(state, curlVerificationCall); }

}  // namespace

BENCHMARK(BM_FirstCallsOfTheProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderQueryKit)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderQueryCurl)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerificationCallKit)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerificationCallCurl)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  platform::testing::setUpTestEnvironment({.manualClock = false, .isolateStorage = true});
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!services().card || !services().verification) {
    std::fprintf(stderr, "the reference services did not start\n");
    return 1;
  }
  // The first calls of the process, before anything else has warmed up.
  g_first.order = kitOrderQuery();
  g_first.verification = kitVerificationCall();
  g_first.curlOrder = curlOrderQuery();
  g_first.curlVerification = curlVerificationCall();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  services().card->stop();
  services().verification->stop();
  return 0;
}
