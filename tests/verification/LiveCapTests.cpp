// The liveness screen's own rules on the manual clock: loudness samples, window variances, the
// decision, the character draw, the square photo, the face count, the recording clock with early
// release, the export outcomes and the hand-held card branch. The recording against the real media
// pipeline and the reference service is in LiveCapEndToEndTests.cpp.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/core/RunLoop.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/media/AudioSession.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "verification/Models/YVSDKModel.h"
#include "verification/Tools/NIMLog.h"
#include "verification/Tools/SYSI.h"
#include "verification/VC/YVLiveCapViewController.h"

using namespace platform;
using namespace brivan;

namespace {

// A screen whose loudness, face counts and decision come from the test.
class ScriptedLiveScreen : public YVLiveCapViewController {
 public:
  // The object is owned by a shared_ptr before init() runs, so init() works on a complete object
  // with the overrides below already in force. The private constructor leaves this as the way for
  // tests to make one.
  static std::shared_ptr<ScriptedLiveScreen> create() {
    auto vc = std::shared_ptr<ScriptedLiveScreen>(new ScriptedLiveScreen());
    vc->init();
    return vc;
  }
  // The script gets a zero-based index although the counter is raised first: the first call passes
  // 0. Without a script each sample is 0, which the variance rule drops as silent.
  int takeLoudnessSample() override {
    ++samplesTaken;
    return loudness ? loudness(samplesTaken - 1) : 0;
  }
  // An empty list hands the image to the real face count; otherwise the list is cycled by call
  // number. A test that needs the list to start at its first entry must set framesJudged back to
  // 0, as the decision test does.
  long totalNumberOfFacesByFaceRecognitionWithImage(const Image::Ptr& image) override {
    ++framesJudged;
    if (faces.empty()) return YVLiveCapViewController::totalNumberOfFacesByFaceRecognitionWithImage(image);
    return faces[static_cast<size_t>(framesJudged - 1) % faces.size()];
  }
  // Zero means "not scripted" and runs the real rule, so a result of 0 can't be forced through
  // this field. The call is counted either way.
  long isUpLoad() override {
    ++decisions;
    return decision ? decision : YVLiveCapViewController::isUpLoad();
  }
  // Only counted, so an accepted recording stops here and starts no export.
  void compressVideo() override { ++compressions; }
  void captureImageSilent() override { ++photos; }
  void uploadVideoData(const Data& data) override { uploads.push_back(data); }
  // Answers at once, inside the call. A null card plays the user leaving the card screen without a
  // photo.
  void presentFaceCardCapture(FaceCardBacker backer) override {
    ++cardScreens;
    backer(card);
  }
  std::function<int(int)> loudness;
  std::vector<long> faces;
  long decision = 0;
  int samplesTaken = 0, framesJudged = 0, decisions = 0, compressions = 0, photos = 0, cardScreens = 0;
  std::vector<Data> uploads;
  std::shared_ptr<YVFaceCardModel> card;

