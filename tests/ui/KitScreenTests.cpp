// The kit's screen bases and small views: the card-opening base controller and HUD helpers, the
// loading indicator, the verification screen base, the image browser and the rolling label.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "UiTestSupport.h"
#include "card_opening/ViewControllers/BVKHUD.h"
#include "card_opening/ViewControllers/BVKViewController.h"
#include "card_opening/Views/BVKLoadingView.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/graphics/Image.h"
#include "platform/storage/Bundle.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/InterfaceFile.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationItem.h"
#include "verification/Models/YVNetModel.h"
#include "verification/Tools/NIMImageBrowser.h"
#include "verification/Tools/YVBaseViewController.h"
#include "verification/VC/YVRollingLabel.h"

using namespace platform;
using namespace brivan;
using User = platform::testing::ScriptedUser;

namespace {

// Puts a card-opening controller into the test window and also registers that window as the
// application delegate's, which is where toasts without a given view appear.
class UiKitScreenTest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    root = BVKViewController::bvkVC();
    window->setRootViewController(root);
    Application::shared().setDelegateWindow(window);
  }
  std::shared_ptr<BVKViewController> root;
};

// Looks at direct subviews only and keeps their order, so with several overlays index 0 is the one
// lowest in the stack.
std::vector<std::shared_ptr<ProgressHUD>> hudsIn(const std::shared_ptr<View>& v) {
  std::vector<std::shared_ptr<ProgressHUD>> out;
  for (auto& s : v->subviews())
    if (auto h = std::dynamic_pointer_cast<ProgressHUD>(s)) out.push_back(h);
  return out;
}

// --- Card-opening base controller and HUD helpers.

TEST_F(UiKitScreenTest, BaseControllerGivesAnEmptyBackTitleAndTheStandardAlert) {
  auto back = root->navigationItem()->backBarButtonItem();
  ASSERT_TRUE(back);
  // The title is an empty string, not a missing one.
  EXPECT_EQ(back->title(), std::optional<std::string>(""));
  // Without a title the alert falls back to "提示"; the second call below shows that a given title
  // replaces it.
  root->showAlert_message(std::nullopt, "打开微信失败。");
  run(0.3);
  User user;
  auto alert = user.visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), std::optional<std::string>("提示"));
  EXPECT_EQ(alert->message(), std::optional<std::string>("打开微信失败。"));
  ASSERT_EQ(alert->actions().size(), 1u);
  EXPECT_EQ(alert->actions()[0]->style(), AlertActionStyle::Cancel);
  EXPECT_TRUE(user.pressAlertButton("确定"));
  run(0.3);
  EXPECT_FALSE(user.visibleAlert());
  root->showAlert_message(std::string("标题"), std::nullopt);
  EXPECT_EQ(user.visibleAlert()->alertTitle(), std::optional<std::string>("标题"));
}

// The duration is 2 seconds plus 0.04 for each UTF-8 byte. "确定" is two characters of three bytes,
// so 2 + 6 * 0.04 = 2.24, while the three bytes of "abc" give 2.12.
TEST_F(UiKitScreenTest, ToastDurationGrowsWithTheTextsUTF8Bytes) {
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {{"", 2.0}, {"确定", 2.24}, {"请填写身份证号码有误了", 3.32}, {"abc", 2.12}};
  for (const auto& c : cases) EXPECT_NEAR(BVKHUD::toastDuration(c.text), c.seconds, 1e-9) << c.text;
}

TEST_F(UiKitScreenTest, ToastOnTheDelegatesWindowIsGoneAfterItsTime) {
  const std::string text = "请准备好身份证原件吧";  // ten characters, 3.2 s
  ASSERT_EQ(text.size(), 30u);
  // A null view selects the delegate's window, which SetUp registered.
  BVKHUD::showTint_inView(*root, text, nullptr);
  auto huds = hudsIn(window);
  ASSERT_EQ(huds.size(), 1u);
  auto toast = huds[0];
  EXPECT_EQ(toast->mode(), ProgressHUDMode::Text);
  EXPECT_EQ(toast->margin(), 10);
  EXPECT_EQ(toast->backgroundView()->style(), ProgressHUDBackgroundStyle::SolidColor);
  EXPECT_EQ(toast->backgroundView()->color(), Color::black().withAlpha(0.3));
  EXPECT_EQ(toast->bezelView()->color(), Color::whiteColor());
  // Stops 0.01 s before the end of the 3.2 s, so that the next step lands exactly on the limit.
  run(3.19);
  EXPECT_TRUE(toast->isShown());
  run(0.01);
  // At the limit the toast counts as no longer shown, but it stays in the window until its fade
  // has ended; hence the further run before the window is checked.
  EXPECT_FALSE(toast->isShown());
  run(ProgressHUD::kAnimationDuration);
  EXPECT_TRUE(hudsIn(window).empty());
  // The controller's own HUD is not the toast.
  EXPECT_FALSE(BVKHUD::HUD(*root));
}

