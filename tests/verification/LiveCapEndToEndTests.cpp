// The liveness screen end to end on the simulated device against the reference verification
// service: a face photograph before the front camera, a simulated person who holds the microphone
// button and reads each character aloud as it appears (speech into the simulated microphone), the
// real recording, decision, export and uploads. The manual clock is advanced in step with real
// time, because the camera, the microphone and the movie file run on the real clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "ServiceFixture.h"
#include "platform/core/Timer.h"
#include "platform/foundation/Text.h"
#include "platform/media/Asset.h"
#include "platform/media/AudioSession.h"
#include "platform/storage/FileManager.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/ui/Application.h"
#include "platform/ui/ProgressHUD.h"
#include "platform/ui/Window.h"
#include "verification/Models/YVBindModel.h"
#include "verification/VC/YVLiveCapViewController.h"

using namespace platform;
using namespace brivan;
using platform::testing::SimulatedMedia;
using platform::testing::SimulatedMicrophone;
namespace scenes = platform::testing::scenes;
using Clock = std::chrono::steady_clock;

namespace {

// The screen with what the test measures: when the last tick ran, what went up and when.
class MeasuredLiveScreen : public YVLiveCapViewController {
 public:
  static std::shared_ptr<MeasuredLiveScreen> create() {
    auto vc = std::shared_ptr<MeasuredLiveScreen>(new MeasuredLiveScreen());
    vc->init();
    return vc;
  }
  std::int64_t timerRun(std::int64_t index) override {
    if (timerCount() == 119) lastTick = Clock::now();
    return YVLiveCapViewController::timerRun(index);
  }
  void uploadVideoData(const Data& data) override {
    uploadStart = Clock::now();
    uploaded = data;
    auto recorded = files::readFile(videoRecordPath());
    recordedFile = recorded.ok() ? recorded.value() : Data();
    shownCharacters = numStr();
    samples = recordDB();
    YVLiveCapViewController::uploadVideoData(data);
  }
  Clock::time_point lastTick{}, uploadStart{};
  Data uploaded, recordedFile;
  std::string shownCharacters;
  std::vector<int> samples;

 private:
  MeasuredLiveScreen() = default;
};

// The scripted person: reads every character label that appears, at a loudness (none: stays silent).
class Reader {
 public:
  explicit Reader(std::shared_ptr<View> view) : m_view(std::move(view)) {
    m_timer = Timer::scheduled(seconds(0.01), true, [this] { look(); });
  }
  ~Reader() { m_timer->invalidate(); }
  std::optional<double> level = -18;

 private:
  void look() {
    auto view = m_view.lock();
    if (!view) return;
    std::set<long> present;
    for (auto& v : view->subviews()) {
      const long tag = v->tag();
      if (tag < YVLiveCapViewController::kFirstCharacterTag || tag >= YVLiveCapViewController::kFirstCharacterTag + 4) continue;
      present.insert(tag);
      if (m_read.count(tag)) continue;
      m_read.insert(tag);
      auto label = std::dynamic_pointer_cast<Label>(v);
      if (label && level) SimulatedMicrophone::speakNow(label->text().value_or(""), *level);
    }
    // Labels removed: a new attempt reads afresh.
    for (auto it = m_read.begin(); it != m_read.end();) it = present.count(*it) ? std::next(it) : m_read.erase(it);
  }
  std::weak_ptr<View> m_view;
  std::set<long> m_read;
  std::shared_ptr<Timer> m_timer;
};

class LiveCapEndToEndTest : public yvtest::ServiceTest {
 protected:
  void SetUp() override {
    yvtest::ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    SimulatedMicrophone::reset();
    SimulatedMicrophone::setBackgroundNoise(-55);
    AudioSession::sharedInstance().resetForTesting();
    SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::FacePhotoScene::create({}));
    window = Window::create();
    window->makeKeyAndVisible();
    root = ViewController::create();
    window->setRootViewController(root);
    // A binding session, as the flow opens it before this screen.
    auto bind = YVBindModel::initWithUid(std::string(kUid));
    bool opened = false;
    bind->doRequest_withTag_withCompletionHandler(
        Json{{"type", "INIT_V3"}, {"uid", kUid}, {"body", {{"mobileNo", ""}, {"device", YVNetModel::getDeviceInfo()}}}}, 0,
        [&](std::int64_t, bool ok, const std::optional<std::string>&) { opened = ok; });
    ASSERT_TRUE(yvtest::waitFor([&] { return opened; }));
  }
  void TearDown() override {
    reader.reset();
    if (root && root->presentedViewController()) root->dismissViewControllerAnimated_completion(false);
    screen.reset();
    runInStep(0.5);
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    SimulatedMicrophone::reset();
    yvtest::ServiceTest::TearDown();
  }

