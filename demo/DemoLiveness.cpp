// The liveness screen on the simulated device, on the real clock, against the reference verification
// service: a face before the front camera, a simulated person who first holds the microphone button
// without a word (turned away as too quiet) and then reads the four characters aloud as they appear;
// the recording is judged, compressed and uploaded, and the model comes back with the service's ids.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "DemoSteps.h"
#include "VerificationService.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/RunLoop.h"
#include "platform/core/Timer.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/Text.h"
#include "platform/media/Asset.h"
#include "platform/storage/FileManager.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/ui/Application.h"
#include "platform/ui/Label.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Window.h"
#include "verification/Models/YVBindModel.h"
#include "verification/Models/YVSDKModel.h"
#include "verification/VC/YVLiveCapViewController.h"

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;
constexpr const char* kUid = "demo-live-0001";

// The screen, with the real times of its recording ticks and what it uploaded.
class TimedLiveScreen : public brivan::YVLiveCapViewController {
 public:
  static std::shared_ptr<TimedLiveScreen> create() {
    auto vc = std::shared_ptr<TimedLiveScreen>(new TimedLiveScreen());
    vc->init();
    return vc;
  }
  std::int64_t timerRun(std::int64_t index) override {
    if (timerCount() == -20) ticks.clear();
    ticks.push_back(Clock::now());
    return YVLiveCapViewController::timerRun(index);
  }
  void uploadVideoData(const Data& data) override {
    uploaded = data;
    characters = numStr();
    YVLiveCapViewController::uploadVideoData(data);
  }
  std::vector<Clock::time_point> ticks;
  Data uploaded;
  std::string characters;

 private:
  TimedLiveScreen() = default;
};

int characterLabelCount(const std::shared_ptr<View>& view) {
  int n = 0;
  for (auto& v : view->subviews())
    n += v->tag() >= brivan::YVLiveCapViewController::kFirstCharacterTag &&
         v->tag() < brivan::YVLiveCapViewController::kFirstCharacterTag + 4;
  return n;
}

}  // namespace