TEST_F(UiKitScreenTest, BusyHUDIsShownOnTheMainQueueAndKeptWithTheController) {
  BVKHUD::hideHUD(*root, true);  // never shown: nothing happens
  EXPECT_FALSE(BVKHUD::HUD(*root));
  root->bv_indicatorStartAnimating("加载中");
  // Touches are blocked within the call itself, while the HUD waits for the main queue.
  EXPECT_FALSE(root->view()->isUserInteractionEnabled());
  EXPECT_TRUE(hudsIn(window).empty());  // asynchronous
  // Runs the queued block that creates the HUD and attaches it to the controller.
  RunLoop::main().drain();
  auto hud = BVKHUD::HUD(*root);
  ASSERT_TRUE(hud);
  EXPECT_EQ(hud->superview(), window);
  EXPECT_EQ(hud->label()->text(), std::optional<std::string>("加载中"));
  EXPECT_EQ(hud->backgroundColor(), Color::black().withAlpha(0.5));
  root->bv_indicatorStopAnimating();
  EXPECT_TRUE(root->view()->isUserInteractionEnabled());
  // Stopping takes the HUD out of the window at once, with no drain or animation time needed.
  EXPECT_EQ(hud->superview(), nullptr);
  EXPECT_EQ(BVKHUD::HUD(*root), hud);  // stays associated until the next show
}

TEST_F(UiKitScreenTest, BusyHUDAskedForOffTheMainThreadIsShownOnIt) {
  // join() ends the worker before the checks. An empty window afterwards shows that the call
  // queued its work for the main thread and did not touch the views itself.
  std::thread([this] { BVKHUD::showHUDInView_tint_subTint_offset(*root, window, "加载中", "请稍候", 12); }).join();
  EXPECT_TRUE(hudsIn(window).empty());
  RunLoop::main().drain();
  auto hud = BVKHUD::HUD(*root);
  ASSERT_TRUE(hud);
  EXPECT_EQ(hud->superview(), window);
  EXPECT_EQ(hud->detailsLabel()->text(), std::optional<std::string>("请稍候"));
}

TEST_F(UiKitScreenTest, HideRightAfterShowLeavesNoHUDBehind) {
  BVKHUD::showHUDInView_tint_offset(*root, window, "加载中", 0);
  // This hide comes before the queued show has run, so it must also cancel a HUD that does not
  // exist yet.
  BVKHUD::hideHUD(*root, false);
  RunLoop::main().drain();
  EXPECT_TRUE(hudsIn(window).empty());
  BVKHUD::showHUDInView_offset(*root, window, 0);
  RunLoop::main().drain();
  // The earlier hide must not swallow a later show, and the cancelled HUD must not turn up beside
  // the new one.
  EXPECT_EQ(hudsIn(window).size(), 1u);
}

TEST_F(UiKitScreenTest, LoadingViewFromItsInterfaceFileLoadsOnceAndShrinksItsWebView) {
  // The "webView" connection starts at the loading view, not at the owner. That is why a plain
  // ViewController is enough as owner below.
  const char* file = R"({"views":[{"class":"BVKLoadingView","id":"loading","properties":{"frame":[0,0,375,667]},
    "subviews":[{"class":"WebView","id":"web","properties":{"frame":[0,0,200,200]}}]}],
    "connections":[{"outlet":"webView","from":"loading","to":"web"}]})";
  WebView::setEngineEnabled(false);  // the request is what matters here
  auto owner = ViewController::create();
  auto result = InterfaceFile::loadJson(Json::parse(file), InterfaceOwner{owner, nullptr});
  ASSERT_TRUE(result.ok()) << result.error().description;
  auto loading = std::dynamic_pointer_cast<BVKLoadingView>(result.value()[0]);
  ASSERT_TRUE(loading);
  ASSERT_TRUE(loading->webView());
  // At a scale of 0.25 the 200 by 200 web view covers 50 by 50 points.
  EXPECT_EQ(loading->webView()->transform(), AffineTransform::scale(0.25, 0.25));
  ASSERT_TRUE(loading->loadingRequest());
  const auto& url = loading->loadingRequest()->URLString();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(url.rfind("file:///", 0), 0u);
  EXPECT_NE(url.find("/BrivanKit.bundle/loading.svg"), std::string::npos) << url;
  EXPECT_EQ(loading->loadingRequest()->timeoutInterval(), 30);
  // Stopping sets both the hidden flag and the alpha, and starting has to restore both, or the
  // view would stay invisible.
  loading->stopAnimating();
  EXPECT_TRUE(loading->isHidden());
  EXPECT_EQ(loading->alpha(), 0);
  loading->startAnimating();
  EXPECT_FALSE(loading->isHidden());
  EXPECT_EQ(loading->alpha(), 1);
}