 private:
  ScriptedLiveScreen() = default;
};

// Whether a log line equal to (or, with `prefix`, starting with) the text was written.
bool logged(const std::string& line, bool prefix = false) {
  // Searches everything logged since the last reset, which SetUp does once per test, so a line
  // written by an earlier case of the same test also matches.
  for (const auto& entry : NIMLog::Logs()) {
    const std::string msg = entry.value("msg", "");
    if (prefix ? msg.rfind(line, 0) == 0 : msg == line) return true;
  }
  return false;
}

std::vector<std::string> characterLabels(const std::shared_ptr<View>& view) {
  std::vector<std::string> out;
  // The outer loop goes by tag, so the result is in tag order whatever the order of the subviews.
  // A label without text still counts, as an empty string, which keeps size() equal to the number
  // of labels shown.
  for (long tag = YVLiveCapViewController::kFirstCharacterTag; tag < YVLiveCapViewController::kFirstCharacterTag + 4; ++tag)
    for (auto& v : view->subviews())
      if (v->tag() == tag)
        if (auto label = std::dynamic_pointer_cast<Label>(v)) out.push_back(label->text().value_or(""));
  return out;
}

// Holds a loaded screen that is never presented, so its recording rules can be driven by direct
// calls and by the manual clock.
class LiveCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process-wide state is cleared before the window and screen exist, since these singletons
    // outlive a test and would carry values over from the one before.
    Application::shared().resetForTesting();
    platform::testing::SimulatedMedia::reset();
    platform::testing::SimulatedMicrophone::reset();
    AudioSession::sharedInstance().resetForTesting();
    YVSDKModel::resetProcessValuesForTesting();
    NIMLog::resetForTesting();
    window = Window::create();
    window->makeKeyAndVisible();
    root = ViewController::create();
    window->setRootViewController(root);
    screen = ScriptedLiveScreen::create();
    model = YVLiveModel::create();
    model->setUid(std::string("live-1"));
    screen->setLiveModel(model);
    screen->setVideoBacker([this](std::shared_ptr<YVLiveModel> m) { backed.push_back(m); });
    screen->view();  // loaded, camera not started
  }
  void TearDown() override {
    // The screen is let go first, then half a second of clock time lets work still queued or timed
    // run out before the application is reset for the next test.
    screen.reset();
    RunLoop::main().runFor(seconds(0.5));
    Application::shared().resetForTesting();
  }
  // Moves the manual clock, not real time. run(0) doesn't advance it but gives work queued on the
  // main loop its turn.
  void run(double s) { RunLoop::main().runFor(seconds(s)); }
  // No label, a hidden label and a label without text all read as nullopt, so "no prompt" needs a
  // single check.
  std::optional<std::string> notice() {
    auto label = screen->notiLable();
    if (!label || label->isHidden()) return std::nullopt;
    return label->text();
  }
  std::shared_ptr<Window> window;
  std::shared_ptr<ViewController> root;
  std::shared_ptr<ScriptedLiveScreen> screen;
  std::shared_ptr<YVLiveModel> model;
  std::vector<std::shared_ptr<YVLiveModel>> backed;
};

}  // namespace

TEST_F(LiveCapTest, LoudnessSamplesAreTheMeterScaledTowardZero) {
  // The expected values fit (power + 120) × 0.75 with the fraction cut toward zero: -20.5 gives
  // 74.625, hence 74, and -119 gives 0.75, hence 0. Nothing is clamped: -160 gives -30 and 40
  // gives 120.
  const std::pair<float, int> cases[] = {{-160, -30}, {-120, 0}, {-119, 0}, {-20.5f, 74}, {-55, 48}, {0, 90}, {40, 120}};
  for (auto [power, sample] : cases) EXPECT_EQ(YVLiveCapViewController::loudnessSampleForPower(power), sample) << power;
}

TEST_F(LiveCapTest, WindowVarianceDropsTheExtremesAndTheSilent) {
  struct Case {
    const char* name;
    std::vector<int> samples;
    float variance;
  };
  const Case cases[] = {
      {"all equal: nothing left, quiet", std::vector<int>(30, 48), 0},
      {"empty window", {}, 0},
      {"max, min and samples below 1 removed", {0, -5, 10, 20, 30, 90, 30, 20, 10}, 0},
      {"two levels between the extremes", {48, 50, 60, 50, 60, 80}, 25},
      {"speech then pause", {48, 70, 72, 74, 52, 50, 48, 90}, 0},
  };
  // The third and fifth cases computed by hand: {10, 20, 30, 30, 20, 10} mean 20, variance 200/3;
  // {70, 72, 74, 52, 50} mean 63.6, variance 107.84.
  const float expected[] = {0, 0, 200.0f / 3, 25, 107.84f};
  // Every copy of the largest and smallest sample goes, not one of each: thirty times 48 leaves
  // nothing, and both 48s leave the fifth case. The variance divides by the number of samples
  // left: in the fourth, {50, 60, 50, 60} has mean 55 and variance 100 / 4 = 25.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // varianceMath() appends its result, so the list is emptied first to leave exactly one value
    // for this window.
    screen->setVarArr({});
    screen->setTmpDB(cases[i].samples);
    screen->varianceMath();
    ASSERT_EQ(screen->varArr().size(), 1u);
    EXPECT_NEAR(screen->varArr()[0], expected[i], 1e-3);
    // The samples are used up by the calculation; otherwise the next window would start with this
    // one's.
    EXPECT_TRUE(screen->tmpDB().empty());
  }
  EXPECT_TRUE(logged("方差值:107.8", true));
}

