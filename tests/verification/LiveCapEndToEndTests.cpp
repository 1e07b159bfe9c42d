// The liveness screen end to end on the simulated device against the reference verification
// service: a face photograph before the front camera, a simulated person who holds the microphone
// button and reads each character aloud as it appears (speech into the simulated microphone), the
// real recording, decision, export and uploads. Everything runs on the real clock, as the camera, the
// microphone and the movie file do; the person acts on the recording's own events (a character
// shown, the recording over) and every wait has a deadline far beyond what a loaded machine needs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "ServiceFixture.h"
#include "TestModels.h"
#include "platform/core/DispatchQueue.h"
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
#include "platform/foundation/Settings.h"
#include "verification/Models/YVBindModel.h"
#include "verification/Tools/NIMLog.h"
#include "verification/VC/YVLiveCapViewController.h"

using namespace platform;
using namespace brivan;
using platform::testing::SimulatedMedia;
using platform::testing::SimulatedMicrophone;
namespace scenes = platform::testing::scenes;
using Clock = std::chrono::steady_clock;

namespace {

// The screen with what the test measures: when the ticks ran, what went up and when.
class MeasuredLiveScreen : public YVLiveCapViewController {
 public:
  static std::shared_ptr<MeasuredLiveScreen> create() {
    auto vc = std::shared_ptr<MeasuredLiveScreen>(new MeasuredLiveScreen());
    vc->init();
    return vc;
  }
  std::int64_t timerRun(std::int64_t index) override {
    if (timerCount() == -20) ticks.clear();
    ticks.push_back(Clock::now());
    return YVLiveCapViewController::timerRun(index);
  }
  long isUpLoad() override {
    framesJudged = 0;
    return YVLiveCapViewController::isUpLoad();
  }
  long totalNumberOfFacesByFaceRecognitionWithImage(const Image::Ptr& image) override {
    ++framesJudged;
    return YVLiveCapViewController::totalNumberOfFacesByFaceRecognitionWithImage(image);
  }
  void uploadVideoData(const Data& data) override {
    uploadStart = Clock::now();
    uploaded = data;
    auto recorded = files::readFile(videoRecordPath());
    recordedFile = recorded.ok() ? recorded.value() : Data();
    shownCharacters = numStr();
    samples = recordDB();
    ++uploads;
    YVLiveCapViewController::uploadVideoData(data);
  }
  // Real times of the ticks of the latest recording, the first one at the press.
  std::vector<Clock::time_point> ticks;
  Clock::time_point uploadStart{};
  Data uploaded, recordedFile;
  std::string shownCharacters;
  std::vector<int> samples;
  int uploads = 0;
  int framesJudged = 0;  // by the face detector in the latest decision

 private:
  MeasuredLiveScreen() = default;
};

// The scripted person: reads every character label that appears, at a loudness (none: stays silent).
// The voice is synthesised off the main thread, as a person's speech costs the phone nothing.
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
      if (label && level)
        m_voice->async([said = label->text().value_or(""), at = *level] { SimulatedMicrophone::speakNow(said, at); });
    }
    // Labels removed: a new attempt reads afresh.
    for (auto it = m_read.begin(); it != m_read.end();) it = present.count(*it) ? std::next(it) : m_read.erase(it);
  }
  std::weak_ptr<View> m_view;
  std::set<long> m_read;
  std::shared_ptr<Timer> m_timer;
  std::shared_ptr<DispatchQueue> m_voice = DispatchQueue::createSerial("SimulatedPersonVoice");
};

// How the ticks of one recording kept their schedule (tick n at 0.05 n s after the first).
struct TickFigures {
  double earliest = 0, latest = 0, drift = 0;
  size_t count = 0;
};
TickFigures tickFigures(const std::vector<Clock::time_point>& ticks) {
  TickFigures f;
  f.count = ticks.size();
  for (size_t n = 0; n < ticks.size(); ++n) {
    const double off = std::chrono::duration<double>(ticks[n] - ticks.front()).count() - 0.05 * double(n);
    f.earliest = std::min(f.earliest, off), f.latest = std::max(f.latest, off);
  }
  if (!ticks.empty()) f.drift = std::chrono::duration<double>(ticks.back() - ticks.front()).count() - 0.05 * double(ticks.size() - 1);
  return f;
}