  // Advances the manual clock in 10 ms steps no faster than real time, until the time is up or the
  // condition holds; whether it held.
  bool runInStep(double s, const std::function<bool()>& until = nullptr) {
    const auto start = Clock::now();
    for (int step = 1; step <= int(s * 100 + 0.5); ++step) {
      const auto due = start + std::chrono::milliseconds(10 * step);
      RunLoop::main().runUntil([&] { return Clock::now() >= due; }, seconds(1));
      RunLoop::main().runFor(seconds(0.01));
      if (until && until()) return true;
    }
    return until ? until() : true;
  }
  void presentScreen(bool isUpdate = false) {
    model = YVLiveModel::create();
    model->setUid(std::string(kUid));
    model->setIsUpdate(isUpdate);
    screen = MeasuredLiveScreen::create();
    screen->setLiveModel(model);
    screen->setVideoBacker([this](std::shared_ptr<YVLiveModel> m) {
      ++backs;
      backed = m;
    });
    root->presentViewController_animated_completion(screen, false);
    reader = std::make_unique<Reader>(screen->view());
  }
  bool micReady() { return screen->micButton() && !screen->micButton()->isHidden() && screen->micButton()->isEnabled(); }
  std::optional<std::string> notice() {
    auto label = screen->notiLable();
    if (!label || label->isHidden()) return std::nullopt;
    return label->text();
  }
  // The person holds the button for `holdSeconds`, then lets go.
  void holdMicrophone(double holdSeconds) {
    auto button = screen->micButton();
    const Rect b = button->bounds();
    Touch touch;
    touch.identifier = ++touchId;
    touch.locationInWindow = button->convertPoint_toView({b.midX(), b.midY()}, window);
    touch.previousLocationInWindow = touch.locationInWindow;
    window->sendTouchesBegan({touch});
    runInStep(holdSeconds);
    window->sendTouchesEnded({touch});
  }

  static constexpr const char* kUid = "live-e2e";
  std::shared_ptr<Window> window;
  std::shared_ptr<ViewController> root;
  std::shared_ptr<MeasuredLiveScreen> screen;
  std::shared_ptr<YVLiveModel> model;
  std::unique_ptr<Reader> reader;
  std::shared_ptr<YVLiveModel> backed;
  int backs = 0;
  int touchId = 0;
};

std::optional<Json> lastEnvelope(brivan::services::VerificationService& service, const std::string& command) {
  std::optional<Json> found;
  for (const auto& call : service.receivedCalls())
    if (call.command == command) found = Json::parse(call.rawBody, nullptr, false);
  return found;
}

double movieSeconds(const Data& bytes) {
  const auto file = platform::testing::scratchDirectory() / "uploaded.mp4";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  auto asset = Asset::assetWithFile(file);
  std::filesystem::remove(file);
  return asset->isReadable() ? asset->duration().seconds() : -1;
}

}  // namespace