TEST_F(LiveCapTest, DecisionNeedsTwoLoudWindowsAndAFaceInSixOfTenFrames) {
  struct Case {
    const char* name;
    std::vector<float> variances;
    std::vector<long> faces;  // per frame, repeated
    long result;
    int framesJudged;
  };
  // Six and five sit on either side of the face limit. The loudness limit is strict: 12 and 11
  // count as loud, 10 does not.
  const std::vector<long> six = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0}, five = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"12, 3, 11, 9: two loud windows", {12, 3, 11, 9}, six, YVLiveCapViewController::kAccepted, 10},
      {"50, 2, 2, 2: one loud window, no face check", {50, 2, 2, 2}, six, YVLiveCapViewController::kTooQuiet, 0},
      {"exactly 10 is not loud", {10, 10, 10, 10}, six, YVLiveCapViewController::kTooQuiet, 0},
      {"no windows", {}, six, YVLiveCapViewController::kTooQuiet, 0},
      {"five frames with a face", {12, 3, 11, 9}, five, YVLiveCapViewController::kFaceNotSeen, 10},
      {"two faces count as seen", {20, 20, 20, 20}, {2}, YVLiveCapViewController::kAccepted, 10},
      {"no file: no frame, no face", {20, 20, 20, 20}, {}, YVLiveCapViewController::kFaceNotSeen, 10},
  };
  // Matters for the last case only, where the empty face list lets the real count run on frames
  // from this path.
  screen->setVideoRecordPath("/nonexistent/yv_videoRecord.mp4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen->setVarArr(c.variances);
    screen->faces = c.faces;
    screen->framesJudged = 0;
    // The qualified call skips the scripted override and runs the real rule. Its own call to the
    // face count is still virtual, so the scripted faces are used.
    EXPECT_EQ(screen->YVLiveCapViewController::isUpLoad(), c.result);
    // Zero for the quiet cases shows that loudness is decided first and no frame is judged when it
    // fails.
    EXPECT_EQ(screen->framesJudged, c.framesJudged);
    EXPECT_TRUE(logged("isUpLoad:" + std::to_string(c.result)));
  }
}

TEST_F(LiveCapTest, CharactersAreDrawnUniformlyFromThePool) {
  const std::string pool = YVSDKModel::kDefaultAuthCodeHZSet;
  std::map<std::string, int> counts;
  // The draw is r modulo the number of characters, so 1600 consecutive values visit each of the 16
  // positions 100 times.
  for (std::uint32_t r = 0; r < 16 * 100; ++r) ++counts[YVLiveCapViewController::drawCharacter(pool, r)];
  EXPECT_EQ(counts.size(), 15u);
  EXPECT_EQ(counts["望"], 200);  // twice in the pool
  EXPECT_EQ(counts["光"], 100);
  EXPECT_EQ(YVLiveCapViewController::drawCharacter(pool, 0xFFFFFFFFu), "愿");  // 4294967295 mod 16 = 15
  EXPECT_EQ(YVLiveCapViewController::drawCharacter("光", 12345), "光");
}

