// A card photo from the shutter to the page's answer, phase by phase, as the card picker and the web
// flow controller do it: the still's JPEG decoded, cut to the preview's proportions (375 × 667),
// turned a quarter counter-clockwise, scaled so that its shorter side is 940, encoded as JPEG 0.5,
// written in Base64, wrapped in the answer's payload, and handed through the bridge to a page's
// callback (in WebKitGTK; skipped without an engine). The stills are generated card scenes of
// 1280 × 720 and 4032 × 3024 (held upright, so 720 × 1280 and 3024 × 4032 pixels), as JPEG 0.9.
//   build/release/bin/bench_card_photo      (under xvfb-run where no display exists)
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "card_opening/Tools/BVKJSPayload.h"
#include "card_opening/Tools/UIImage+BrivanKit.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Base64.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/web/WebView.h"
#include "platform/web/WebViewJavascriptBridge.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace scenes = platform::testing::scenes;

constexpr double kPreviewRatio = 375.0 / 667.0;  // the picker's camera view

struct Still {
  int width, height;
  platform::Data jpeg;
};

// The camera's still for a photo of `w` × `h` held upright.
const Still& still(int index) {
  static std::vector<Still> stills = [] {
    std::vector<Still> made;
    for (auto [w, h] : {std::pair{720, 1280}, std::pair{3024, 4032}}) {
      auto scene = scenes::CardScene::create(
          {.side = scenes::CardSide::Front, .width = 1.3, .rotationDegrees = 90, .motion = scenes::Motion::still()});
      platform::Data pixels(std::size_t(w) * h * 4);
      scene->renderFrame(platform::seconds(0), pixels.data(), w, h, std::size_t(w) * 4);
      auto image = platform::Image::createWithPixels(w, h, std::size_t(w) * 4, platform::PixelFormat::bgrx(), std::move(pixels));
      made.push_back({w, h, platform::encodeJPEG(*image, 0.9).value()});
    }
    return made;
  }();
  return stills[static_cast<size_t>(index)];
}

// The phases, each on the previous one's result.
platform::Image::Ptr decode(const Still& s) { return platform::Image::fromData(s.jpeg); }
platform::Image::Ptr cut(const platform::Image::Ptr& photo) { return brivan::clipInCenterWithRatio(*photo, kPreviewRatio); }
platform::Image::Ptr turnAndScale(const platform::Image::Ptr& cutPhoto) {
  auto turned = platform::Image::create(cutPhoto->bitmap(), 1, platform::ImageOrientation::Left);
  return brivan::resizeCardImageWithType(turned, 0);
}
platform::Data jpeg(const platform::Image::Ptr& scaled) { return platform::encodeJPEG(*scaled, 0.5).value(); }
std::string answer(const std::string& base64) {
  return brivan::bvkJSAnswerString({{"photoList", platform::Json::array({base64})}});
}

void label(benchmark::State& state) {
  const Still& s = still(static_cast<int>(state.range(0)));
  state.SetLabel(std::to_string(s.height) + "x" + std::to_string(s.width));
}