TEST_F(LiveCapEndToEndTest, QuietThenLookingAwayThenReleasedEarlyThenAcceptedCompressedAndUploaded) {
  YVSDKModel::set_ios_video_compress(true);
  presentScreen();
  // The face is seen: the silent photo goes up and the microphone button appears.
  ASSERT_TRUE(runInStep(20, [&] { return micReady(); })) << "no face photo";
  EXPECT_TRUE(model->imgOK());
  EXPECT_TRUE(model->imgId());
  ASSERT_TRUE(model->imgSlient());
  EXPECT_EQ(model->imgSlient()->size().width, model->imgSlient()->size().height);
  EXPECT_EQ(notice(), std::optional<std::string>(" 请按住话筒大声念出屏幕中提示的汉字 "));

  // 1. Silent: too quiet.
  reader->level = std::nullopt;
  holdMicrophone(7.3);
  ASSERT_TRUE(runInStep(20, [&] { return notice().has_value(); }));
  EXPECT_EQ(notice(), std::optional<std::string>(" 您的声音太小了再来一次吧 "));

  // 2. Reading aloud while looking away: the face is not in the recording.
  reader->level = -18;
  SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::EmptyRoomScene::create());
  holdMicrophone(7.3);
  ASSERT_TRUE(runInStep(20, [&] { return notice().has_value(); }));
  EXPECT_EQ(notice(), std::optional<std::string>(" 请确保注视屏幕中央再念一次吧 "));

  // 3. Back before the camera, but letting go after two characters: the partial video goes.
  SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::FacePhotoScene::create({}));
  holdMicrophone(3.0);
  EXPECT_EQ(notice(), std::optional<std::string>(" 念完汉字才能松开,再来一次吧 "));
  runInStep(1.5);
  EXPECT_FALSE(std::filesystem::exists(screen->videoRecordPath()));

  // 4. Read to the end: judged, compressed, uploaded, handed back.
  EXPECT_FALSE(lastEnvelope(*service, "UPLOAD_VIDEO_V3"));
  holdMicrophone(7.3);
  ASSERT_TRUE(runInStep(20, [&] { return backs > 0; })) << notice().value_or("no notice");
  EXPECT_EQ(backs, 1);
  ASSERT_EQ(backed, model);
  ASSERT_TRUE(model->videoId());
  auto stored = service->upload(*model->videoId());
  ASSERT_TRUE(stored);
  EXPECT_EQ(Data(stored->data.begin(), stored->data.end()), screen->uploaded);
  EXPECT_LT(screen->uploaded.size(), screen->recordedFile.size());
  EXPECT_LE(screen->uploaded.size(), 1u << 20);
  EXPECT_NEAR(movieSeconds(screen->uploaded), 6.0, 0.3);
  // The service got the characters shown and the samples measured.
  auto envelope = lastEnvelope(*service, "UPLOAD_VIDEO_V3");
  ASSERT_TRUE(envelope && envelope->is_object());
  const Json& body = (*envelope)["body"];
  EXPECT_EQ(body["vcode"], screen->shownCharacters);
  EXPECT_EQ(platform::text::utf16Length(screen->shownCharacters), 4u);
  EXPECT_EQ(body["db2List"].get<std::vector<int>>(), screen->samples);
  EXPECT_EQ(screen->samples.size(), 120u);
  const double handover = std::chrono::duration<double>(screen->uploadStart - screen->lastTick).count();
  std::printf("[ figures  ] end of recording to upload start, compressed: %.3f s; uploaded %zu bytes (recorded %zu)\n",
              handover, screen->uploaded.size(), screen->recordedFile.size());
  // The screen has gone and left no temporary file.
  EXPECT_FALSE(root->presentedViewController());
  const auto paths = {screen->audioRecordPath(), screen->videoRecordPath(), screen->videoCompressionPath()};
  screen.reset();
  runInStep(1.0);
  for (const auto& path : paths) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(backs, 1);
}