// Something that happens during a recording once the recording clock's count reaches a value.
struct Meanwhile {
  std::int64_t atCount = 0;
  std::function<void()> act;
};

class LiveCapEndToEndTest : public yvtest::ServiceTest {
 protected:
  void SetUp() override {
    RunLoop::main().setClockKind(RunLoop::ClockKind::Real);
    yvtest::ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    SimulatedMicrophone::reset();
    // A room's noise, which never holds one level: with perfectly steady noise every pause sample is
    // the window's lowest and is dropped, and a window's variance would be the voice's alone.
    SimulatedMicrophone::setBackgroundRoomTone(-57, -51);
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
    ASSERT_TRUE(yvtest::waitFor([&] { return opened; }, kDeadline));
  }
  void TearDown() override {
    reader.reset();
    if (root && root->presentedViewController()) root->dismissViewControllerAnimated_completion(false);
    screen.reset();
    pause(0.5);
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    SimulatedMicrophone::reset();
    yvtest::ServiceTest::TearDown();
    RunLoop::main().setClockKind(RunLoop::ClockKind::Manual);
  }

  // Far beyond what any step needs on a loaded machine; a deadline only stops a broken test.
  static constexpr double kDeadline = 90;
  static bool waitFor(const std::function<bool()>& condition) { return yvtest::waitFor(condition, kDeadline); }
  static void pause(double s) { RunLoop::main().runUntil([] { return false; }, seconds(s)); }