TEST_F(LiveCapTest, ThePoolIsDrawnByCharacterAndWithoutADrawableOneIsTheBuiltInPool) {
  using Pool = std::vector<std::string>;
  const Pool builtIn = {"光", "看", "强", "军", "望", "科", "专", "大", "多", "跑", "开", "贷", "少", "望", "换", "愿"};
  struct Case {
    const char* name;
    std::string pool;
    Pool characters;
  };
  // Positions are counted after filtering and by whole character, not by byte: the pool with marks
  // and a space has three positions, so r = 3 comes back to "a". The built-in pool steps in only
  // when nothing drawable is left.
  const Case cases[] = {
      {"empty", "", builtIn},
      {"only spaces and line breaks", " \t\n\u3000", builtIn},
      {"controls, format characters and lone combining marks", "\x01\u200B\u0301\u20DD\uFEFF", builtIn},
      {"bytes that are not UTF-8", "\xFF\xC0\x80\xED\xA0\x80", builtIn},
      {"private use and unassigned", "\uE000\U0010FFFD\uFFFF", builtIn},
      {"outside the basic plane, one character each", "𠀀𠀁𪚥", {"𠀀", "𠀁", "𪚥"}},
      {"marks and spaces between characters are left out", "a\u0301 光\u200D看", {"a", "光", "看"}},
      {"a repeated character keeps its weight", "一二一", {"一", "二", "一"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One draw per position, and one more that wraps around: the count is the characters'.
    const auto n = static_cast<std::uint32_t>(c.characters.size());
    for (std::uint32_t r = 0; r <= n; ++r)
      EXPECT_EQ(YVLiveCapViewController::drawCharacter(c.pool, r), c.characters[r % n]) << r;
  }
}

TEST_F(LiveCapTest, TheFacePhotoIsTheMiddleSquareKeepingItsOrientation) {
  auto bitmapOf = [](int w, int h) {
    auto context = BitmapContext::create(w, h, std::size_t(w) * 4, PixelFormat::bgrx());
    return context->makeImage()->bitmap();
  };
  // A camera photo: 352 × 288 pixels shown turned (right), so displayed 288 × 352.
  auto photo = Image::create(bitmapOf(352, 288), 1, ImageOrientation::Right);
  // The crop works on the stored pixels and leaves the turn to the orientation, so the result must
  // still carry Right to be displayed upright.
  auto square = YVLiveCapViewController::getMiddleSquareFromImage(photo);
  ASSERT_TRUE(square);
  EXPECT_EQ(square->bitmap()->width(), 288);
  EXPECT_EQ(square->bitmap()->height(), 288);
  EXPECT_EQ(square->orientation(), ImageOrientation::Right);
  // Wider than high and upright: the rectangle reaches past the pixels and is cut to them.
  auto wide = YVLiveCapViewController::getMiddleSquareFromImage(Image::create(bitmapOf(400, 300)));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->bitmap()->width(), 300);
  // 250 fits a square of side 300 displaced by 50 rows, half of 400 - 300, so that 50 of its rows
  // fall outside the image.
  EXPECT_EQ(wide->bitmap()->height(), 250);
  EXPECT_FALSE(YVLiveCapViewController::getMiddleSquareFromImage(nullptr));
}

TEST_F(LiveCapTest, ThirtyWellPlacedFramesTakeThePhoto) {
  auto face = [](double x) { return std::vector<FaceFeature>{{Rect::make(x, 60, 120, 120)}}; };
  auto frame = [&](const std::optional<std::vector<FaceFeature>>& faces) {
    screen->faceDetecting_fromImage_didOutputSampleBuffer(faces, nullptr, nullptr);
  };
  struct Step {
    const char* name;
    std::optional<std::vector<FaceFeature>> faces;
    std::int64_t after;
  };
  // The steps build on each other. The counter starts at -30, a single face with x from 50 to 120
  // inclusive adds one, and one outside that range leaves it alone. Only no face or several faces
  // put it back to -30.
  const Step steps[] = {
      {"x = 50 counts", face(50), -29},
      {"x = 120 counts", face(120), -28},
      {"x = 49.9 neither counts nor resets", face(49.9), -28},
      {"x = 120.1 neither counts nor resets", face(120.1), -28},
      {"two faces reset", std::vector<FaceFeature>{face(60)[0], face(80)[0]}, -30},
      {"counts again", face(60), -29},
      {"no face resets", std::nullopt, -30},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    frame(s.faces);
    // The queued work gets its turn before the counter is read.
    run(0);
    EXPECT_EQ(screen->faceDetectTime(), s.after);
  }
  // The last step left the counter at -30, so exactly thirty good frames bring it to 0, where the
  // photo is taken once.
  for (int i = 0; i < 30; ++i) frame(face(80));
  run(0);
  EXPECT_EQ(screen->photos, 1);
  EXPECT_EQ(screen->faceDetectTime(), 0);
  // Once the photo is accepted frames change nothing.
  model->setImgOK(true);
  // Before acceptance this frame would have put the counter back to -30.
  frame(std::nullopt);
  run(0);
  EXPECT_EQ(screen->faceDetectTime(), 0);
}

TEST_F(LiveCapTest, TheRecordingClockShowsFourCharactersAndTakes120Samples) {
  // A pool of one character makes every random draw known, so the labels and numStr can be
  // compared exactly.
  YVSDKModel::setPreSetAuthCodeHZSet(std::string("光"));
  // Loud speech at the start of each window, quiet after it.
  screen->loudness = [](int i) { return (i % 30) < 10 ? 70 + i % 7 : 48 + i % 3; };
  screen->decision = YVLiveCapViewController::kAccepted;
  screen->recordBtnTouchDown();
  // Tick n comes 0.05 n s after the press; times are checked half a tick after a tick.
  // The video starts 0.95 s after the press, with the first character, then one every 1.5 s.
  const std::pair<double, size_t> timeline[] = {{0.925, 0}, {0.975, 1}, {2.425, 1}, {2.475, 2},
                                                {3.975, 3}, {5.475, 4}, {6.925, 4}};
  double elapsed = 0;
  for (auto [at, shown] : timeline) {
    // The timeline holds times since the press while run() takes a duration, so only the
    // difference is run.
    run(at - elapsed);
    elapsed = at;
    EXPECT_EQ(characterLabels(screen->view()).size(), shown) << at;
  }
  // At 6.925 s all four characters are up but the last tick is still to come, and the decision
  // belongs to that tick.
  EXPECT_EQ(screen->decisions, 0);
  EXPECT_EQ(characterLabels(screen->view())[0], "光");
  run(6.975 - elapsed);  // the last tick, 6.95 s after the press
  EXPECT_EQ(screen->decisions, 1);
  EXPECT_EQ(screen->compressions, 1);
  // The count climbs from -20 to 120 in 140 steps. With the first at the press itself, the last
  // falls at 139 × 0.05 = 6.95 s.
  EXPECT_EQ(screen->timerCount(), 120);
  EXPECT_EQ(screen->numStr(), "光光光光");
  EXPECT_EQ(screen->recordDB().size(), 120u);
  EXPECT_EQ(screen->samplesTaken, 120);
  // 120 samples in windows of 30 give four variances, one per character.
  ASSERT_EQ(screen->varArr().size(), 4u);
  for (float v : screen->varArr()) EXPECT_GT(v, 10.0f);
  EXPECT_TRUE(logged("随机字3:光"));
  // The timer is paused: nothing more happens, and a release now is ignored.
  run(2);
  EXPECT_EQ(screen->timerCount(), 120);
  screen->recordBtnTouchUp();
  EXPECT_EQ(screen->timerCount(), 120);
  EXPECT_EQ(characterLabels(screen->view()).size(), 4u);
}

TEST_F(LiveCapTest, OutcomesOfARecordingLeaveTheScreenReadyWithTheirPrompt) {
  struct Case {
    const char* name;
    long decision;
    double releaseAfter;  // 0: held to the end
    const char* notice;
    int decisions;
  };
  const Case cases[] = {
      {"too quiet", YVLiveCapViewController::kTooQuiet, 0, " 您的声音太小了再来一次吧 ", 1},
      {"face not seen", YVLiveCapViewController::kFaceNotSeen, 0, " 请确保注视屏幕中央再念一次吧 ", 1},
      {"released after two characters", 0, 2.6, " 念完汉字才能松开,再来一次吧 ", 0},
  };
  // The same screen serves all the cases, so each one also shows that the attempt before it left
  // the screen able to record again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen->decisions = 0;
    screen->decision = c.decision;
    screen->recordBtnTouchDown();
    // Pressing must take away the prompt left by the previous case.
    EXPECT_FALSE(notice());
    if (c.releaseAfter > 0) {
      // 2.6 s falls after the second character at 2.45 s and before the third at 3.95 s.
      run(c.releaseAfter);
      screen->recordBtnTouchUp();
      // -20 is the resting value, restored at once by the release, so the next press gets its full
      // lead-in.
      EXPECT_EQ(screen->timerCount(), -20);
      run(1);
    } else {
      run(6.975);
    }
    EXPECT_EQ(screen->decisions, c.decisions);
    EXPECT_EQ(notice(), std::optional<std::string>(c.notice));
    EXPECT_TRUE(characterLabels(screen->view()).empty());
    EXPECT_EQ(screen->compressions, 0);
  }
  // A release with the count at 119 (the last tick not yet run) still abandons the attempt.
  screen->recordBtnTouchDown();
  run(6.925);
  EXPECT_EQ(screen->timerCount(), 119);
  screen->recordBtnTouchUp();
  EXPECT_EQ(screen->timerCount(), -20);
  EXPECT_EQ(notice(), std::optional<std::string>(" 念完汉字才能松开,再来一次吧 "));
  // Runs past the moment the last tick was due, to show that the abandoned attempt is not decided
  // later.
  run(1);
  EXPECT_EQ(screen->decisions, 0);
}

