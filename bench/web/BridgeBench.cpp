// Round trips through the JavaScript bridge in WebKitGTK: the page calls a native handler, the
// answer comes back to the page's callback, and the callback makes the next call. One iteration is
// the time between two consecutive handler calls on the native side, which spans one whole round
// trip (native → page callback → native). Reported: mean (the benchmark's time), median and 90th
// percentile, for a short text and for a 1 MB payload echoed both ways; and the native → page
// synchronous script evaluation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/foundation/Json.h"
#include "platform/web/WebView.h"
#include "platform/web/WebViewJavascriptBridge.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOrigin = "https://bench.invalid";

// Holds the one web page that the benchmarks share. The handler writes calls, lastCall and
// lastSize while the run loop turns, and the benchmark bodies read them between turns, so a new
// round trip shows as a rise in calls.
struct Page {
  std::shared_ptr<platform::WebView> view;
  std::shared_ptr<platform::WebViewJavascriptBridge> bridge;
  struct Delegate : platform::WebViewDelegate {
    int finished = 0;
    void webViewDidFinishLoad(platform::WebView&) override { ++finished; }
  };
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  long calls = 0;
  Clock::time_point lastCall;
  size_t lastSize = 0;
  std::string error;

  // Returns before view is set when the engine is unavailable, so the benchmarks can take a null
  // view as the sign to skip and report error.
  bool open() {
    auto status = platform::WebView::engineStatus();
    if (!status.ok()) {
      error = status.error().description;
      return false;
    }
    view = platform::WebView::create();
    bridge = platform::WebViewJavascriptBridge::bridgeForWebView(view);
    bridge->setWebViewDelegate(delegate);
    bridge->setAllowedOrigins({kOrigin});
    // The handler captures this, so the Page must stay at one address while the bridge can call
    // it; page() allocates it once and never deletes it.
    bridge->registerHandler("echo", [this](const platform::Json& data,
                                           platform::WebViewJavascriptBridge::ResponseCallback respond) {
      ++calls;
      // The time is taken before the answer goes out, so the cost of echoing the payload falls
      // into the interval that ends at the next call.
      lastCall = Clock::now();
      lastSize = data.is_string() ? data.get_ref<const std::string&>().size() : 0;
      respond(data);
    });
    view->loadHTMLString(
        "<html><body><script>"
        "var running = false, payload = '';"
        "function loop() { WebViewJavascriptBridge.callHandler('echo', payload, function (answer) {"
        "  if (answer.length !== payload.length) { document.title = 'mismatch'; running = false; }"
        "  if (running) { loop(); } }); }"
        "</script></body></html>",
        std::string(kOrigin) + "/bench.html");
    if (!platform::RunLoop::main().runUntil([&] { return delegate->finished > 0; }, platform::seconds(20))) {
      error = "page did not load";
      return false;
    }
    return true;
  }
};

Page& page() {
  static Page* p = [] {
    platform::RunLoop::main();  // this thread becomes the main thread
    auto* created = new Page();
    created->open();
    return created;
  }();
  return *p;
}

void runRoundTrips(benchmark::State& state, size_t payloadBytes) {
  Page& p = page();
  if (!p.view) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  auto& loop = platform::RunLoop::main();
  // running must be true before loop() starts, because the callback makes the next call only while
  // it is set.
  p.view->evaluateScript("payload = 'x'.repeat(" + std::to_string(payloadBytes) + "); running = true; loop(); 0");
  // The first call starts the clock.
  long seen = p.calls;
  loop.runUntil([&] { return p.calls > seen; }, platform::seconds(10));
  seen = p.calls;
  // Building the payload and starting the script happen before this stamp, so they stay out of the
  // first sample.
  Clock::time_point previous = p.lastCall;
  std::vector<double> samples;
  for (auto _ : state) {
    if (!loop.runUntil([&] { return p.calls > seen; }, platform::seconds(10))) {
      state.SkipWithError("round trip did not come back");
      break;
    }
    seen = p.calls;
    double secs = std::chrono::duration<double>(p.lastCall - previous).count();
    previous = p.lastCall;
    samples.push_back(secs);
    state.SetIterationTime(secs);
  }
  p.view->evaluateScript("running = false; 0");
  // The predicate is never true, so the loop turns for the full 50 ms. That gives a call still on
  // its way time to finish; its callback then finds running false and makes no further call into
  // the next benchmark.
  loop.runUntil([] { return false; }, platform::milliseconds(50));
  if (p.lastSize != payloadBytes) state.SkipWithError("payload arrived with the wrong size");
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  // With 500 sorted samples the median is index 250 and the 90th percentile index 450; with 30
  // they are 15 and 27. The empty case has already returned, so both indexes exist.
  state.counters["median_ms"] = samples[samples.size() / 2] * 1e3;
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10] * 1e3;
  // The payload counts twice because it travels both ways: 30 iterations of 1 MB give 62,914,560
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payloadBytes) * 2);
}

void BM_BridgeRoundTrip_Short(benchmark::State& state) { runRoundTrips(state, 16); }
void BM_BridgeRoundTrip_1MB(benchmark::State& state) { runRoundTrips(state, 1024 * 1024); }

void BM_EvaluateScript(benchmark::State& state) {
  Page& p = page();
  if (!p.view) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = p.view->evaluateScript("6 * 7");
    // The clock is read before the result is checked, so the comparison is not part of the sample.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r.ok() || r.value() != "42") {
      state.SkipWithError("evaluation failed");
      break;
    }
    samples.push_back(secs);
    state.SetIterationTime(secs);
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2] * 1e3;
}

}  // namespace

// Manual time makes the library report the intervals given to SetIterationTime instead of timing
// the loop body itself.
BENCHMARK(BM_BridgeRoundTrip_Short)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeRoundTrip_1MB)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateScript)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