  // The person's voice for every character the screen may show, made while the face photo is taken.
  void prepareVoice() {
    m_preparing->async([pool = YVSDKModel::getPreSetAuthCodeHZSet(), ready = m_voiceReady] {
      for (size_t i = 0; i < text::utf16Length(pool); ++i) SimulatedMicrophone::prepareSpeech(text::substringUtf16(pool, i, 1));
      *ready = true;
    });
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
  // The person holds the button until `letGoAt` ticks of the recording clock have run (the count
  // reaches it), then lets go; by default once the recording is over. Whether the count got there.
  bool holdMicrophone(std::int64_t letGoAt = 120, const Meanwhile& meanwhile = {}) {
    // A voice still being synthesised when its character appears would come too late.
    EXPECT_TRUE(waitFor([&] { return m_voiceReady->load(); })) << "the person's voice was not ready";
    auto button = screen->micButton();
    const Rect b = button->bounds();
    Touch touch;
    touch.identifier = ++touchId;
    touch.locationInWindow = button->convertPoint_toView({b.midX(), b.midY()}, window);
    touch.previousLocationInWindow = touch.locationInWindow;
    window->sendTouchesBegan({touch});
    if (meanwhile.act && waitFor([&] { return screen->timerCount() >= meanwhile.atCount; })) meanwhile.act();
    const bool reached = waitFor([&] { return screen->timerCount() >= letGoAt; });
    window->sendTouchesEnded({touch});
    return reached;
  }
  // A whole attempt read to its end, and the decision's notice (none if nothing was shown).
  std::optional<std::string> recordAndAwaitNotice() {
    EXPECT_TRUE(holdMicrophone());
    EXPECT_TRUE(waitFor([&] { return notice().has_value() || backs > 0; }));
    return notice();
  }
  // What the screen saw in an attempt it turned away.
  std::string whyTurnedAway() {
    std::string why = notice().value_or("no notice") + "; window variances";
    for (float v : screen->varArr()) why += " " + std::to_string(v);
    why += "; samples";
    for (int v : screen->recordDB()) why += " " + std::to_string(v);
    return why;
  }
  void printTicks(const char* what) {
    const auto f = tickFigures(screen->ticks);
    std::printf("[ figures  ] %s: %zu ticks, off their schedule by %+.3f to %+.3f s, drift %+.3f s\n", what, f.count,
                f.earliest, f.latest, f.drift);
  }
  double handover() const {
    return screen->ticks.empty() ? -1 : std::chrono::duration<double>(screen->uploadStart - screen->ticks.back()).count();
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
  std::shared_ptr<DispatchQueue> m_preparing = DispatchQueue::createSerial("SpeechPreparation");
  std::shared_ptr<std::atomic<bool>> m_voiceReady = std::make_shared<std::atomic<bool>>(false);
};

std::optional<Json> lastEnvelope(brivan::services::VerificationService& service, const std::string& command) {
  std::optional<Json> found;
  for (const auto& call : service.receivedCalls())
    if (call.command == command) found = Json::parse(call.rawBody, nullptr, false);
  return found;
}

// Whether a log line for the service equal to (or, with `prefix`, starting with) the text was written.
bool logged(const std::string& line, bool prefix = false) {
  for (const auto& entry : NIMLog::Logs()) {
    const std::string msg = entry.value("msg", "");
    if (prefix ? msg.rfind(line, 0) == 0 : msg == line) return true;
  }
  return false;
}

std::shared_ptr<Asset> assetOf(const Data& bytes) {
  const auto file = platform::testing::scratchDirectory() / "uploaded.mp4";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  auto asset = Asset::assetWithFile(file);
  std::filesystem::remove(file);
  return asset;
}

double movieSeconds(const Data& bytes) {
  auto asset = assetOf(bytes);
  return asset->isReadable() ? asset->duration().seconds() : -1;
}

// The picture of a movie as a player shows it: its frames' size turned by the track's transform.
Size moviePicture(const Data& bytes) {
  auto asset = assetOf(bytes);
  auto videos = asset->tracksWithMediaType(kMediaTypeVideo);
  if (videos.empty()) return {};
  const Size n = videos[0]->naturalSize();
  const AffineTransform t = videos[0]->preferredTransform();
  return {std::abs(t.a * n.width + t.c * n.height), std::abs(t.b * n.width + t.d * n.height)};
}

}  // namespace

TEST_F(LiveCapEndToEndTest, QuietLookingAwayReleasedEarlyAndAFailedExportThenAcceptedCompressedAndUploaded) {
  YVSDKModel::set_ios_video_compress(true);
  prepareVoice();
  presentScreen();
  // The face is seen: the silent photo goes up and the microphone button appears.
  ASSERT_TRUE(waitFor([&] { return micReady(); })) << "no face photo";
  EXPECT_TRUE(model->imgOK());
  EXPECT_TRUE(model->imgId());
  ASSERT_TRUE(model->imgSlient());
  EXPECT_EQ(model->imgSlient()->size().width, model->imgSlient()->size().height);
  EXPECT_EQ(notice(), std::optional<std::string>(" 请按住话筒大声念出屏幕中提示的汉字 "));

  // 1. Silent: too quiet.
  reader->level = std::nullopt;
  EXPECT_EQ(recordAndAwaitNotice(), std::optional<std::string>(" 您的声音太小了再来一次吧 "));

  // 2. Reading aloud while looking away: the face is not in the recording.
  reader->level = -18;
  SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::EmptyRoomScene::create());
  EXPECT_EQ(recordAndAwaitNotice(), std::optional<std::string>(" 请确保注视屏幕中央再念一次吧 "));