TEST_F(LiveCapTest, ExportOutcomesOtherThanCompletedOnlyLog) {
  const std::pair<AssetExportSessionStatus, const char*> cases[] = {
      {AssetExportSessionStatus::Failed, "压缩失败"},
      {AssetExportSessionStatus::Unknown, "压缩状态未知"},
      {AssetExportSessionStatus::Cancelled, "压缩返回了其它状态"},
      {AssetExportSessionStatus::Exporting, "压缩返回了其它状态"},
  };
  for (auto [status, line] : cases) {
    screen->exportDidFinishWithStatus(status);
    EXPECT_TRUE(logged(line)) << line;
  }
  // None of these outcomes may send data or leave the model marked as loading.
  EXPECT_TRUE(screen->uploads.empty());
  EXPECT_FALSE(model->isLoading());
}

TEST_F(LiveCapTest, TheHandHeldCardReplacesTheFacePhotoOnListedDevices) {
  // The current device comes second in the list, so a match on the first name or on the whole
  // string would not be enough.
  YVSDKModel::setFacecard_device_type(std::string("Linux PC,") + SYSI::deviceModelDec());
  for (bool tookPhoto : {true, false}) {
    SCOPED_TRACE(tookPhoto ? "card photo taken" : "card screen left");
    // A new screen is needed: the fixture's has already loaded its view, before the device list
    // was set.
    auto live = ScriptedLiveScreen::create();
    auto liveModel = YVLiveModel::create();
    live->setLiveModel(liveModel);
    int backs = 0;
    // Starts non-null so that a null afterwards proves the callback passed null, rather than that
    // it never ran.
    std::shared_ptr<YVLiveModel> got = liveModel;
    live->setVideoBacker([&](std::shared_ptr<YVLiveModel> m) { ++backs, got = m; });
    if (tookPhoto) live->card = YVFaceCardModel::create();
    root->presentViewController_animated_completion(live, false);
    run(0.5);
    EXPECT_EQ(live->cardScreens, 1);
    if (tookPhoto) {
      EXPECT_TRUE(liveModel->imgOK());
      EXPECT_EQ(liveModel->fcModel(), live->card);
      ASSERT_TRUE(live->micButton());
      EXPECT_FALSE(live->micButton()->isHidden());
      EXPECT_EQ(live->notiLable()->text(), std::optional<std::string>(" 请按住话筒大声念出屏幕中提示的汉字 "));
      EXPECT_TRUE(live->captureSession());
      // With the card accepted the screen stays open for the recording, and going back from there
      // reports null just once.
      live->backBtnClick();
      run(0.5);
      EXPECT_EQ(backs, 1);
      EXPECT_EQ(got, nullptr);
    } else {
      // Leaving the card screen closes this one too: the callback has run without a press on back.
      EXPECT_EQ(backs, 1);
      EXPECT_EQ(got, nullptr);
      EXPECT_FALSE(liveModel->imgOK());
    }
    // Both ways out must also dismiss the screen, or the next case could not present its own from
    // the same root.
    EXPECT_FALSE(root->presentedViewController());
  }
}