// --- Verification screen base.

class Screen : public YVBaseViewController {
 public:
  // init() is called after construction because it reaches setPropertyInit(), a virtual method:
  // from a base constructor the override here would not be called and the recorded list would miss
  // its first entry.
  static std::shared_ptr<Screen> create() {
    auto s = std::shared_ptr<Screen>(new Screen());
    s->init();
    return s;
  }
  void setPropertyInit() override { calls.push_back("setPropertyInit"); }
  void createMyView() override { calls.push_back("createMyView"); }
  void doOnceAfterViewDidAppear() override { calls.push_back("once"); }
  // The returned value is the index from which the next tick counts on. With jumps[3] = 9, tick 3
  // returns 9 and the following tick gets 10. count() is asked first because operator[] would
  // insert a 0 for an unknown index.
  std::int64_t timerRun(std::int64_t index) override {
    seen.push_back(index);
    return jumps.count(index) ? jumps[index] : index;
  }
  std::vector<std::string> calls;
  std::vector<std::int64_t> seen;
  std::map<std::int64_t, std::int64_t> jumps;
};

TEST_F(UiKitScreenTest, HooksRunInOrderAndTheOnceHookOnlyOnce) {
  auto s = Screen::create();
  // Despite its name, onceDown() is true while the once hook is still to run and turns false after
  // it has run.
  EXPECT_TRUE(s->onceDown());
  EXPECT_EQ(s->calls, (std::vector<std::string>{"setPropertyInit"}));
  // Presenting without animation loads the view and makes it appear within the call, so both
  // remaining hooks have run when it returns.
  root->presentViewController_animated_completion(s, false);
  EXPECT_EQ(s->calls, (std::vector<std::string>{"setPropertyInit", "createMyView", "once"}));
  EXPECT_FALSE(s->onceDown());
  // Shown again after a screen it presented goes away: no second run.
  auto cover = ViewController::create();
  s->presentViewController_animated_completion(cover, false);
  cover->dismissViewControllerAnimated_completion(false);
  EXPECT_EQ(s->calls.size(), 3u);
}

TEST_F(UiKitScreenTest, TimerFiresAtOnceKeepsItsFirstPeriodAndFollowsJumps) {
  auto s = Screen::create();
  s->jumps[3] = 9;
  s->startTimer(1.0);
  s->startTimer(0.1);  // stored, but the running timer keeps 1 s
  EXPECT_EQ(s->timeInterval(), 0.1);
  // The first tick needs no elapsed time: draining the main queue is enough to deliver index 0.
  RunLoop::main().drain();
  EXPECT_EQ(s->seen, (std::vector<std::int64_t>{0}));
  run(0.5);
  // With the 0.1 s period several more ticks would have come by now, so a single entry shows that
  // the first timer is still running at 1 s.
  EXPECT_EQ(s->seen.size(), 1u);
  run(3.5);
  // Four seconds have passed in total, which gives ticks at 1, 2, 3 and 4 s. The one at 3 s sees
  // index 3 and jumps to 9, so the one at 4 s sees 10.
  EXPECT_EQ(s->seen, (std::vector<std::int64_t>{0, 1, 2, 3, 10}));
  s->pauseTimer();
  run(5);
  EXPECT_EQ(s->seen.size(), 5u);
  // Resuming fires at once, like a start, but goes on from the kept index: 10 was the last one, so
  // 11 follows.
  s->playTimer();
  RunLoop::main().drain();
  EXPECT_EQ(s->seen.back(), 11);
  // A new timer after deletion starts counting at 0 with the stored period.
  s->deleteTimer();
  EXPECT_FALSE(s->hasTimer());
  s->seen.clear();
  s->startTimer(0.1);
  // Index 0 comes at once, 1 at 0.1 s and 2 at 0.2 s; the tick due at 0.3 s lies outside the run.
  run(0.25);
  EXPECT_EQ(s->seen, (std::vector<std::int64_t>{0, 1, 2}));
  // Releasing the screen stops its timer.
  std::weak_ptr<Timer> t = s->timer();
  // The weak pointer can expire only if the timer does not keep the screen alive and nothing else,
  // such as the run loop, still owns the timer.
  s.reset();
  EXPECT_TRUE(t.expired());
}