  // 3. Back before the camera, but letting go once the second character is up: the partial video goes.
  SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::FacePhotoScene::create({}));
  ASSERT_TRUE(holdMicrophone(30));
  EXPECT_EQ(notice(), std::optional<std::string>(" 念完汉字才能松开,再来一次吧 "));
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(screen->videoRecordPath()); }));

  // 4. Read to the end, but the export cannot write its file (a folder is in the way): only a log
  // line; nothing goes up and the button still works.
  const std::filesystem::path blocked = screen->videoCompressionPath();
  std::filesystem::create_directories(blocked / "in-the-way");
  ASSERT_TRUE(holdMicrophone());
  ASSERT_TRUE(waitFor([&] { return logged("压缩失败") || notice().has_value(); }));
  ASSERT_TRUE(logged("压缩失败")) << whyTurnedAway();
  EXPECT_FALSE(logged("压缩成功", true));
  EXPECT_EQ(screen->uploads, 0);
  EXPECT_TRUE(micReady());
  std::filesystem::remove_all(blocked);

  // 5. Read to the end: judged, compressed, uploaded, handed back.
  EXPECT_FALSE(lastEnvelope(*service, "UPLOAD_VIDEO_V3"));
  ASSERT_TRUE(holdMicrophone());
  ASSERT_TRUE(waitFor([&] { return backs > 0 || notice().has_value(); }));
  ASSERT_EQ(backs, 1) << whyTurnedAway();
  EXPECT_EQ(backs, 1);
  ASSERT_EQ(backed, model);
  ASSERT_TRUE(model->videoId());
  auto stored = service->upload(*model->videoId());
  ASSERT_TRUE(stored);
  EXPECT_EQ(Data(stored->data.begin(), stored->data.end()), screen->uploaded);
  EXPECT_LT(screen->uploaded.size(), screen->recordedFile.size());
  EXPECT_LE(screen->uploaded.size(), 1u << 20);
  // Six seconds of recording clock; the movie starts with the first frame after the encoders are
  // open, so it may be a little shorter, never longer.
  const double recordedSeconds = movieSeconds(screen->uploaded);
  EXPECT_GT(recordedSeconds, 5.0);
  EXPECT_LT(recordedSeconds, 6.2);
  // The service got the characters shown and the samples measured.
  auto envelope = lastEnvelope(*service, "UPLOAD_VIDEO_V3");
  ASSERT_TRUE(envelope && envelope->is_object());
  const Json& body = (*envelope)["body"];
  EXPECT_EQ(body["vcode"], screen->shownCharacters);
  EXPECT_EQ(platform::text::utf16Length(screen->shownCharacters), 4u);
  EXPECT_EQ(body["db2List"].get<std::vector<int>>(), screen->samples);
  EXPECT_EQ(screen->samples.size(), 120u);
  // The width and height are those of the movie sent: recorded upright, compressed without turning.
  EXPECT_EQ(moviePicture(screen->uploaded), (Size{288, 352}));
  EXPECT_EQ(body["width"], 288);
  EXPECT_EQ(body["height"], 352);
  EXPECT_EQ(screen->ticks.size(), 140u);
  // Of the ten frames, those asked for after the end are the last one: it is judged once.
  EXPECT_GE(screen->framesJudged, 4);
  EXPECT_LE(screen->framesJudged, 5);
  printTicks("recording clock, real time");
  std::printf("[ figures  ] end of recording to upload start, compressed: %.3f s; uploaded %zu bytes (recorded %zu), %.2f s\n",
              handover(), screen->uploaded.size(), screen->recordedFile.size(), recordedSeconds);
  // The screen has gone and left no temporary file.
  EXPECT_FALSE(root->presentedViewController());
  const auto paths = {screen->audioRecordPath(), screen->videoRecordPath(), screen->videoCompressionPath()};
  screen.reset();
  pause(1.0);
  for (const auto& path : paths) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(backs, 1);
}