TEST_F(LiveCapEndToEndTest, UncompressedUploadsAreTheRecordedBytesAndFailedUploadsCanBeRetried) {
  YVSDKModel::set_ios_video_compress(false);
  service->setFault("UPLOAD_IMG_V3", kUid, [] {
    auto f = brivan::services::Fault::messageCode("MSG-9999");
    f.times = 1;
    return f;
  }());
  service->setFault("UPLOAD_VIDEO_V3", kUid, [] {
    auto f = brivan::services::Fault::messageCode("MSG-0015");
    f.times = 1;
    return f;
  }());
  presentScreen();
  // The refused face photo shows its code's text; thirty frames later the photo is taken again.
  ASSERT_TRUE(runInStep(20, [&] { return notice() == std::optional<std::string>("其它错误"); }));
  ASSERT_TRUE(runInStep(20, [&] { return micReady(); })) << "no second face photo";
  // The refused video: its code's text, and the button works again.
  holdMicrophone(7.3);
  ASSERT_TRUE(runInStep(20, [&] { return notice() == std::optional<std::string>("调用人脸接口失败"); }));
  EXPECT_TRUE(micReady());
  EXPECT_EQ(backs, 0);
  holdMicrophone(7.3);
  ASSERT_TRUE(runInStep(20, [&] { return backs > 0; })) << notice().value_or("no notice");
  ASSERT_TRUE(backed && backed->videoId());
  EXPECT_FALSE(screen->uploaded.empty());
  EXPECT_EQ(screen->uploaded, screen->recordedFile);
  auto stored = service->upload(*backed->videoId());
  ASSERT_TRUE(stored);
  EXPECT_EQ(Data(stored->data.begin(), stored->data.end()), screen->recordedFile);
  const double handover = std::chrono::duration<double>(screen->uploadStart - screen->lastTick).count();
  std::printf("[ figures  ] end of recording to upload start, uncompressed: %.3f s; uploaded %zu bytes\n", handover,
              screen->uploaded.size());
}

TEST_F(LiveCapEndToEndTest, UpdatesUseTheUpdateCommandsAndCancelHandsBackNone) {
  presentScreen(/*isUpdate=*/true);
  // No bound member yet: the update of the face photo is refused, which shows that it went as an update.
  ASSERT_TRUE(runInStep(20, [&] { return lastEnvelope(*service, "UPDATE_IMG_V3").has_value(); }));
  EXPECT_FALSE(lastEnvelope(*service, "UPLOAD_IMG_V3"));
  model->upLoadVideo_withVcode_db1list_withdb2list_withCutTime_withTag_withModelDelgate(
      yvtest::tinyMP4(), "光看强军", std::nullopt, std::vector<int>(120, 48), 0, 2, std::weak_ptr<YVModelDelegate>());
  ASSERT_TRUE(runInStep(20, [&] { return lastEnvelope(*service, "UPDATE_VIDEO_V3").has_value(); }));
  EXPECT_FALSE(lastEnvelope(*service, "UPLOAD_VIDEO_V3"));
  // "取消" leaves with none, once.
  platform::testing::ScriptedUser user(window);
  ASSERT_TRUE(user.tapText("取消"));
  runInStep(1.0);
  EXPECT_EQ(backs, 1);
  EXPECT_EQ(backed, nullptr);
  EXPECT_FALSE(root->presentedViewController());
}

// A microphone that stops during a recording (unplugged) leaves the screen usable: that attempt ends
// with the prompt for a voice that is too quiet, leaves no sound file, and the button works again.
// (That the next movie has its sound again is the capture session's own check.)
TEST_F(LiveCapEndToEndTest, AMicrophoneThatStopsDuringARecordingLeavesTheScreenUsable) {
  YVSDKModel::set_ios_video_compress(false);
  presentScreen();
  ASSERT_TRUE(runInStep(20, [&] { return micReady(); })) << "no face photo";
  auto button = screen->micButton();
  const Rect b = button->bounds();
  Touch touch;
  touch.identifier = ++touchId;
  touch.locationInWindow = button->convertPoint_toView({b.midX(), b.midY()}, window);
  touch.previousLocationInWindow = touch.locationInWindow;
  window->sendTouchesBegan({touch});
  runInStep(1.2);  // the first character is up and being read
  SimulatedMicrophone::setPresent(false);
  runInStep(6.1);
  window->sendTouchesEnded({touch});
  ASSERT_TRUE(runInStep(20, [&] { return notice().has_value(); }));
  EXPECT_EQ(notice(), std::optional<std::string>(" 您的声音太小了再来一次吧 "));
  EXPECT_TRUE(micReady());
  EXPECT_FALSE(std::filesystem::exists(screen->audioRecordPath()));
  EXPECT_EQ(backs, 0);
  const auto paths = {screen->audioRecordPath(), screen->videoRecordPath(), screen->videoCompressionPath()};
  screen.reset();
  root->dismissViewControllerAnimated_completion(false);
  runInStep(1.0);
  for (const auto& path : paths) EXPECT_FALSE(std::filesystem::exists(path)) << path;
}