TEST_F(UiKitScreenTest, OneBusyOverlayPerTagAtViewTagPlusHundred) {
  auto s = Screen::create();
  root->presentViewController_animated_completion(s, false);
  // A tag of -1 asks for no overlay at all, while 0 is an ordinary tag and gets one.
  s->loadingBegin_forTag(nullptr, -1);
  EXPECT_TRUE(hudsIn(s->view()).empty());
  s->loadingBegin_forTag(nullptr, 0);
  s->loadingBegin_forTag(nullptr, 2);
  auto huds = hudsIn(s->view());
  ASSERT_EQ(huds.size(), 2u);
  // An overlay's view tag is the request's tag plus 100: 0 gives 100 and 2 gives 102. The offset
  // lets the finish call find the right overlay again.
  EXPECT_EQ(huds[0]->tag(), 100);
  EXPECT_EQ(huds[1]->tag(), 102);
  EXPECT_EQ(huds[0]->label()->text(), std::optional<std::string>(""));
  // Finishing tag 2 must remove its own overlay and leave the one for tag 0, whose request is
  // still running.
  s->loadingFinish_forTag_isSuccess_code(nullptr, 2, false, std::string("-2"));
  huds = hudsIn(s->view());
  // The 102 overlay is gone; a notice may have joined the 100 one.
  ASSERT_GE(huds.size(), 1u);
  EXPECT_EQ(huds[0]->tag(), 100);
  for (auto& h : huds) EXPECT_NE(h->tag(), 102);
}

TEST_F(UiKitScreenTest, ShortNoticeShowsTextOnlyForItsTimeAndNothingForEmptyText) {
  auto s = Screen::create();
  root->presentViewController_animated_completion(s, false);
  // An empty string and a missing one are treated alike: no HUD is created, not even a blank one.
  s->showShortNotice_afterDelayHide(std::string(), 2);
  s->showShortNotice_afterDelayHide(std::nullopt, 2);
  EXPECT_TRUE(hudsIn(s->view()).empty());
  s->showShortNotice_afterDelayHide(std::string("再来一遍"), 1.0);
  auto huds = hudsIn(s->view());
  ASSERT_EQ(huds.size(), 1u);
  EXPECT_EQ(huds[0]->mode(), ProgressHUDMode::Text);
  // The notice puts its text into the details label, whereas the busy overlay uses the main label.
  EXPECT_EQ(huds[0]->detailsLabel()->text(), std::optional<std::string>("再来一遍"));
  EXPECT_EQ(huds[0]->detailsLabel()->font().pointSize(), 13);
  // The notice leaves the view only after its fade, so the animation time is added to the delay.
  run(1.0 + ProgressHUD::kAnimationDuration);
  EXPECT_TRUE(hudsIn(s->view()).empty());
}

TEST_F(UiKitScreenTest, RequestResultShowsTheCodesDescriptionForTwoSeconds) {
  auto s = Screen::create();
  root->presentViewController_animated_completion(s, false);
  // The expected text comes from the model's own lookup, so the test does not depend on its
  // wording. It must not be empty, because an empty notice would not be shown and the count below
  // would fail.
  auto expected = YVNetModel::getCodeDescription(std::string("-2"));
  ASSERT_TRUE(expected && !expected->empty());
  s->loadingBegin_forTag(nullptr, 1);
  s->loadingFinish_forTag_isSuccess_code(nullptr, 1, false, std::string("-2"));
  auto huds = hudsIn(s->view());
  ASSERT_EQ(huds.size(), 1u);  // the overlay went, the notice came
  EXPECT_EQ(huds[0]->detailsLabel()->text(), expected);
  run(2.0 + ProgressHUD::kAnimationDuration);
  EXPECT_TRUE(hudsIn(s->view()).empty());
  // A code without a description shows nothing.
  s->loadingFinish_forTag_isSuccess_code(nullptr, 1, true, std::string("NO-SUCH-CODE"));
  EXPECT_TRUE(hudsIn(s->view()).empty());
}