void BM_Decode(benchmark::State& state) {
  const Still& s = still(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(decode(s));
  label(state);
}
void BM_Cut(benchmark::State& state) {
  auto photo = decode(still(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(cut(photo));
  label(state);
}
void BM_TurnAndScaleTo940(benchmark::State& state) {
  auto c = cut(decode(still(static_cast<int>(state.range(0)))));
  for (auto _ : state) benchmark::DoNotOptimize(turnAndScale(c));
  label(state);
}
void BM_JPEG05(benchmark::State& state) {
  auto scaled = turnAndScale(cut(decode(still(static_cast<int>(state.range(0))))));
  for (auto _ : state) benchmark::DoNotOptimize(jpeg(scaled));
  label(state);
}
void BM_Base64AndAnswer(benchmark::State& state) {
  auto bytes = jpeg(turnAndScale(cut(decode(still(static_cast<int>(state.range(0)))))));
  for (auto _ : state) benchmark::DoNotOptimize(answer(platform::base64::encode(bytes)));
  label(state);
}
// Everything but the bridge, as the kit runs it (the controller's photo text is
// defaultCardImageBase64String of the turned cut).
void BM_ShutterToAnswer(benchmark::State& state) {
  const Still& s = still(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto c = cut(decode(s));
    auto turned = platform::Image::create(c->bitmap(), 1, platform::ImageOrientation::Left);
    benchmark::DoNotOptimize(answer(brivan::defaultCardImageBase64String(turned)));
  }
  label(state);
}

// The answer handed to a page's callback: from the native response to the page's acknowledgement
// (one more bridge call, a short one, whose own cost is in bench_web_bridge).
struct Page {
  std::shared_ptr<platform::WebView> view;
  std::shared_ptr<platform::WebViewJavascriptBridge> bridge;
  struct Delegate : platform::WebViewDelegate {
    int finished = 0;
    void webViewDidFinishLoad(platform::WebView&) override { ++finished; }
  };
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  platform::WebViewJavascriptBridge::ResponseCallback pending;
  long acknowledged = 0;
  std::string error;

  bool open() {
    auto status = platform::WebView::engineStatus();
    if (!status.ok()) return error = status.error().description, false;
    view = platform::WebView::create();
    bridge = platform::WebViewJavascriptBridge::bridgeForWebView(view);
    bridge->setWebViewDelegate(delegate);
    bridge->setAllowedOrigins({"https://bench.invalid"});
    bridge->registerHandler("takePhotos", [this](const platform::Json&, platform::WebViewJavascriptBridge::ResponseCallback r) {
      pending = std::move(r);
    });
    bridge->registerHandler("got", [this](const platform::Json&, platform::WebViewJavascriptBridge::ResponseCallback) {
      ++acknowledged;
    });
    // The page decodes the answer as the flow's pages do and acknowledges the photo's length.
    view->loadHTMLString(
        "<html><body><script>"
        "function ask() { WebViewJavascriptBridge.callHandler('takePhotos', '', function (a) {"
        "  var o = JSON.parse(decodeURIComponent(escape(atob(a))));"
        "  WebViewJavascriptBridge.callHandler('got', String(o.photoList[0].length)); ask(); }); }"
        "ask();"
        "</script></body></html>",
        "https://bench.invalid/bench.html");
    auto& loop = platform::RunLoop::main();
    if (!loop.runUntil([&] { return delegate->finished > 0 && pending; }, platform::seconds(20)))
      return error = "page did not load", false;
    return true;
  }
};

void BM_BridgeToPage(benchmark::State& state) {
  static Page* page = [] {
    auto* p = new Page();
    p->open();
    return p;
  }();
  if (!page->view) {
    state.SkipWithError(page->error.c_str());
    return;
  }
  const std::string text = answer(platform::base64::encode(jpeg(turnAndScale(cut(decode(still(static_cast<int>(state.range(0)))))))));
  auto& loop = platform::RunLoop::main();
  for (auto _ : state) {
    if (!loop.runUntil([&] { return bool(page->pending); }, platform::seconds(10))) {
      state.SkipWithError("the page did not ask again");
      break;
    }
    const long seen = page->acknowledged;
    auto respond = std::move(page->pending);
    page->pending = nullptr;
    const auto start = Clock::now();
    respond(text);
    if (!loop.runUntil([&] { return page->acknowledged > seen; }, platform::seconds(10))) {
      state.SkipWithError("the page did not get the answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["answer_kB"] = double(text.size()) / 1024;
  label(state);
}

BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnAndScaleTo940)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JPEG05)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64AndAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShutterToAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeToPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  platform::testing::setUpTestEnvironment({.manualClock = false, .isolateStorage = true});
  platform::RunLoop::main();  // this thread is the main thread
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
