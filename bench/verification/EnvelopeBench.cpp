// Building (and sending) the envelope of a speech-video upload, measured against a plain copy of the
// same video bytes in the same run. "ratio" is envelope time over copy time. The upload is the one the
// liveness screen makes: a real six-second MP4 (picture and sound, made once with GStreamer), four
// characters from the service's pool and 120 loudness samples, so that the service accepts it.
//
// BM_BuildEnvelope: Base64 of the video, the envelope with the common members, and the HTTP request
// with its pretty-printed JSON body, as the kit makes them before a call.
// BM_SendEnvelope: the same, sent over TLS to the reference service on loopback, which decodes and
// examines the video and answers; one iteration is one whole call.
// BM_SendEnvelopeCurl: the same body (made once) posted with plain libcurl on a fresh connection: what
// the wire and the service take, without the kit.
// A call the service refuses is an error: the benchmark reports it and the program exits non-zero.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "VerificationService.h"
#include "support/MediaClips.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "verification/Models/YVSDKModel.h"
#include "verification/Tools/YVNetworkRequest.h"

namespace {

using brivan::Json;
using Clock = std::chrono::steady_clock;

bool g_refused = false;

// A real six-second recording at the liveness screen's size, read into memory; its file is removed.
const platform::Data& video() {
  static platform::Data bytes = [] {
    char dir[] = "/tmp/brivan-envelope-bench.XXXXXX";
    platform::Data d;
    if (!mkdtemp(dir)) return d;
    const std::filesystem::path file = std::filesystem::path(dir) / "speech.mp4";
    brivan::testing::ClipOptions options;
    options.seconds = 6;
    if (auto why = brivan::testing::makeClip(file, options); !why.empty()) {
      std::fprintf(stderr, "cannot make the video: %s\n", why.c_str());
    } else {
      std::ifstream in(file, std::ios::binary);
      d.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return d;
  }();
  return bytes;
}

class Probe : public brivan::YVSDKModel {
 public:
  static std::shared_ptr<Probe> create() { return finishCreate(std::shared_ptr<Probe>(new Probe())); }
  // Opens the session from an INIT_V3 answer, as the binding model does.
  bool fillValues_forTag_forParams(const Json& answer, std::int64_t, const Json& params) override {
    if (params.value("type", "") == "INIT_V3") setSessionId(platform::json::stringForKey(answer["body"], "sessionId"));
    return true;
  }
};

// One loudness sample per 50 ms of the six seconds, on the meter's 0…120 scale.
Json loudness() {
  Json samples = Json::array();
  for (int i = 0; i < 120; ++i) samples.push_back(40 + (i * 7) % 30);
  return samples;
}

Json speechEnvelope() {
  Json body{{"type", "SPEECH"},
            {"vcode", "光看强军"},
            {"vcodeTimeInterval", {"1.5", "1.5", "1.5", "1.5"}},
            {"encoder", "H264"},
            {"width", 352},
            {"height", 288},
            {"durationSecond", 6},
            {"db2List", loudness()},
            {"video", platform::base64::encode(video())}};
  return Json{{"type", "UPLOAD_VIDEO_V3"}, {"uid", "bench-user"}, {"body", std::move(body)}};
}

double copySeconds() {
  auto start = Clock::now();
  platform::Data copy(video());
  benchmark::DoNotOptimize(copy.data());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PlainCopy(benchmark::State& state) {
  for (auto _ : state) {
    platform::Data copy(video());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * video().size()));
}

void BM_BuildEnvelope(benchmark::State& state) {
  auto model = Probe::create();
  auto host = platform::HTTPClient::create("127.0.0.1", 9527, true);
  host->setDefaultParameterEncoding(platform::HTTPParameterEncoding::JSON);
  double envelopeTotal = 0, copyTotal = 0;
  size_t bodyBytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    Json params = model->prepareParam(speechEnvelope());
    auto request = host->requestWithPath_params_httpMethod_ssl("/yvsdk/call", params, "POST", true);
    bodyBytes = request->urlRequest().HTTPBody()->size();
    benchmark::DoNotOptimize(request);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    envelopeTotal += seconds;
    copyTotal += copySeconds();
  }
  state.counters["body_MB"] = static_cast<double>(bodyBytes) / (1 << 20);
  state.counters["video_MB"] = static_cast<double>(video().size()) / (1 << 20);
  state.counters["copy_ms"] = copyTotal / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = envelopeTotal / copyTotal;
}

std::unique_ptr<brivan::services::VerificationService> startService(brivan::services::VerificationServiceOptions& options,
                                                                    std::string& error) {
  options.certificateFile = std::string(BRIVAN_PKI_DIR) + "/server.pem";
  options.privateKeyFile = std::string(BRIVAN_PKI_DIR) + "/server.key";
  options.appId = "bench-app";
  options.appSecret = "bench-secret";
  std::unique_ptr<brivan::services::VerificationService> service;
  for (int i = 0; i < 20 && !service; ++i) {
    options.address = "127.0.0." + std::to_string(1 + (getpid() + i) % 20);
    service = brivan::services::VerificationService::start(options, &error);
  }
  return service;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_SendEnvelope(benchmark::State& state) {
  brivan::services::VerificationServiceOptions options;
  options.certificateFile = std::string(BRIVAN_PKI_DIR) + "/server.pem";
  options.privateKeyFile = std::string(BRIVAN_PKI_DIR) + "/server.key";
  options.appId = "bench-app";
  options.appSecret = "bench-secret";
  std::string error;
  std::unique_ptr<brivan::services::VerificationService> service;
  for (int i = 0; i < 20 && !service; ++i) {
    options.address = "127.0.0." + std::to_string(1 + (getpid() + i) % 20);
    service = brivan::services::VerificationService::start(options, &error);
  }
  if (!service) {
    state.SkipWithError(("no service: " + error).c_str());
    return;
  }
  auto& settings = platform::Settings::shared();
  settings.set(platform::settings::kVerificationHostName, options.address);
  settings.set(platform::settings::kExtraTrustAnchors, std::string(BRIVAN_PKI_DIR) + "/ca.pem");
  brivan::YVSDKModel::configWithAppId_withAppSecret(options.appId, options.appSecret);
  // A session for the uploads.
  auto model = Probe::create();
  bool opened = false;
  model->doRequest_withTag_withCompletionHandler(
      Json{{"type", "INIT_V3"}, {"uid", "bench-user"}, {"body", {{"mobileNo", ""}, {"device", Json::object()}}}}, 0,
      [&](std::int64_t, bool, const auto&) { opened = true; });
  platform::RunLoop::main().runUntil([&] { return opened; }, platform::seconds(10));
  if (!opened || model->sessionId().value_or("").empty()) {
    g_refused = true;
    state.SkipWithError("no session");
    service->stop();
    return;
  }
  double envelopeTotal = 0, copyTotal = 0;
  std::optional<std::string> refusal;
  for (auto _ : state) {
    auto start = Clock::now();
    std::optional<std::string> code;
    model->doRequest_withTag_withCompletionHandler(speechEnvelope(), 1,
                                                   [&](std::int64_t, bool, const auto& c) { code = c.value_or("none"); });
    platform::RunLoop::main().runUntil([&] { return code.has_value(); }, platform::seconds(30));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != std::optional<std::string>("0") && !refusal) refusal = code.value_or("no answer");
    state.SetIterationTime(seconds);
    envelopeTotal += seconds;
    copyTotal += copySeconds();
  }
  if (refusal) {
    g_refused = true;
    state.SkipWithError(("the service refused the upload: " + *refusal).c_str());
  }
  state.counters["video_MB"] = static_cast<double>(video().size()) / (1 << 20);
  state.counters["copy_ms"] = copyTotal / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = envelopeTotal / copyTotal;
  service->stop();
}

}  // namespace