// Needs BRIVAN_BUILD_DIR in the environment, pointing at a build that holds the prompt sounds. It
// moves the main bundle to a scratch directory, then follows the player through a failed load, a
// change of sound and the end of the screen.
TEST_F(UiKitScreenTest, PromptPlayerPlaysOneSoundAtATime) {
  // The host's "YVSDK.bundle" in a main bundle of this test's own.
  auto bundle = platform::testing::scratchDirectory() / "MainBundle";
  std::filesystem::create_directories(bundle / "YVSDK.bundle");
  // The build's own prompt sounds (real MP3s: the player decodes them).
  const std::filesystem::path built = std::string(std::getenv("BRIVAN_BUILD_DIR")) + "/bin/YVSDK.bundle";
  // Overwriting lets the test run again over files left in the scratch directory.
  for (const char* f : {"keepsmile.mp3", "beep.mp3"})
    std::filesystem::copy_file(built / f, bundle / "YVSDK.bundle" / f, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(bundle / "YVSDK.bundle" / "fake.mp3") << "ID3";  // not a sound
  // The path has to be set before the bundle is reset, so that the next lookup finds the new
  // directory.
  Settings::shared().set(settings::kMainBundlePath, bundle.string());
  Bundle::resetForTesting();
  // The recorded events are shared by all players, and the exact list compared below must start
  // empty.
  AudioPlayer::clearRecordedEvents();

  auto s = Screen::create();
  // A sound that cannot be loaded reaches the console at the default log level.
  std::vector<std::string> lines;
  // The sink writes into the local `lines`, so it is removed again right after the one call that
  // should log.
  log::setSinkForTesting([&](log::Level level, std::string_view, std::string_view m) {
    if (level >= log::Level::Warning) lines.emplace_back(m);
  });
  EXPECT_FALSE(s->playSpeech("missing.mp3"));
  log::setSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("初始化播放器过程发生错误,错误信息:", 0), 0u) << lines[0];
  // A first sound that fails to load leaves the screen without a player.
  EXPECT_FALSE(s->audioPlayer());
  ASSERT_TRUE(s->playSpeech("keepsmile.mp3"));
  ASSERT_TRUE(s->audioPlayer());
  EXPECT_EQ(s->audioPlayer()->volume(), 1.0);
  ASSERT_TRUE(s->playSpeech("beep.mp3"));
  // Keeping this reference makes it possible to check later that failed loads did not replace the
  // player, and to query it after the screen is dismissed.
  auto player = s->audioPlayer();
  EXPECT_TRUE(player->isPlaying());
  std::vector<std::string> seen;
  for (const auto& e : AudioPlayer::recordedEvents()) seen.push_back(e.action + ":" + e.file.filename().string());
  // The stop of the first sound comes before the load of the second, so the two never overlap.
  EXPECT_EQ(seen, (std::vector<std::string>{"load:keepsmile.mp3", "play:keepsmile.mp3", "stop:keepsmile.mp3",
                                            "load:beep.mp3", "play:beep.mp3"}));
  // A missing or undecodable sound with a player: skipped, the player stays.
  EXPECT_FALSE(s->playSpeech("nothing.mp3"));
#ifdef BRIVAN_HAS_GSTREAMER  // without a decoder the player only checks that the file is there
  EXPECT_FALSE(s->playSpeech("fake.mp3"));
#endif
  EXPECT_EQ(s->audioPlayer(), player);
  root->presentViewController_animated_completion(s, false);
  s->playSpeech("beep.mp3");
  s->dismissViewControllerAnimated_completion(false);  // about to disappear: the prompt stops
  EXPECT_FALSE(player->isPlaying());
}

TEST_F(UiKitScreenTest, HeadControllerIsTheTopPresentedOneInCurrentContextStyle) {
  // With nothing presented, the window's root controller is the head.
  EXPECT_EQ(YVBaseViewController::appHeadViewController(), root);
  auto a = ViewController::create();
  root->presentViewController_animated_completion(a, false);
  auto head = YVBaseViewController::appHeadViewController();
  EXPECT_EQ(head, a);
  // The controller was created without setting a style here, yet it is in CurrentContext style
  // when the lookup returns it.
  EXPECT_EQ(head->modalPresentationStyle(), ModalPresentationStyle::CurrentContext);
}

TEST_F(UiKitScreenTest, OperationQueueIsMadeOnceAndCancelledWithTheScreen) {
  auto s = Screen::create();
  auto q = s->getNSOperationQueue();
  EXPECT_EQ(s->getNSOperationQueue(), q);
  // Occupy every worker, then queue one more that must never run. The flags outlive the test body:
  // the running operations finish after it.
  struct Flags {
    std::atomic<int> started{0}, finished{0};
    std::atomic<bool> release{false}, ran{false};
  };
  // The operations share ownership of the flags, so they can still use them after this function
  // has returned.
  auto flags = std::make_shared<Flags>();
  for (int i = 0; i < 4; ++i)
    q->addOperation([flags] {
      ++flags->started;
      while (!flags->release) std::this_thread::yield();
      ++flags->finished;
    });
  // The result is kept and checked later on purpose: leaving the test here would skip the release
  // below, and the started operations would spin without end.
  bool busy = RunLoop::main().runUntil([&] { return flags->started == 4; }, seconds(10));
  // With all workers occupied this operation can only wait, so it is still pending when the screen
  // goes away.
  auto probe = q->addOperation([flags] { flags->ran = true; });
  // Drops the test's own reference first, so that it does not keep the queue alive past the
  // screen.
  q.reset();
  s.reset();  // returns although four operations are still running
  EXPECT_TRUE(busy);
  EXPECT_TRUE(probe->isCancelled());
  flags->release = true;
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return flags->finished == 4; }, seconds(10)));
  // Checked after the four operations have ended, when workers were free and an uncancelled
  // operation could have started.
  EXPECT_FALSE(flags->ran);
}