BRIVAN_DEMO_STEP(65, "Liveness capture with a simulated person reading aloud") {
  auto& settings = Settings::shared();
  brivan::services::VerificationServiceOptions options;
  options.certificateFile = std::string(BRIVAN_PKI_DIR) + "/server.pem";
  options.privateKeyFile = std::string(BRIVAN_PKI_DIR) + "/server.key";
  options.appId = settings.get(settings::kVerificationAppId);
  options.appSecret = settings.get(settings::kVerificationAppSecret);
  options.configMap["ios_video_compress"] = true;
  // The kit keeps the verification host it first used: take that address again.
  options.address = settings.get(settings::kVerificationHostName);
  if (options.address.empty()) options.address = "127.0.0.1";
  std::string error;
  auto service = brivan::services::VerificationService::start(options, &error);
  if (!service) {
    std::printf("  the reference service did not start: %s\n", error.c_str());
    return false;
  }
  settings.set(settings::kVerificationHostName, options.address);
  auto wait = [](const std::function<bool()>& done, double s) { return RunLoop::main().runUntil(done, seconds(s)); };

  auto bind = brivan::YVBindModel::initWithUid(std::string(kUid));
  bool opened = false, answered = false;
  bind->doRequest_withTag_withCompletionHandler(
      brivan::Json{{"type", "INIT_V3"}, {"uid", kUid}, {"body", {{"mobileNo", ""}, {"device", brivan::YVNetModel::getDeviceInfo()}}}},
      0, [&](std::int64_t, bool ok, const std::optional<std::string>&) { opened = ok, answered = true; });
  if (!wait([&] { return answered; }, 20) || !opened) {
    std::printf("  no session\n");
    return false;
  }

  testing::SimulatedMedia::reset();
  testing::SimulatedMicrophone::reset();
  testing::SimulatedMicrophone::setBackgroundRoomTone(-57, -51);  // a room's noise wanders
  testing::SimulatedMedia::setScene(CaptureDevicePosition::Front, testing::scenes::FacePhotoScene::create({}));
  Application::shared().resetForTesting();
  auto window = Window::create();
  window->makeKeyAndVisible();
  auto root = ViewController::create();
  window->setRootViewController(root);
  auto model = brivan::YVLiveModel::create();
  model->setUid(std::string(kUid));
  auto screen = TimedLiveScreen::create();
  screen->setLiveModel(model);
  int backs = 0;
  std::shared_ptr<brivan::YVLiveModel> backed;
  screen->setVideoBacker([&](std::shared_ptr<brivan::YVLiveModel> m) { ++backs, backed = m; });
  root->presentViewController_animated_completion(screen, false);

  // The person's voice is made off the main thread (speaking costs the phone nothing), each character
  // of the service's pool ahead of time while the face photo is taken.
  auto voice = DispatchQueue::createSerial("SimulatedPersonVoice");
  auto preparing = DispatchQueue::createSerial("SpeechPreparation");
  auto voiceReady = std::make_shared<std::atomic<bool>>(false);
  preparing->async([pool = brivan::YVSDKModel::getPreSetAuthCodeHZSet(), voiceReady] {
    for (size_t i = 0; i < text::utf16Length(pool); ++i)
      testing::SimulatedMicrophone::prepareSpeech(text::substringUtf16(pool, i, 1));
    *voiceReady = true;
  });
  // The person reads every character as it appears, when asked to speak at all.
  bool speaking = false;
  std::set<long> read;
  auto person = Timer::scheduled(seconds(0.01), true, [&] {
    if (!speaking) return;
    for (auto& v : screen->view()->subviews()) {
      auto label = std::dynamic_pointer_cast<Label>(v);
      const long tag = v->tag();
      if (!label || tag < brivan::YVLiveCapViewController::kFirstCharacterTag || read.count(tag)) continue;
      if (tag >= brivan::YVLiveCapViewController::kFirstCharacterTag + 4) continue;
      read.insert(tag);
      voice->async([said = label->text().value_or("")] { testing::SimulatedMicrophone::speakNow(said, -18); });
    }
  });
  auto hold = [&](double s) {
    auto button = screen->micButton();
    Touch touch;
    touch.identifier = 1 + static_cast<int>(read.size());
    touch.locationInWindow = button->convertPoint_toView({button->bounds().midX(), button->bounds().midY()}, window);
    touch.previousLocationInWindow = touch.locationInWindow;
    window->sendTouchesBegan({touch});
    RunLoop::main().runFor(seconds(s));
    window->sendTouchesEnded({touch});
  };
  const std::string out = demo::outputDirectory();
  bool ok = wait([&] { return screen->micButton() && !screen->micButton()->isHidden(); }, 20);
  std::printf("  face photo taken and accepted: %s (image id %s)\n", ok ? "yes" : "no", model->imgId().value_or("none").c_str());

  // Silent: the decision turns the attempt away.
  if (ok) {
    hold(7.3);
    ok = wait([&] { return screen->notiLable() && !screen->notiLable()->isHidden(); }, 10);
    std::printf("  silent attempt: %s\n", screen->notiLable() ? screen->notiLable()->text().value_or("").c_str() : "");
    (void)renderViewToPNG(window, out + "/liveness-decision-too-quiet.png");
  }
  // Reading aloud, with a look at the screen while the third character is up.
  if (ok) {
    wait([&] { return voiceReady->load(); }, 60);
    speaking = true;
    read.clear();
    auto button = screen->micButton();
    Touch touch;
    touch.identifier = 9;
    touch.locationInWindow = button->convertPoint_toView({button->bounds().midX(), button->bounds().midY()}, window);
    touch.previousLocationInWindow = touch.locationInWindow;
    window->sendTouchesBegan({touch});
    wait([&] { return characterLabelCount(screen->view()) >= 3; }, 10);
    (void)renderViewToPNG(window, out + "/liveness-reading.png");
    RunLoop::main().runFor(seconds(7.3 - 3.95));
    window->sendTouchesEnded({touch});
    ok = wait([&] { return backs > 0; }, 20);
  }
  person->invalidate();
  if (ok && backed && backed->videoId()) {
    const auto file = demo::outputDirectory() + "/liveness-uploaded.mp4";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(screen->uploaded.data()), std::streamsize(screen->uploaded.size()));
    auto asset = Asset::assetWithFile(file);
    std::printf("  uploaded video: %zu bytes, %.2f s, characters read \"%s\"; video id %s\n", screen->uploaded.size(),
                asset->duration().seconds(), screen->characters.c_str(), backed->videoId()->c_str());
    // The recording clock on the real clock: spacing of the 140 ticks, how far each ran from its
    // schedule (tick n at 0.05 n s after the press) and the drift over them.
    const auto& t = screen->ticks;
    double lo = 1, hi = 0, early = 0, late = 0;
    for (size_t i = 1; i < t.size(); ++i) {
      const double d = std::chrono::duration<double>(t[i] - t[i - 1]).count();
      const double off = std::chrono::duration<double>(t[i] - t.front()).count() - 0.05 * double(i);
      lo = std::min(lo, d), hi = std::max(hi, d), early = std::min(early, off), late = std::max(late, off);
    }
    const double drift =
        t.size() > 1 ? std::chrono::duration<double>(t.back() - t.front()).count() - 0.05 * double(t.size() - 1) : 0;
    std::printf("  recording ticks: %zu, spacing %.4f–%.4f s, off their schedule by %+.4f to %+.4f s, drift %+.4f s\n",
                t.size(), lo, hi, early, late, drift);
  } else {
    std::printf("  the liveness capture did not complete (backer called %d times)\n", backs);
    ok = false;
  }
  RunLoop::main().runFor(seconds(0.5));
  screen.reset();
  Application::shared().resetForTesting();
  testing::SimulatedMedia::reset();
  testing::SimulatedMicrophone::reset();
  service->stop();
  return ok && backs == 1;
}