TEST_F(LiveCapEndToEndTest, UncompressedUploadsAreTheRecordedBytesAndAFailedRecordingCanBeRepeated) {
  YVSDKModel::set_ios_video_compress(false);
  service->setFault("UPLOAD_IMG_V3", kUid, [] {
    auto f = brivan::services::Fault::messageCode("MSG-9999");
    f.times = 1;
    return f;
  }());
  prepareVoice();
  presentScreen();
  // The refused face photo shows its code's text; thirty frames later the photo is taken again.
  ASSERT_TRUE(waitFor([&] { return notice() == std::optional<std::string>("其它错误"); }));
  ASSERT_TRUE(waitFor([&] { return micReady(); })) << "no second face photo";
  // The recording cannot be written (its folder is gone): no movie, so no face in it.
  const std::string recordPath = screen->videoRecordPath();
  screen->setVideoRecordPath((platform::testing::scratchDirectory() / "no-such-folder" / "yv_videoRecord.mp4").string());
  EXPECT_EQ(recordAndAwaitNotice(), std::optional<std::string>(" 请确保注视屏幕中央再念一次吧 "));
  EXPECT_TRUE(logged("视频录制结束，有错误:", true));
  EXPECT_EQ(screen->uploads, 0);
  EXPECT_TRUE(micReady());
  // Recorded again where it can be: the bytes uploaded are the file recorded.
  screen->setVideoRecordPath(recordPath);
  ASSERT_TRUE(holdMicrophone());
  ASSERT_TRUE(waitFor([&] { return backs > 0 || notice().has_value(); }));
  ASSERT_EQ(backs, 1) << whyTurnedAway();
  ASSERT_TRUE(backed && backed->videoId());
  EXPECT_FALSE(screen->uploaded.empty());
  EXPECT_EQ(screen->uploaded, screen->recordedFile);
  auto stored = service->upload(*backed->videoId());
  ASSERT_TRUE(stored);
  EXPECT_EQ(Data(stored->data.begin(), stored->data.end()), screen->recordedFile);
  // The body describes that movie, upright; the service refuses a body that does not.
  auto envelope = lastEnvelope(*service, "UPLOAD_VIDEO_V3");
  ASSERT_TRUE(envelope && envelope->is_object());
  EXPECT_EQ(moviePicture(screen->recordedFile), (Size{288, 352}));
  EXPECT_EQ((*envelope)["body"]["width"], 288);
  EXPECT_EQ((*envelope)["body"]["height"], 352);
  model->setVideoSize({352, 288});
  auto told = std::make_shared<yvtest::RecordingDelegate>();
  model->upLoadVideo_withVcode_db1list_withdb2list_withCutTime_withTag_withModelDelgate(
      screen->recordedFile, screen->shownCharacters, std::nullopt, screen->samples, 0, 2, told);
  ASSERT_TRUE(waitFor([&] { return !told->finished.empty(); }));
  EXPECT_FALSE(told->finished[0].success);
  EXPECT_EQ(told->finished[0].code, std::optional<std::string>("MSG-0002"));
  printTicks("recording clock, real time");
  std::printf("[ figures  ] end of recording to upload start, uncompressed: %.3f s; uploaded %zu bytes\n", handover(),
              screen->uploaded.size());
  EXPECT_EQ(backs, 1);
}