// Screens that go away while their queues still run release them in one place: no thread per screen
// waits for its queue, and every queue is released once its operation ends.
TEST_F(UiKitScreenTest, OperationQueuesOfManyScreensAreReleasedInOnePlace) {
  // Counts this process's threads: Linux lists one directory entry for each under /proc/self/task.
  auto threads = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  struct Flags {
    std::atomic<int> started{0}, finished{0};
    std::atomic<bool> release{false};
  };
  auto flags = std::make_shared<Flags>();
  constexpr int kScreens = 8;
  // Weak pointers show when a queue is released without delaying it.
  std::vector<std::weak_ptr<platform::OperationQueue>> queues;
  // The baseline is taken before the first queue exists, so the queues' threads count as growth.
  const int before = threads();
  {
    std::vector<std::shared_ptr<Screen>> screens;
    for (int i = 0; i < kScreens; ++i) {
      screens.push_back(Screen::create());
      auto q = screens.back()->getNSOperationQueue();
      queues.push_back(q);
      q->addOperation([flags] {
        ++flags->started;
        while (!flags->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++flags->finished;
      });
    }
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return flags->started == kScreens; }, seconds(10)));
  }  // every screen released here, its operation still running
  // The bound is 8 operation threads plus 2, which covers the releaser and one spare. A waiting
  // thread for each screen would bring the growth to about 16 and fail.
  EXPECT_LE(threads(), before + kScreens + 2);  // the operations' threads and the one releaser
  flags->release = true;
  EXPECT_TRUE(RunLoop::main().runUntil(
      [&] {
        for (const auto& q : queues)
          if (!q.expired()) return false;
        return true;
      },
      seconds(10)));
  // Every queue has expired by now, and a queue must not go before its operation ends, so all
  // eight have been counted.
  EXPECT_EQ(flags->finished, kScreens);
}

