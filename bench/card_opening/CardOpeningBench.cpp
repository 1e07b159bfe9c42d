// Request credentials (item + token encipherment) and one full order query on loopback: a fresh
// session, TLS handshake with both challenges, the POST and the parsed answer, measured end to end.
#include <benchmark/benchmark.h>

#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKEncryptItem.h"
#include "card_opening/Tools/PMCrypt/PMCrypt.h"
#include "card_opening/Tools/PMCrypt/qe_key.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "services/card_opening/CardService.h"

namespace {

// Registration happens once before the loop, so the timing covers making a fresh item each pass
// and enciphering its token under that item's own key.
void BM_EncryptItemAndToken(benchmark::State& state) {
  brivan::BrivanKit::registerApp_appKey("bench-app", "bench-key");
  for (auto _ : state) {
    auto item = brivan::BVKEncryptItem::create();
    std::string token = brivan::PMCrypt::encryptStringWithSourceString_key(item->tokenValue(), item->key());
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_EncryptItemAndToken);

void BM_KeyDerivation(benchmark::State& state) {
  unsigned char key[16];
  std::uint64_t t = 1700000000000ull;
  for (auto _ : state) {
    qe_get_key(key, "bench-key", "bench-app", t);
    // Moving the time on by 1000 gives each derivation a different input: 1700000000000, then
    // 1700000001000.
    t += 1000;
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_KeyDerivation);

// Key and token are made before the loop, which leaves the encipherment alone in the timing.
void BM_TokenEncipherment(benchmark::State& state) {
  auto key = brivan::PMCrypt::privateKeyWithTmsi_appKey_timeStamp("bench-app", "bench-key", 1700000000);
  std::string token = brivan::BVKEncryptItem::token();
  for (auto _ : state) benchmark::DoNotOptimize(brivan::PMCrypt::encryptStringWithSourceString_key(token, key));
  // Throughput counts the token's length before encipherment, not the length of the result.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * token.size()));
}
BENCHMARK(BM_TokenEncipherment);

void BM_OrderQueryRoundTrip(benchmark::State& state) {
  auto& settings = platform::Settings::shared();
  // This has to be set before the first query, whose TLS handshake is with the local service.
  settings.set(platform::settings::kExtraTrustAnchors, std::string(BRIVAN_PKI_DIR) + "/ca.pem");
  auto service = brivan::service::CardService::start({});
  if (!service) {
    state.SkipWithError("the reference service did not start");
    return;
  }
  // The service and the kit are given the same app id and key; the order B1 added next is the one
  // the loop asks for.
  service->registerApp("bench-app", "bench-key");
  service->addOrder("bench-app", "B1", {{"phone", "13800000000"}, {"reached", 2}});
  // The address is read from the running service, so this can't move above the start.
  settings.set(platform::settings::kServiceBaseURL, service->baseURL());
  brivan::BrivanKit::registerApp_appKey("bench-app", "bench-key");
  for (auto _ : state) {
    bool done = false, ok = false;
    brivan::BrivanKit::queryOrderWithOrderId_step_result("B1", brivan::BVKStepCardPanel,
                                                         [&](std::optional<platform::Json> answer, auto) {
                                                           done = true;
                                                           ok = answer && (*answer)["code"] == "0";
                                                         });
    // The answer arrives through the callback while the main run loop turns, so the pass waits
    // here for up to 30 seconds. A missing answer or a code other than the string "0" ends the
    // benchmark with an error.
    if (!platform::RunLoop::main().runUntil([&] { return done; }, platform::seconds(30)) || !ok) {
      state.SkipWithError("a query failed");
      break;
    }
  }
  // The break above also lands here, so a failed query still stops the service.
  service->stop();
}
// Real time is used because a round trip is partly waiting, which CPU time would leave out.
BENCHMARK(BM_OrderQueryRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::testing::setUpTestEnvironment({.manualClock = false, .isolateStorage = true});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