// A refused, failed or timed-out video upload leaves the screen as it was before the upload: the
// code's text, the button enabled, no overlay, nothing handed back. The uploads are sent straight,
// as the screen sends an accepted recording; the service's fault answers before it reads them.
TEST_F(LiveCapEndToEndTest, AFailedVideoUploadLeavesTheScreenUsable) {
  presentScreen();
  ASSERT_TRUE(waitFor([&] { return micReady(); })) << "no face photo";
  struct Case {
    const char* what;
    brivan::services::Fault fault;
    const char* notice;
  };
  auto stalled = brivan::services::Fault::stall(20000);
  const Case cases[] = {
      {"service code", brivan::services::Fault::messageCode("MSG-0015"), "调用人脸接口失败"},
      {"HTTP 500", brivan::services::Fault::of(brivan::services::FaultKind::Http500), "网络错误,查看网络连接是否正常"},
      {"no answer within the request time-out", stalled, "网络错误,查看网络连接是否正常"},
  };
  Settings::shared().set(settings::kVerificationTimeoutInterval, "3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fault = c.fault;
    fault.times = 1;
    service->setFault("UPLOAD_VIDEO_V3", kUid, fault);
    screen->uploadVideoData(yvtest::tinyMP4());
    EXPECT_FALSE(screen->micButton()->isEnabled());  // busy while it is in flight
    ASSERT_TRUE(waitFor([&] { return !model->isLoading(); }));
    EXPECT_EQ(notice(), std::optional<std::string>(c.notice));
    EXPECT_TRUE(micReady());
    for (const auto& v : screen->view()->subviews()) EXPECT_NE(v->tag(), YVLiveCapViewController::kUploadHUDTag);
    EXPECT_EQ(backs, 0);
  }
  Settings::shared().reset(settings::kVerificationTimeoutInterval);
  // The user gives up: handed back once, with none, and nothing left behind.
  const auto paths = {screen->audioRecordPath(), screen->videoRecordPath(), screen->videoCompressionPath()};
  platform::testing::ScriptedUser user(window);
  ASSERT_TRUE(user.tapText("取消"));
  ASSERT_TRUE(waitFor([&] { return backs > 0; }));
  pause(0.5);
  EXPECT_EQ(backs, 1);
  EXPECT_EQ(backed, nullptr);
  for (const auto& path : paths) EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST_F(LiveCapEndToEndTest, UpdatesUseTheUpdateCommandsAndCancelHandsBackNone) {
  presentScreen(/*isUpdate=*/true);
  // No bound member yet: the update of the face photo is refused, which shows that it went as an update.
  ASSERT_TRUE(waitFor([&] { return lastEnvelope(*service, "UPDATE_IMG_V3").has_value(); }));
  EXPECT_FALSE(lastEnvelope(*service, "UPLOAD_IMG_V3"));
  model->upLoadVideo_withVcode_db1list_withdb2list_withCutTime_withTag_withModelDelgate(
      yvtest::tinyMP4(), "光看强军", std::nullopt, std::vector<int>(120, 48), 0, 2, std::weak_ptr<YVModelDelegate>());
  ASSERT_TRUE(waitFor([&] { return lastEnvelope(*service, "UPDATE_VIDEO_V3").has_value(); }));
  EXPECT_FALSE(lastEnvelope(*service, "UPLOAD_VIDEO_V3"));
  // "取消" leaves with none, once.
  platform::testing::ScriptedUser user(window);
  ASSERT_TRUE(user.tapText("取消"));
  ASSERT_TRUE(waitFor([&] { return backs > 0; }));
  pause(0.5);
  EXPECT_EQ(backs, 1);
  EXPECT_EQ(backed, nullptr);
  EXPECT_FALSE(root->presentedViewController());
}

// A microphone that stops during a recording (unplugged) leaves the screen usable: that attempt ends
// with the prompt for a voice that is too quiet, leaves no sound file, and the button works again.
// (That the next movie has its sound again is the capture session's own check.)
TEST_F(LiveCapEndToEndTest, AMicrophoneThatStopsDuringARecordingLeavesTheScreenUsable) {
  YVSDKModel::set_ios_video_compress(false);
  prepareVoice();
  presentScreen();
  ASSERT_TRUE(waitFor([&] { return micReady(); })) << "no face photo";
  // Unplugged a quarter of a second into the first character, while it is being read.
  ASSERT_TRUE(holdMicrophone(120, {.atCount = 5, .act = [] { SimulatedMicrophone::setPresent(false); }}));
  ASSERT_TRUE(waitFor([&] { return notice().has_value(); }));
  EXPECT_EQ(notice(), std::optional<std::string>(" 您的声音太小了再来一次吧 "));
  EXPECT_TRUE(micReady());
  EXPECT_FALSE(std::filesystem::exists(screen->audioRecordPath()));
  EXPECT_EQ(backs, 0);
  const auto paths = {screen->audioRecordPath(), screen->videoRecordPath(), screen->videoCompressionPath()};
  screen.reset();
  root->dismissViewControllerAnimated_completion(false);
  pause(1.0);
  for (const auto& path : paths) EXPECT_FALSE(std::filesystem::exists(path)) << path;
}