// The check character of 17 digits.
char checkCharacter(const std::string& s) {
  // The weights are powers of two modulo 11, starting with 2 at the last digit and going left: 2,
  // 4, 8, then 16 mod 11 = 5.
  static const int w[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  // Needs at least 17 ASCII digits; neither the length nor the characters are checked here.
  for (int i = 0; i < 17; ++i) sum += (s[static_cast<size_t>(i)] - '0') * w[i];
  // The remainder 0 to 10 picks one of eleven characters. For 11010519491231002 the sum is 167,
  // and 167 mod 11 = 2 gives 'X'.
  return "10X98765432"[sum % 11];
}
std::string withCheck(const std::string& s17) { return s17 + checkCharacter(s17); }

// A 17-digit start whose check character is X.
std::string startWithCheckX() {
  // The prefix has 14 digits, and counting from 100 makes the number exactly three digits long, 17
  // together. The first hit is 109: its sum is 189, and 189 mod 11 = 2 selects 'X'.
  for (int seq = 100; seq < 1000; ++seq) {
    std::string s = "11010519491231" + std::to_string(seq);
    if (checkCharacter(s) == 'X') return s;
  }
  // An empty string means that nothing was found; the test asserts against it before using the
  // result.
  return {};
}

// Most 18-character rows get a correct check character from withCheck, so that a refusal comes
// from the property named in the row and not from the checksum. The 15-digit form has a two-digit
// year and no check character. The rows also fix two special rules: 1900 counts as a leap year,
// and a birth year of 2000 is refused.
TEST(UiYVIdentityNumberTest, FollowsTheRegionsPatternsAndCheckCharacter) {
  std::string xStart = startWithCheckX();
  ASSERT_FALSE(xStart.empty());
  struct Case {
    std::optional<std::string> number;
    bool valid;
    const char* why;
  } cases[] = {
      {withCheck("11010519491231002"), true, "well formed"},
      {" " + withCheck("11010519491231002") + "\n", true, "space and line break trimmed"},
      {"\t" + withCheck("11010519491231002") + "\xE3\x80\x80", true, "tab and ideographic space trimmed"},
      {std::nullopt, false, "missing"},
      {"", false, "empty"},
      {"11010519491231", false, "length 14"},
      {"1101051949123100", false, "length 16"},
      {"11010519491231002", false, "length 17"},
      {withCheck("11010519491231002") + "1", false, "length 19"},
      {withCheck("10010519491231002"), false, "region 10"},
      {withCheck("92010519491231002"), false, "region 92"},
      {withCheck("91010519491231002"), true, "region 91"},
      {withCheck("11010520001231002"), false, "born 2000"},
      {withCheck("11010519000229002"), true, "29 February 1900 (divisible by four)"},
      {withCheck("11010519010229002"), false, "29 February 1901"},
      {withCheck("11010519040230002"), false, "30 February"},
      {withCheck("11010519490431002"), false, "31 April"},
      {withCheck("11010519491331002"), false, "month 13"},
      {withCheck("01010519491231002"), false, "first digit 0"},
      {"11010519491231002" + std::string(1, checkCharacter("11010519491231002") == '0' ? '1' : '0'), false,
       "wrong check character"},
      {xStart + "X", true, "upper-case X check"},
      {xStart + "x", false, "lower-case x fails the comparison"},
      {"110105000229123", true, "15 digits, year 00, 0229"},
      {"110105010229123", false, "15 digits, 0229 in a common year"},
      {"110105490431123", false, "15 digits, 31 April"},
      {"100105490101123", false, "15 digits, region 10"},
      {"11010549010112X", false, "15 digits with a letter"},
      {"１10105490101123", false, "full-width digit"},
  };
  // A failure prints the reason and the number, since the rows share this one line.
  for (const auto& c : cases)
    EXPECT_EQ(YVBaseViewController::validateIDCardNumber(c.number), c.valid) << c.why << ": " << c.number.value_or("(none)");
}

// --- Image browser.

std::shared_ptr<Image> solidImage(int w, int h) {
  // Four bytes for each pixel, all with the same value. The casts come before the multiplication,
  // so the size is computed in size_t and not in int.
  Data bytes(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0x80);
  return Image::createWithPixels(w, h, static_cast<size_t>(w) * 4, PixelFormat::bgrx(), bytes);
}

TEST_F(UiKitScreenTest, ImageBrowserEnlargesToTheScreenWidthAndShrinksBackOnATap) {
  auto thumb = ImageView::create(Rect::make(20, 100, 60, 40));
  thumb->setImage(solidImage(300, 200));
  root->view()->addSubview(thumb);
  size_t before = window->subviews().size();
  NIMImageBrowser::showImage(thumb);
  // The browser keeps the thumbnail's frame in shared state, as the place to which the image
  // shrinks back.
  EXPECT_EQ(NIMImageBrowser::oldframe(), Rect::make(20, 100, 60, 40));
  ASSERT_EQ(window->subviews().size(), before + 1);
  auto background = window->subviews().back();
  EXPECT_EQ(background->frame(), Rect::make(0, 0, 375, 667));
  auto big = background->viewWithTag(1);
  ASSERT_TRUE(big);
  // The image is 300 by 200, so at a width of 375 its height is 200 * 375 / 300 = 250, centred at
  // y = 208.5.
  EXPECT_EQ(big->frame(), Rect::make(0, (667 - 250) * 0.5, 375, 250));
  // The presentation state holds what is on the screen during an animation: the fade starts at 0
  // and reaches 1 after 0.2 s.
  EXPECT_EQ(background->presentationState().alpha, 0);
  run(0.2);
  EXPECT_EQ(background->presentationState().alpha, 1);

  User user;
  // This point lies above the enlarged image, so a tap on the background is enough to close the
  // browser.
  ASSERT_TRUE(user.tapAt({10, 10}));
  // The frame takes its final value as soon as the animation starts, while the background stays in
  // the window until the animation has ended.
  EXPECT_EQ(big->frame(), NIMImageBrowser::oldframe());
  EXPECT_EQ(background->superview(), window);
  run(0.2);
  EXPECT_EQ(background->superview(), nullptr);
  EXPECT_EQ(window->subviews().size(), before);
}

TEST_F(UiKitScreenTest, ImageBrowserLetsATallImageOverflowBothEnds) {
  auto thumb = ImageView::create(Rect::make(0, 0, 30, 90));
  thumb->setImage(solidImage(100, 300));
  root->view()->addSubview(thumb);
  NIMImageBrowser::showImage(thumb);
  auto big = window->subviews().back()->viewWithTag(1);
  // The height is 300 * 375 / 100 = 1125, more than the 667 of the screen. The origin becomes
  // -229, so the image overflows equally at the top and bottom instead of being scaled down.
  EXPECT_EQ(big->frame(), Rect::make(0, (667 - 1125) * 0.5, 375, 1125));
  // Without an image the view's own proportions are used.
  auto empty = ImageView::create(Rect::make(0, 0, 75, 50));
  root->view()->addSubview(empty);
  NIMImageBrowser::showImage(empty);
  // The empty view measures 75 by 50, which gives 50 * 375 / 75 = 250.
  EXPECT_EQ(window->subviews().back()->viewWithTag(1)->frame(), Rect::make(0, (667 - 250) * 0.5, 375, 250));
}

// --- Rolling label.

TEST_F(UiKitScreenTest, RollingLabelMovesBySpeedEveryTickAndHandsOverWithoutAJump) {
  // The spaces belong to the text and are measured with it; they help to make it wider than the
  // 355-point band, as asserted below.
  std::string notice = "         请准备好身份证原件在光线良好的环境下按提示完成操作            ";
  auto band = YVRollingLabel::initWithFrame_textArray_font_textColor(Rect::make(10, 0, 355, 40), {notice},
                                                                      Font::systemFont(15.5), Color::hex(0xB58C10));
  window->addSubview(band);
  band->setSpeed(0);
  band->setSpeed(-1);
  // Neither zero nor a negative speed is taken over; the value reads 0.1, so the text keeps
  // moving.
  EXPECT_EQ(band->speed(), 0.1);
  band->setSpeed(0.5);
  band->setOffsetX(50);
  EXPECT_FALSE(band->viewWithTag(1502));  // wider than the band: no still copy
  double w = band->textRectArray()[0].size.width;
  ASSERT_GT(w, 355);
  run(0.02);
  auto first = band->label(0), second = band->label(1);
  // One tick takes 0.02 s and moves the text by the speed: 50 - 0.5 = 49.5. The second copy
  // follows one text width behind.
  EXPECT_DOUBLE_EQ(first->frame().origin.x, 49.5);
  EXPECT_DOUBLE_EQ(second->frame().origin.x, 49.5 + w);
  EXPECT_EQ(first->text(), std::optional<std::string>(notice));
  EXPECT_EQ(second->text(), std::optional<std::string>(notice));
  run(0.2);
  // Ten more ticks of 0.5 points: 49.5 - 5 = 44.5.
  EXPECT_NEAR(first->frame().origin.x, 44.5, 1e-9);
  // Run until the first copy has left; the second then stands where it was.
  int guard = 0;
  while (band->offsetX() > -w + 0.5 && guard++ < 100000) band->timerAction();
  // Read before the hand-over, because that tick gives the offset this position. The following
  // tick then moves the first label on from there, and the eye sees no jump.
  double secondX = second->frame().origin.x;
  band->timerAction();  // the hand-over tick
  EXPECT_DOUBLE_EQ(band->offsetX(), secondX);
  band->timerAction();
  EXPECT_NEAR(first->frame().origin.x, secondX - 0.5, 1e-9);
}

TEST_F(UiKitScreenTest, RollingLabelMovingRightPutsTheNextTextOnTheLeft) {
  auto band = YVRollingLabel::initWithFrame_textArray(Rect::make(0, 0, 300, 30), {"第一条", "第二条消息"});
  window->addSubview(band);
  // Orientation 2 moves the text to the right, so offsets grow with each tick.
  band->setOrientation(2);
  band->setSpeed(2);
  double w2 = band->textRectArray()[1].size.width;
  band->timerAction();
  EXPECT_DOUBLE_EQ(band->label(0)->frame().origin.x, 2);
  // The next text ends where the first one begins, so its origin is the first one's minus its own
  // width.
  EXPECT_DOUBLE_EQ(band->label(1)->frame().origin.x, 2 - w2);
  EXPECT_EQ(band->label(1)->text(), std::optional<std::string>("第二条消息"));
  // Once the first text has passed the right edge the second one takes over where it stands.
  for (int i = 0; i < 1000 && band->currentIndex() == 0; ++i) band->timerAction();
  ASSERT_EQ(band->currentIndex(), 1u);
  // The first text was last placed at 298, one step of 2 before the band's right edge at 300. The
  // second stood its own width to the left of that, and it takes over at this position.
  EXPECT_DOUBLE_EQ(band->offsetX(), 298 - w2);
}

TEST_F(UiKitScreenTest, RollingLabelShowsTextsInOrderAndAStillCopyForANarrowSingleText) {
  auto band = YVRollingLabel::initWithFrame_textArray(Rect::make(0, 0, 300, 30), {"一", "二", "三"});
  window->addSubview(band);
  band->setSpeed(5);
  std::vector<std::string> order;
  // Five entries are needed to see the wrap from the third text back to the first. The limit of
  // 400 ticks ends the loop if the texts stop changing.
  for (int i = 0; i < 400 && order.size() < 5; ++i) {
    band->timerAction();
    auto t = band->label(0)->text().value_or("");
    // Many ticks show the same text, so it is noted only when it differs from the last entry.
    if (order.empty() || order.back() != t) order.push_back(t);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"一", "二", "三", "一", "二"}));
  EXPECT_EQ(band->label(0)->textColor(), Color::rgba(1, 0.5, 0));
  EXPECT_EQ(band->label(0)->tag(), 1500);
  EXPECT_EQ(band->label(1)->tag(), 1501);
  auto single = YVRollingLabel::initWithFrame_textArray(Rect::make(0, 0, 300, 30), {"短"});
  // A single text that fits into the band gets a label with tag 1502, centred in the 300 by 30
  // band at (150, 15).
  auto still = std::dynamic_pointer_cast<Label>(single->viewWithTag(1502));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->textColor(), Color::black());
  EXPECT_NEAR(still->frame().midX(), 150, 1e-9);
  EXPECT_NEAR(still->frame().midY(), 15, 1e-9);
}

}  // namespace