void BM_SendEnvelopeCurl(benchmark::State& state) {
  brivan::services::VerificationServiceOptions options;
  std::string error;
  auto service = startService(options, error);
  if (!service) {
    state.SkipWithError(("no service: " + error).c_str());
    return;
  }
  auto& settings = platform::Settings::shared();
  settings.set(platform::settings::kVerificationHostName, options.address);
  brivan::YVSDKModel::configWithAppId_withAppSecret(options.appId, options.appSecret);
  // A session for the uploads, opened by the kit; then the upload body as the kit writes it.
  auto model = Probe::create();
  bool opened = false;
  model->doRequest_withTag_withCompletionHandler(
      Json{{"type", "INIT_V3"}, {"uid", "bench-user"}, {"body", {{"mobileNo", ""}, {"device", Json::object()}}}}, 0,
      [&](std::int64_t, bool, const auto&) { opened = true; });
  platform::RunLoop::main().runUntil([&] { return opened; }, platform::seconds(10));
  const std::string body = platform::json::writePretty(model->prepareParam(speechEnvelope()));
  const std::string url = "https://" + options.address + ":9527/yvsdk/call";
  std::optional<std::string> refusal;
  if (!opened || model->sessionId().value_or("").empty()) refusal = "no session";
  for (auto _ : state) {
    auto start = Clock::now();
    CURL* e = curl_easy_init();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_CAINFO, (std::string(BRIVAN_PKI_DIR) + "/ca.pem").c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(e);
    if (!refusal) {
      if (rc != CURLE_OK) {
        refusal = curl_easy_strerror(rc);
      } else {
        const Json parsed = Json::parse(answer, nullptr, false);
        const Json* code = parsed.is_object() && parsed.contains("code") ? &parsed["code"] : nullptr;
        if (!code || !code->is_string() || code->get<std::string>() != "0")
          refusal = "answer " + platform::log::excerpt(answer, 200);
      }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (refusal) {
    g_refused = true;
    state.SkipWithError(("the service refused the upload: " + *refusal).c_str());
  }
  service->stop();
}

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildEnvelope)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendEnvelope)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendEnvelopeCurl)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  platform::testing::setUpTestEnvironment({.manualClock = false, .isolateStorage = true});
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_refused) std::fprintf(stderr, "bench_verification_envelope: an upload was refused\n");
  return g_refused ? 1 : 0;
}
