// The binding flow's and the result screen's less travelled branches on the simulated device against
// the reference verification service: the resume question, the background uploads' retry budget,
// card images given as addresses, refused permissions, the name and number correction, the video
// player, and faults and giving up at every step (one callback, no screen left, no call running).
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "BindingFlowFixture.h"
#include "platform/core/NotificationCenter.h"
#include "platform/foundation/Settings.h"
#include "platform/media/MoviePlayerViewController.h"
#include "platform/storage/UserDefaults.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/ui/Button.h"
#include "verification/Tools/NIMLog.h"

#if BRIVAN_TEST_CLIPS
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/TlsTestServer.h"
#include "support/HostLoad.h"
#include "support/MediaClips.h"
#include "support/PlainPNG.h"
#include "verification/Tools/YVImageFetch.h"
#endif

using namespace bindingtest;
namespace svc = brivan::services;

namespace {

class BindingBranchTest : public BindingFlowTest {
 protected:
  void TearDown() override {
    Settings::shared().reset(settings::kVerificationTimeoutInterval);
    BindingFlowTest::TearDown();
  }

  // The user taps a screen's back button (the first button of its bar); false when the touch does
  // not reach it (something covers it).
  bool tapBack(const std::shared_ptr<ViewController>& screen) {
    platform::testing::ScriptedUser user(window);
    for (const auto& bar : screen->view()->subviews()) {
      if (bar->tag() != YVRelatedViewController::kBarTag) continue;
      for (const auto& v : bar->subviews())
        if (auto button = std::dynamic_pointer_cast<Button>(v)) return user.tap(button);
    }
    return false;
  }
  bool tap(const std::shared_ptr<View>& view) { return platform::testing::ScriptedUser(window).tap(view); }

  // A line of the client log, still pending or uploaded already.
  bool logged(const std::string& line) {
    if (const auto& pending = NIMLog::Logs(); pending.is_array())
      for (const auto& entry : pending)
        if (entry.value("msg", "") == line) return true;
    for (const auto& stored : service->logs(yvtest::kAppId))
      if (stored.msg == line) return true;
    return false;
  }

  // The host's view after a binding ended: the callback came once, nothing is left on screen and
  // no call of the kit is still running.
  void expectEndedOnce(const Outcome& o, int code, const std::optional<std::string>& message = std::nullopt) {
    ASSERT_TRUE(pumpUntil([&] { return o.calls > 0 && root->presentedViewController() == nullptr; }))
        << "on top: " << top()->className();
    pump(1);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.code, code) << o.message.value_or("");
    if (message) { EXPECT_EQ(o.message, message); }
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(requestsRunning(), 0);
  }

  // A member bound through the flow with its images given (no screens but the liveness step).
  void bindMember(const std::string& uid, const std::string& name, const std::string& number = kNumber,
                  const Data& movie = yvtest::tinyMP4()) {
    Outcome o;
    auto img = solidImage(200, 126, 0.4);
    YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
        uid, std::string("13800000031"), name, number, img, img, false, first(o));
    finishLiveness(uid, movie);
    ASSERT_TRUE(pumpUntil([&] { return o.calls > 0; }));
    ASSERT_EQ(o.code, 0) << o.message.value_or("");
    pump(0.5);
  }

  std::shared_ptr<YVRelatedViewController> waitForStepScreen() {
    EXPECT_TRUE(pumpUntil([&] { return topAs<YVRelatedViewController>() && topAs<YVRelatedViewController>()->certifyBtn(); }))
        << "on top: " << top()->className();
    return topAs<YVRelatedViewController>();
  }
  std::shared_ptr<YVResultViewController> waitForRecord() {
    EXPECT_TRUE(pumpUntil([&] { return topAs<YVResultViewController>() && topAs<YVResultViewController>()->nameLabel(); }))
        << "on top: " << top()->className();
    return topAs<YVResultViewController>();
  }
  static std::optional<std::string> title(const std::shared_ptr<Button>& b) { return b->currentTitle(); }
};

// Holds every thread of the platform's global queue, so that what it carries (the answers of the
// permission dialogs) waits until the test lets it go.
class GlobalQueueHold {
 public:
  GlobalQueueHold() : m_threads(std::max(2u, std::thread::hardware_concurrency())) {
    for (unsigned i = 0; i < m_threads; ++i)
      DispatchQueue::global()->async([this] {
        std::unique_lock lock(m_mutex);
        ++m_held;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_released; });
        --m_held;
        m_cv.notify_all();
      });
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_held == m_threads; });
  }
  ~GlobalQueueHold() {
    release();
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_held == 0; });
  }
  bool holding() {
    std::lock_guard lock(m_mutex);
    return m_held == m_threads && !m_released;
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_cv.notify_all();
  }

 private:
  const unsigned m_threads;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  unsigned m_held = 0;
  bool m_released = false;
};

// A result screen that counts the times one of its kind was destroyed off the main thread.
class ProbedResultScreen : public YVResultViewController {
 public:
  static std::shared_ptr<ProbedResultScreen> make() {
    auto vc = std::shared_ptr<ProbedResultScreen>(new ProbedResultScreen());
    vc->init();
    return vc;
  }
  ~ProbedResultScreen() override {
    if (!RunLoop::isMainThread()) ++destroyedOffMain;
  }
  static inline std::atomic<int> destroyedOffMain{0};
};

Data readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::shared_ptr<YVBindModel> cached(const std::string& uid) {
  auto m = YVBindModel::initWithUid(uid);
  m->setUseCache(true);
  m->readFromLocal();
  return m;
}

}  // namespace

// A binding abandoned after its front side leaves the cache; the next binding of the user id asks
// whether to go on. "好的" takes up name, number, picture and the uploaded id (nothing is sent
// again and the registration uses the earlier id); "重新认证" forgets them. A cache with only a
// picture asks too; one with only a name does not; an entry without the cache never asks.
TEST_F(BindingBranchTest, TheResumeQuestionTakesUpOrForgetsWhatAnAbandonedBindingLeft) {
  const std::string uid = "resume-1";
  {
    Outcome o;
    YVSDK::bindForUid_withMobile_withCallback(uid, std::string("13800000021"), first(o));
    auto flow = waitForStepScreen();
    ASSERT_TRUE(flow);
    flow->certifyClick();
    flow->txt01()->insertText("王五");
    flow->txt02()->insertText("11010519491231002x");
    flow->okClick();
    finishCardCapture(solidImage(504, 315, 0.3));
    ASSERT_TRUE(pumpUntil([&] { return flow->bindModel()->imgId3() && topAs<YVIdCardCapViewController>(); }));
    finishCardCapture(nullptr);  // the back is not taken
    EXPECT_EQ(notices(flow), std::vector<std::string>{"再来一遍"});
    pump(1.5);
    ASSERT_TRUE(tapBack(flow));
    expectEndedOnce(o, 1, "用户取消了操作");
  }
  const auto left = cached(uid);
  ASSERT_TRUE(left->imgId3());
  const std::string frontId = *left->imgId3();
  EXPECT_EQ(left->memberName(), std::optional<std::string>("王五"));
  ASSERT_TRUE(left->img3big());
  EXPECT_EQ(left->img4big(), nullptr);

  // Going on.
  service->clearReceivedCalls();
  Outcome o;
  YVSDK::bindForUid_withMobile_withCallback(uid, std::string("13800000021"), first(o));
  ASSERT_TRUE(pumpUntil([&] { return platform::testing::ScriptedUser(window).visibleAlert() != nullptr; }));
  auto alert = platform::testing::ScriptedUser(window).visibleAlert();
  EXPECT_EQ(alert->alertTitle(), std::optional<std::string>("提示"));
  EXPECT_EQ(alert->message(), std::optional<std::string>("是否继续上次未完成的认证?"));
  ASSERT_EQ(alert->actions().size(), 2u);
  EXPECT_EQ(alert->actions()[0]->title(), std::optional<std::string>("重新认证"));
  EXPECT_EQ(alert->actions()[0]->style(), AlertActionStyle::Cancel);
  EXPECT_EQ(alert->actions()[1]->title(), std::optional<std::string>("好的"));
  auto flow = std::dynamic_pointer_cast<YVRelatedViewController>(alert->presentingViewController());
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->certifyBtn(), nullptr);  // nothing else happens until it is answered
  ASSERT_TRUE(platform::testing::ScriptedUser(window).pressAlertButton("好的"));
  flow = waitForStepScreen();
  ASSERT_TRUE(flow);
  EXPECT_TRUE(logged("继续认证"));
  EXPECT_EQ(flow->messgaeLable()->text(), std::optional<std::string>("王五,11010519491231002X"));
  ASSERT_TRUE(flow->idCarFrontImage()->image());
  EXPECT_EQ(flow->idCarFrontImage()->image()->size().width, 504);
  flow->certifyClick();  // straight to the back side
  finishCardCapture(solidImage(504, 315, 0.7));
  finishLiveness(uid);
  auto result = waitForRecord();
  ASSERT_TRUE(result);
  EXPECT_EQ(imageUploads("IF"), 0);
  EXPECT_EQ(imageUploads("IB"), 1);
  auto member = service->member(yvtest::kAppId, uid);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->frontImgId, frontId);
  EXPECT_EQ(member->memberName, "王五");
  EXPECT_FALSE(cached(uid)->memberName());  // a registered binding leaves no cache
  result->returnAction();
  expectEndedOnce(o, 0, "成功");

  // Other caches.
  struct Row {
    const char* name;
    std::function<void(YVBindModel&)> seed;
    bool asked;
    const char* answer;  // when asked
    std::optional<std::string> identityLine;
    const char* formName;  // what the identity form starts with
  } rows[] = {
      {"name and number, start again",
       [](YVBindModel& m) {
         m.setMemberName(std::string("赵六"));
         m.setIdcard(std::string(kNumber));
       },
       true, "重新认证", "点击填写姓名以及身份证号", ""},
      {"a picture only, go on", [](YVBindModel& m) { m.setImg4big(solidImage(300, 189, 0.5)); }, true, "好的",
       "点击填写姓名以及身份证号", ""},
      {"a name only", [](YVBindModel& m) { m.setMemberName(std::string("钱七")); }, false, nullptr,
       "点击填写姓名以及身份证号", "钱七"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string id = "resume-row-" + std::to_string(++n);
    auto seed = YVBindModel::initWithUid(id);
    seed->setUseCache(true);
    r.seed(*seed);
    ASSERT_TRUE(seed->saveToLocal());
    NIMLog::clear();
    Outcome p;
    YVSDK::bindForUid_withMobile_withCallback(id, std::string("1"), first(p));
    ASSERT_TRUE(pumpUntil([&] {
      return platform::testing::ScriptedUser(window).visibleAlert() ||
             (topAs<YVRelatedViewController>() && topAs<YVRelatedViewController>()->certifyBtn());
    }));
    EXPECT_EQ(platform::testing::ScriptedUser(window).visibleAlert() != nullptr, r.asked);
    if (r.asked) { ASSERT_TRUE(platform::testing::ScriptedUser(window).pressAlertButton(r.answer)); }
    auto f = waitForStepScreen();
    ASSERT_TRUE(f);
    if (r.asked) { EXPECT_TRUE(logged(std::string(r.answer) == "好的" ? "继续认证" : "no继续认证")); }
    EXPECT_EQ(f->messgaeLable()->text(), r.identityLine);
    if (r.asked && std::string(r.answer) == "重新认证") {
      EXPECT_FALSE(cached(id)->memberName());
      EXPECT_FALSE(UserDefaults::standard().objectForKey("YVBindModel-" + id));
    }
    f->certifyClick();  // name and number are missing in every row: the form opens
    ASSERT_TRUE(f->txt01());
    EXPECT_EQ(f->txt01()->text(), r.formName);
    EXPECT_FALSE(tapBack(f));  // the form's overlay covers the bar; a tap on it closes the form
    ASSERT_TRUE(platform::testing::ScriptedUser(window).tapAt({20, 40}));
    pump(0.6);
    EXPECT_FALSE(f->detailView());
    ASSERT_TRUE(tapBack(f));
    expectEndedOnce(p, 1);
  }

  // The entries without the cache never read it.
  auto seed = YVBindModel::initWithUid("resume-b");
  seed->setUseCache(true);
  seed->setMemberName(std::string("孙八"));
  seed->setIdcard(std::string(kNumber));
  ASSERT_TRUE(seed->saveToLocal());
  Outcome b;
  YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withCallback("resume-b", std::string("1"), std::string("周九"),
                                                                      std::string(kNumber), first(b));
  auto fb = waitForStepScreen();
  ASSERT_TRUE(fb);
  EXPECT_FALSE(platform::testing::ScriptedUser(window).visibleAlert());
  EXPECT_EQ(fb->bindModel()->memberName(), std::optional<std::string>("周九"));
  ASSERT_TRUE(tapBack(fb));
  expectEndedOnce(b, 1);
}

// A background upload is tried six times in a row, then the chain stops without a word; the user's
// next step uploads under the overlay, and a failure there offers "重试". A successful background
// upload, front or back, gives the next one its own six tries (the address entries of the second
// case: the service refuses an address that is not HTTP(S)).
TEST_F(BindingBranchTest, BackgroundUploadsAreTriedSixTimesThenLeftToTheUser) {
  const auto refusal = svc::Fault::messageCode("MSG-0002");
  const auto refusalText = YVNetModel::getCodeDescription(std::string("MSG-0002"));
  {
    SCOPED_TRACE("front picture keeps failing");
    service->setFault("UPLOAD_IMG_V3", "retry-1", refusal);
    Outcome o;
    auto img = solidImage(200, 126, 0.4);
    YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
        "retry-1", std::string("1"), std::string("张三"), std::string(kNumber), img, img, true, first(o));
    auto flow = waitForStepScreen();
    ASSERT_TRUE(flow);
    ASSERT_TRUE(pumpUntil([&] { return imageUploads("IF") >= 6 && flow->loadingTag() == -1; }));
    pump(3);
    EXPECT_EQ(imageUploads("IF"), 6);
    EXPECT_EQ(imageUploads("IB"), 0);
    EXPECT_EQ(flow->loadingTag(), -1);
    EXPECT_TRUE(notices(flow).empty());
    EXPECT_FALSE(busy(flow));
    EXPECT_EQ(title(flow->certifyBtn()), std::optional<std::string>("开始"));
    EXPECT_FALSE(flow->bindModel()->imgId3());
    ASSERT_TRUE(tap(flow->certifyBtn()));  // pictures given: on to the liveness step
    service->clearFaults();
    finishLiveness(std::string("retry-1"), yvtest::tinyMP4(), [&] { service->setFault("UPLOAD_IMG_V3", "retry-1", refusal); });
    ASSERT_TRUE(pumpUntil([&] { return imageUploads("IF") == 7 && !notices(flow).empty(); }));
    EXPECT_EQ(notices(flow), std::vector<std::string>{refusalText.value_or("?")});
    pump(0.2);
    EXPECT_EQ(title(flow->certifyBtn()), std::optional<std::string>("重试"));
    EXPECT_EQ(flow->bindModel()->img3big(), img);  // the picture stays; only its id went
    service->clearFaults();
    pump(2.5);
    ASSERT_TRUE(tap(flow->certifyBtn()));
    expectEndedOnce(o, 0, "成功");
    EXPECT_EQ(imageUploads("IF"), 8);
    EXPECT_EQ(imageUploads("IB"), 1);
    EXPECT_TRUE(service->member(yvtest::kAppId, "retry-1"));
  }
  {
    SCOPED_TRACE("front address succeeds at the last try, back address refused");
    service->clearReceivedCalls();
    const auto frontAddress = pictureAddress("retry-2", solidImage(60, 38, 0.5));
    auto five = refusal;
    five.times = 5;
    service->setFault("UPLOAD_IMG_V3", "retry-2", five);
    Outcome o;
    YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback(
        "retry-2", std::string("1"), std::string("张三"), std::string(kNumber), frontAddress,
        std::string("ftp://127.0.0.1/back.jpg"), false, first(o));
    // No step screen: the flow is at the liveness step while the chain works in the background.
    ASSERT_TRUE(pumpUntil([&] { return topAs<YVLiveCapViewController>() != nullptr; }));
    ASSERT_TRUE(pumpUntil([&] { return imageUploads("IB") >= 6; }));
    auto flow = std::dynamic_pointer_cast<YVRelatedViewController>(topAs<YVLiveCapViewController>()->presentingViewController());
    ASSERT_TRUE(flow);
    ASSERT_TRUE(pumpUntil([&] { return flow->loadingTag() == -1; }));
    pump(3);
    EXPECT_EQ(imageUploads("IF"), 6);
    EXPECT_EQ(imageUploads("IB"), 6);
    EXPECT_TRUE(flow->bindModel()->imgId3());
    EXPECT_TRUE(flow->certifyBtn()->isHidden());
    finishLiveness(std::string("retry-2"));
    // The back address again, under the overlay; its failure shows the button, reading "重试".
    ASSERT_TRUE(pumpUntil([&] { return imageUploads("IB") == 7 && !notices(flow).empty(); }));
    pump(0.2);
    EXPECT_FALSE(flow->certifyBtn()->isHidden());
    EXPECT_EQ(title(flow->certifyBtn()), std::optional<std::string>("重试"));
    pump(2.5);
    ASSERT_TRUE(tapBack(flow));
    expectEndedOnce(o, 1);
  }
  {
    SCOPED_TRACE("back picture succeeds at the fourth try, then the front keeps failing");
    service->clearReceivedCalls();
    // The back is refused three times; its fourth try is held, so that the user captures the front
    // meanwhile and the chain takes it up once the back is through.
    auto three = refusal;
    three.times = 3;
    service->setFault("UPLOAD_IMG_V3", "retry-3", three);
    auto held = svc::Fault::stall(4000);
    held.times = 1;
    service->setFault("UPLOAD_IMG_V3", "", held);
    Outcome o;
    YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
        "retry-3", std::string("1"), std::string("张三"), idNumber(303), nullptr, solidImage(200, 126, 0.4), true,
        first(o));
    auto flow = waitForStepScreen();
    ASSERT_TRUE(flow);
    ASSERT_TRUE(pumpUntil([&] { return imageUploads("IB") == 4; }));
    service->setFault("UPLOAD_IMG_V3", "retry-3", refusal);
    ASSERT_TRUE(tap(flow->certifyBtn()));
    finishCardCapture(solidImage(504, 315, 0.3));
    EXPECT_EQ(flow->loadingTag(), 3);  // the capture's upload waits for the chain
    ASSERT_TRUE(pumpUntil([&] { return flow->bindModel()->imgId4() && imageUploads("IF") >= 6 && flow->loadingTag() == -1; }))
        << imageUploads("IF") << " front uploads";
    pump(3);
    EXPECT_EQ(imageUploads("IF"), 6);
    EXPECT_EQ(imageUploads("IB"), 4);
    EXPECT_TRUE(notices(flow).empty());
    ASSERT_TRUE(tapBack(flow));
    expectEndedOnce(o, 1);
  }
}

// The address entries: the addresses are uploaded as given (the service keeps them, it does not
// fetch them), the step screen shows their pictures as they arrive and empties a thumbnail whose
// download fails; no capture screen is shown; a missing mobile number is sent as eleven zeros.
TEST_F(BindingBranchTest, CardImagesGivenAsAddressesAreUploadedAndShown) {
  const std::string front = pictureAddress("url-1", solidImage(90, 57, 0.5));
  const std::string back = "https://127.0.0.1:1/nothing-here.jpg";
  Outcome o;
  YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback(
      "url-1", std::nullopt, std::string("张三"), std::string(kNumber), front, back, true, first(o));
  auto flow = waitForStepScreen();
  ASSERT_TRUE(flow);
  ASSERT_TRUE(pumpUntil([&] {
    auto f = flow->idCarFrontImage()->image();
    return f && f->size().width == 90 && !flow->idCarBackImage()->image();
  })) << "thumbnails not as downloaded";
  ASSERT_TRUE(pumpUntil([&] { return flow->bindModel()->imgId3() && flow->bindModel()->imgId4(); }));
  EXPECT_EQ(imageUploads("IF"), 1);
  EXPECT_EQ(imageUploads("IB"), 1);
  EXPECT_TRUE(notices(flow).empty());
  ASSERT_TRUE(tap(flow->certifyBtn()));
  EXPECT_EQ(topAs<YVIdCardCapViewController>(), nullptr);
  finishLiveness(std::string("url-1"));
  expectEndedOnce(o, 0, "成功");
  auto member = service->member(yvtest::kAppId, "url-1");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->mobileNo, "00000000000");
  auto f = service->upload(member->frontImgId), b = service->upload(member->backImgId);
  ASSERT_TRUE(f && b);
  EXPECT_EQ(f->kind, "url");
  EXPECT_EQ(f->url, front);
  EXPECT_EQ(b->url, back);
}

// Refused permissions end the binding screen and the result screen with 7 (microphone) or 8
// (camera), once, whenever the answer comes; a camera denied already ends them before any call.
TEST_F(BindingBranchTest, RefusedPermissionsEndBothScreensWithTheirCodes) {
  bindMember("perm-bound", "李四");
  struct Row {
    const char* name;
    std::function<void()> arrange;
    int code;
    const char* message;
    bool noCall;  // refused before anything is sent
  } rows[] = {
      {"microphone denied", [] { SimulatedMedia::setAuthorization(MediaType::Audio, AuthorizationStatus::Denied); }, 7,
       "没有麦克风权限", false},
      {"microphone asked, refused",
       [] { SimulatedMedia::setAuthorization(MediaType::Audio, AuthorizationStatus::NotDetermined, false); }, 7,
       "没有麦克风权限", false},
      {"camera denied", [] { SimulatedMedia::setAuthorization(MediaType::Video, AuthorizationStatus::Denied); }, 8,
       "没有摄像头权限", true},
      {"camera asked, refused",
       [] { SimulatedMedia::setAuthorization(MediaType::Video, AuthorizationStatus::NotDetermined, false); }, 8,
       "没有摄像头权限", false},
      {"both refused",
       [] {
         SimulatedMedia::setAuthorization(MediaType::Audio, AuthorizationStatus::Denied);
         SimulatedMedia::setAuthorization(MediaType::Video, AuthorizationStatus::Denied);
       },
       8, "没有摄像头权限", true},
  };
  for (const auto& r : rows) {
    for (bool resultScreen : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (resultScreen ? ", result screen" : ", binding"));
      SimulatedMedia::reset();
      r.arrange();
      service->clearReceivedCalls();
      Outcome o;
      if (resultScreen) {
        YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail("perm-bound", false, false,
                                                                                        first(o), nullptr);
      } else {
        YVSDK::bindForUid_withMobile_withCallback2("perm-1", std::string("1"), second(o));
      }
      expectEndedOnce(o, r.code, std::string(r.message));
      EXPECT_EQ(o.binder, nullptr);
      if (r.noCall) { EXPECT_EQ(callsOf(resultScreen ? "MEMBER_DETAIL_V3" : "INIT_V3"), 0); }
    }
  }
  // A camera allowed when asked: the binding goes on.
  SimulatedMedia::reset();
  SimulatedMedia::setAuthorization(MediaType::Video, AuthorizationStatus::NotDetermined, true);
  Outcome o;
  YVSDK::bindForUid_withMobile_withCallback("perm-2", std::string("1"), first(o));
  auto flow = waitForStepScreen();
  ASSERT_TRUE(flow);
  EXPECT_EQ(SimulatedMedia::accessRequestCount(MediaType::Video), 1);
  pump(1);
  EXPECT_EQ(o.calls, 0);
  ASSERT_TRUE(tapBack(flow));
  expectEndedOnce(o, 1);
}

// A refusal that comes while the flow shows a screen of its own over it (a card capture, the resume
// question) ends the whole flow with its code, as one that comes first does: nothing is left.
TEST_F(BindingBranchTest, ARefusalThatComesLateEndsTheWholeFlow) {
  auto seed = YVBindModel::initWithUid("late-resume");
  seed->setUseCache(true);
  seed->setImg3big(solidImage(60, 38, 0.5));
  ASSERT_TRUE(seed->saveToLocal());
  struct Row {
    const char* name;
    MediaType refused;
    int code;
    std::function<void(Outcome&)> start;  // the flow, brought to its screen on top
    std::function<bool()> there;
  } rows[] = {
      {"camera refused under the card capture", MediaType::Video, 8,
       [this](Outcome& o) {
         YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withCallback("late-1", std::string("1"), std::string("王五"),
                                                                             idNumber(401), first(o));
         auto flow = waitForStepScreen();
         ASSERT_TRUE(flow);
         ASSERT_TRUE(tap(flow->certifyBtn()));
       },
       [this] { return topAs<YVIdCardCapViewController>() != nullptr; }},
      {"microphone refused under the resume question", MediaType::Audio, 7,
       [this](Outcome& o) { YVSDK::bindForUid_withMobile_withCallback("late-resume", std::string("1"), first(o)); },
       [this] { return platform::testing::ScriptedUser(window).visibleAlert() != nullptr; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SimulatedMedia::reset();
    SimulatedMedia::setAuthorization(r.refused, AuthorizationStatus::NotDetermined, false);
    Outcome o;
    {
      GlobalQueueHold answers;  // the user has not answered yet
      ASSERT_TRUE(answers.holding());
      r.start(o);
      ASSERT_TRUE(pumpUntil(r.there));
      pump(0.5);
      EXPECT_EQ(o.calls, 0);
    }
    expectEndedOnce(o, r.code);
  }
}

// The record allows a correction (front side failed, recognised name differs) and the host did not
// give the name: the edit button shows; the panel checks its input in order and sends the new name
// and number (upper-cased), then the record is read again.
TEST_F(BindingBranchTest, ResultScreenCorrectsNameAndNumberWhenTheRecordAllows) {
  const std::string uid = "edit-1";
  bindMember(uid, "孙七");
  struct Visibility {
    const char* name;
    int frontState;
    bool yesName;
    bool shown;
  } rows[] = {
      {"allowed", 2, false, true},
      {"host gave the name", 2, true, false},
      {"front passed: not allowed", 1, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(service->setCheckStatus(yvtest::kAppId, uid, r.frontState, 1, 1));
    ASSERT_TRUE(service->setRecognised(yvtest::kAppId, uid, "孙琪", kNumber));
    Outcome o;
    YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail(uid, r.yesName, false, first(o), nullptr);
    auto result = waitForRecord();
    ASSERT_TRUE(result);
    EXPECT_EQ(!result->editButton()->isHidden(), r.shown);
    ASSERT_TRUE(tapBack(result));
    expectEndedOnce(o, 0, "成功");
  }

  ASSERT_TRUE(service->setCheckStatus(yvtest::kAppId, uid, 2, 1, 1));
  Outcome o;
  YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail(uid, false, false, first(o), nullptr);
  auto result = waitForRecord();
  ASSERT_TRUE(result);
  ASSERT_TRUE(tap(result->editButton()));
  ASSERT_TRUE(result->detailView());
  EXPECT_EQ(result->nameField()->text(), "孙七");
  EXPECT_EQ(result->numberField()->text(), kNumber);
  struct Input {
    const char* name;
    const char* number;
    const char* notice;
  } inputs[] = {
      {"", kNumber, "姓名不能为空"},
      {"   ", "", "请填写身份证号"},  // blanks are a name
      {"孙琪", "110105194912310021", "身份证号码有误"},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.notice);
    result->nameField()->setText(in.name);
    result->numberField()->setText(in.number);
    result->okClick();
    EXPECT_EQ(notices(result), std::vector<std::string>{in.notice});
    EXPECT_TRUE(result->detailView());
    pump(2.5);
  }
  EXPECT_EQ(callsOf("UPDATE_PROPERTY_V3"), 0);
  // Typed, each field ended with the return key: one line each, the key only closes the keyboard.
  result->nameField()->setText("");
  result->numberField()->setText("");
  platform::testing::ScriptedUser user(window);
  ASSERT_TRUE(user.type(result->nameField(), "孙琪\n"));
  EXPECT_FALSE(result->nameField()->isFirstResponder());
  ASSERT_TRUE(user.type(result->numberField(), "11010519491231002x\n"));
  EXPECT_EQ(result->nameField()->text(), "孙琪");
  EXPECT_EQ(result->numberField()->text(), "11010519491231002x");
  result->okClick();
  EXPECT_FALSE(result->detailView());
  ASSERT_TRUE(pumpUntil([&] { return result->nameLabel()->text() == std::optional<std::string>("姓名:孙琪"); }));
  auto member = service->member(yvtest::kAppId, uid);
  EXPECT_EQ(member->memberName, "孙琪");
  EXPECT_EQ(member->idcard, kNumber);
  EXPECT_TRUE(result->editButton()->isHidden());  // the record now matches what was recognised
  // "取消" sends nothing.
  ASSERT_TRUE(service->setRecognised(yvtest::kAppId, uid, "孙七", kNumber));
  service->clearReceivedCalls();
  result->refresh(false);
  ASSERT_TRUE(pumpUntil([&] { return !result->editButton()->isHidden(); }));
  result->beginANimation();
  ASSERT_TRUE(result->detailView());
  result->cancelClick();
  EXPECT_FALSE(result->detailView());
  pump(1);
  EXPECT_EQ(callsOf("UPDATE_PROPERTY_V3"), 0);
  ASSERT_TRUE(tapBack(result));
  expectEndedOnce(o, 0);
}

#if BRIVAN_TEST_CLIPS
// The play button shows the platform's movie player with the record's video, which plays (the
// frames are the uploaded clip's) and ends; "完成" goes back to the result screen.
TEST_F(BindingBranchTest, ResultScreenPlaysTheLivenessVideo) {
  const auto dir = std::filesystem::temp_directory_path() / ("brivan-binding-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  brivan::testing::ClipOptions clip;
  clip.seconds = 1;
  ASSERT_EQ(brivan::testing::makeClip(dir / "live.mp4", clip), "");
  const auto movie = readFile(dir / "live.mp4");
  std::filesystem::remove_all(dir);
  ASSERT_GT(movie.size(), 1000u);
  bindMember("video-1", "吴十", kNumber, movie);

  Outcome o;
  YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail("video-1", true, false, first(o), nullptr);
  auto result = waitForRecord();
  ASSERT_TRUE(result);
  auto play = platform::testing::ScriptedUser(window).findByTag(201);
  ASSERT_TRUE(play);
  std::vector<int> reasons;
  auto observation = NotificationCenter::defaultCenter().addObserver(
      kMoviePlayerPlaybackDidFinishNotification, [&](const Notification& n) {
        reasons.push_back(n.userInfo.value(kMoviePlayerPlaybackDidFinishReasonUserInfoKey, -1));
      });
  ASSERT_TRUE(tap(play));
  ASSERT_TRUE(pumpUntil([&] { return topAs<MoviePlayerViewController>() != nullptr; }));
  auto player = topAs<MoviePlayerViewController>();
  EXPECT_EQ(player, result->moviePlayerController());
  auto member = service->member(yvtest::kAppId, "video-1");
  ASSERT_TRUE(player->contentURL());
  EXPECT_EQ(player->contentURL()->absoluteString(), service->baseURL() + "/yvsdk/file/" + member->videoId);
  EXPECT_EQ(player->controlStyle(), MovieControlStyle::Fullscreen);
  ASSERT_TRUE(pumpUntil([&] { return player->currentFrame() != nullptr; }, 20)) << "no frame";
  EXPECT_GE(brivan::testing::codedFrameIndex(*player->currentFrame()->bitmap()), 0);
  ASSERT_TRUE(pumpUntil([&] { return !reasons.empty(); }, 20)) << "did not end";
  EXPECT_EQ(reasons, std::vector<int>{static_cast<int>(MovieFinishReason::PlaybackEnded)});
  ASSERT_TRUE(tap(player->doneButton()));
  ASSERT_TRUE(pumpUntil([&] { return top() == result; }));
  EXPECT_FALSE(result->isFinish());
  EXPECT_EQ(o.calls, 0);
  ASSERT_TRUE(tapBack(result));
  expectEndedOnce(o, 0, "成功");
}
#endif

#if BRIVAN_TEST_CLIPS
// A hostile service's record: photos that are 8192 × 8192 PNG bombs, and a video address that is a
// FIFO or a file on this machine, plain http, or an 8192 × 8192 H.264 4:4:4 movie over https. The screen shows
// the photos at a bounded size, the player ends with its error each time, the screen stays usable,
// and the host stays small with its main thread free.
TEST_F(BindingBranchTest, AHostileRecordCostsTheHostLittleAndTheScreenStaysUsable) {
  const auto dir = std::filesystem::temp_directory_path() / ("brivan-hostile-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(brivan::testing::makePlainClip(dir / "huge.mp4", 8192, 8192, 1, 2, "Y444"), "");
  const auto movie = readFile(dir / "huge.mp4");
  ASSERT_EQ(::mkfifo((dir / "video.fifo").c_str(), 0600), 0);
  // A movie on this machine's disk: a file the kit did not record, which a network address never names.
  brivan::testing::ClipOptions local;
  local.seconds = 1;
  ASSERT_EQ(brivan::testing::makeClip(dir / "local.mp4", local), "");
  const std::string bomb = brivan::testing::plainPNG(8192, 8192);
  // Frees a main thread caught in the FIFO's open(), so that a fault fails the test instead of hanging it.
  std::atomic<bool> stopWriter{false};
  std::thread writer([&] {
    const auto from = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stopWriter) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() < from) continue;
      const int fd = ::open((dir / "video.fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  });
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    stopWriter = true;
    writer.join();
    service->clearFaults();
    std::filesystem::remove_all(dir);
  }};
  nettest::TlsTestServer files("server", nullptr);
  files.server().Get("/huge.mp4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(movie.begin(), movie.end()), "video/mp4");
  });
  files.server().Get(R"(/bomb/(\d).png)", [&](const httplib::Request&, httplib::Response& res) { res.set_content(bomb, "image/png"); });
  ASSERT_TRUE(files.start());
  bindMember("hostile-1", "吴十");

  ASSERT_TRUE(brivan::testing::resetPeakResident());
  const double before = brivan::testing::statusMiB("VmHWM");
  brivan::testing::ResidentWatchdog watchdog(1200);
  brivan::testing::MainThreadLatency latency;
  auto recordWith = [&](const std::string& video) {
    nlohmann::json record{
        {"uid", "hostile-1"},
        {"member", {{"uid", "hostile-1"}, {"memberName", "吴十"}, {"mobileNo", "13800000031"}, {"idcard", kNumber},
                    {"imgUrls", {files.url("/bomb/1.png"), files.url("/bomb/4.png")}}, {"videoUrl", video}}},
        {"idcard", {{"front", {{"imgUrl", files.url("/bomb/2.png")}}}, {"back", {{"imgUrl", files.url("/bomb/3.png")}}}}},
        {"checkStatus", {{"idcardFront", 1}, {"idcardBack", 1}, {"video", 1}}},
        {"recommend", {{"index", 3}}}};
    service->setFault("MEMBER_DETAIL_V3", "hostile-1",
                      svc::Fault::raw(nlohmann::json{{"code", "0"}, {"body", record}}.dump()));
  };
  const std::vector<std::string> videos{platform::fileURLStringForPath(dir / "video.fifo"),
                                        platform::fileURLStringForPath(dir / "local.mp4"),
                                        "http://127.0.0.1:9/live.mp4", files.url("/huge.mp4")};
  recordWith(videos.front());
  Outcome o;
  YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail("hostile-1", true, false, first(o), nullptr);
  auto result = waitForRecord();
  ASSERT_TRUE(result);
  ASSERT_TRUE(pumpUntil([&] { return result->cachedImageCount() == 4; }, 30));
  pump(0.3);
  for (const auto& view : {result->faceImage(), result->frontImage()}) {
    ASSERT_TRUE(view->image());
    EXPECT_EQ(view->image()->bitmap()->width(), brivan::kYVMaxImagePixelSize);
  }
  for (const std::string& video : videos) {
    SCOPED_TRACE(video);
    recordWith(video);
    result->refresh(false);
    ASSERT_TRUE(pumpUntil([&] {
      auto d = result->memDetailModel()->memberDetail();
      return d && d->memberModel && d->memberModel->videoUrl == video && !busy(result);
    }));
    std::vector<int> reasons;
    auto observation = NotificationCenter::defaultCenter().addObserver(
        kMoviePlayerPlaybackDidFinishNotification, [&](const Notification& n) {
          reasons.push_back(n.userInfo.value(kMoviePlayerPlaybackDidFinishReasonUserInfoKey, -1));
        });
    ASSERT_TRUE(tap(platform::testing::ScriptedUser(window).findByTag(201)));
    ASSERT_TRUE(pumpUntil([&] { return topAs<MoviePlayerViewController>() != nullptr; }));
    auto player = topAs<MoviePlayerViewController>();
    ASSERT_TRUE(pumpUntil([&] { return !reasons.empty(); }, 20));
    EXPECT_EQ(reasons, std::vector<int>{static_cast<int>(MovieFinishReason::PlaybackError)});
    EXPECT_FALSE(player->currentFrame());
    EXPECT_EQ(player->contentURL().has_value(), video.rfind("https:", 0) == 0);
    ASSERT_TRUE(tap(player->doneButton()));
    ASSERT_TRUE(pumpUntil([&] { return top() == result; }));
  }
  EXPECT_EQ(result->cachedImageCount(), 4u);
  ASSERT_TRUE(tapBack(result));
  expectEndedOnce(o, 0, "成功");
  pump(0.5);
  latency.stop();
  const double peak = brivan::testing::statusMiB("VmHWM");
  std::printf("hostile record: resident %.0f MiB before, %.0f MiB at the peak; longest main-thread wait %.1f ms\n",
              before, peak, latency.longestMilliseconds());
  EXPECT_LT(brivan::testing::residentAgainstBudget(before, peak), 300);
  EXPECT_LT(latency.longestMilliseconds(), 100);
}
#endif

// A service that answers garbage, an error or nothing: the check ends the binding with its code;
// a failed registration or user-started upload offers "重试", which then succeeds; a result screen
// whose reads keep failing reads again every 5 seconds and can be left meanwhile.
TEST_F(BindingBranchTest, ServiceFaultsAtEachStep) {
  Settings::shared().set(settings::kVerificationTimeoutInterval, "1");
  const auto nothing = svc::Fault::stall(2500);  // longer than the kit waits
  struct Row {
    const char* name;
    svc::Fault fault;
    int code;
  };
  {
    const Row rows[] = {
        {"truncated", svc::Fault::of(svc::FaultKind::Truncated), 5},
        {"\"0\" without body", svc::Fault::of(svc::FaultKind::CodeZeroWithoutBody), 5},
        {"body of the wrong type", svc::Fault::raw(R"({"code":"0","body":[1,2]})"), 5},
        {"an answer that is no object", svc::Fault::raw("[]"), 5},
        {"nothing", nothing, 6},
    };
    int n = 0;
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string("check: ") + r.name);
      const std::string uid = "fault-check-" + std::to_string(++n);
      service->setFault("INIT_V3", uid, r.fault);
      Outcome o;
      YVSDK::bindForUid_withMobile_withCallback(uid, std::string("1"), first(o));
      expectEndedOnce(o, r.code);
    }
  }
  {
    const Row rows[] = {
        {"garbage", svc::Fault::of(svc::FaultKind::NonJson), 0},
        {"HTTP 500", svc::Fault::of(svc::FaultKind::Http500), 0},
        {"\"0\" without body", svc::Fault::of(svc::FaultKind::CodeZeroWithoutBody), 0},
        {"refused", svc::Fault::messageCode("MSG-0007"), 0},
    };
    int n = 0;
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string("registration: ") + r.name);
      const std::string uid = "fault-reg-" + std::to_string(++n);
      auto fault = r.fault;
      fault.times = 1;
      service->setFault("REGISTER_V3", uid, fault);
      Outcome o;
      auto img = solidImage(200, 126, 0.4);
      YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
          uid, std::string("1"), std::string("张三"), idNumber(100 + n), img, img, false, first(o));
      finishLiveness(uid);
      auto flow = topAs<YVRelatedViewController>();
      ASSERT_TRUE(flow);
      ASSERT_TRUE(pumpUntil([&] { return callsOf("REGISTER_V3") > 0 && !notices(flow).empty(); }));
      pump(0.2);
      EXPECT_EQ(o.calls, 0);
      EXPECT_FALSE(flow->certifyBtn()->isHidden());
      EXPECT_EQ(title(flow->certifyBtn()), std::optional<std::string>("重试"));
      pump(2.5);
      ASSERT_TRUE(tap(flow->certifyBtn()));
      expectEndedOnce(o, 0, "成功");
      EXPECT_TRUE(service->member(yvtest::kAppId, uid));
      service->clearReceivedCalls();
    }
  }
  {
    SCOPED_TRACE("user-started upload: nothing, then the same picture again");
    Outcome o;
    YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withCallback("fault-up", std::string("1"), std::string("张三"),
                                                                        std::string(kNumber), first(o));
    auto flow = waitForStepScreen();
    ASSERT_TRUE(flow);
    auto once = nothing;
    once.times = 1;
    service->setFault("UPLOAD_IMG_V3", "fault-up", once);
    ASSERT_TRUE(tap(flow->certifyBtn()));
    auto picture = solidImage(504, 315, 0.3);
    finishCardCapture(picture);
    ASSERT_TRUE(busy(flow));
    ASSERT_TRUE(pumpUntil([&] { return !notices(flow).empty(); }));
    pump(0.2);
    EXPECT_EQ(title(flow->certifyBtn()), std::optional<std::string>("重试"));
    EXPECT_EQ(flow->bindModel()->img3big(), picture);
    EXPECT_FALSE(flow->bindModel()->imgId3());
    pump(2.5);
    ASSERT_TRUE(tap(flow->certifyBtn()));  // on to the back, which sends the front again first
    finishCardCapture(solidImage(504, 315, 0.7));
    finishLiveness(std::string("fault-up"));
    auto result = waitForRecord();
    ASSERT_TRUE(result);
    ASSERT_TRUE(tapBack(result));
    expectEndedOnce(o, 0, "成功");
    EXPECT_EQ(imageUploads("IF"), 2);
    auto member = service->member(yvtest::kAppId, "fault-up");
    ASSERT_TRUE(member);
    EXPECT_FALSE(member->frontImgId.empty());
  }
  {
    bindMember("fault-read", "李四", idNumber(900));
    const Row rows[] = {
        {"garbage", svc::Fault::of(svc::FaultKind::NonJson), 0},
        {"HTTP 500", svc::Fault::of(svc::FaultKind::Http500), 0},
        {"nothing", nothing, 0},
    };
    for (const auto& r : rows) {
      for (bool handedOver : {false, true}) {
        SCOPED_TRACE(std::string("record read: ") + r.name + (handedOver ? ", record handed over" : ""));
        service->clearReceivedCalls();
        service->setFault("MEMBER_DETAIL_V3", "fault-read", r.fault);
        Outcome o;
        YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail(
            "fault-read", true, handedOver, first(o), handedOver ? YVMemberDetail::create() : nullptr);
        ASSERT_TRUE(pumpUntil([&] { return topAs<YVResultViewController>() != nullptr; }));
        auto result = topAs<YVResultViewController>();
        // The failed read is tried again at the polling pace, not at once, and quietly.
        ASSERT_TRUE(pumpUntil([&] { return !busy(result) && callsOf("MEMBER_DETAIL_V3") > 0; }, 30))
            << callsOf("MEMBER_DETAIL_V3") << " reads";
        pump(4);
        EXPECT_EQ(callsOf("MEMBER_DETAIL_V3"), 1);
        ASSERT_TRUE(pumpUntil([&] { return callsOf("MEMBER_DETAIL_V3") == 2; }));
        EXPECT_TRUE(notices(result).empty());
        ASSERT_TRUE(tapBack(result));
        expectEndedOnce(o, handedOver ? 0 : 6);
        service->clearFaults();
      }
    }
  }
}

// The identity line: a line that asked to be filled in (no name, or the host's one-character
// name) shows the arrow and opens the form on every tap, so what was accepted can be corrected; what
// was accepted is shown whatever its length. A line that showed the host's name and number is inert.
TEST_F(BindingBranchTest, TheIdentityLineOpensTheFormWhereItAskedToBeFilledIn) {
  const auto arrowShown = [](const std::shared_ptr<YVRelatedViewController>& flow) {
    for (const auto& v : flow->messgaeLable()->superview()->subviews())
      if (std::dynamic_pointer_cast<ImageView>(v) && !v->isHidden()) return true;
    return false;
  };
  struct Row {
    const char* name;
    std::optional<std::string> hostName;
    std::optional<std::string> line;  // none: the prompt
  } rows[] = {
      {"nothing given", std::nullopt, std::nullopt},
      {"a one-character name given", std::string("张"), std::nullopt},
      {"name and number given", std::string("张三"), std::string("张三,") + kNumber},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome o;
    const std::string uid = "line-" + std::to_string(++n);
    if (r.hostName) {
      YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withCallback(uid, std::string("1"), r.hostName,
                                                                          std::string(kNumber), first(o));
    } else {
      YVSDK::bindForUid_withMobile_withCallback(uid, std::string("1"), first(o));
    }
    auto flow = waitForStepScreen();
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->messgaeLable()->text(), r.line.value_or("点击填写姓名以及身份证号"));
    EXPECT_EQ(arrowShown(flow), !r.line);
    tap(flow->messgaeLable());
    EXPECT_EQ(flow->detailView() != nullptr, !r.line);
    if (!r.line) {
      // Accepted with a typo, then corrected through the line to a one-character name.
      flow->txt01()->setText("王吴");
      flow->txt02()->setText(kNumber);
      flow->okClick();
      pump(0.6);
      EXPECT_EQ(flow->messgaeLable()->text(), std::string("王吴,") + kNumber);
      finishCardCapture(nullptr);  // the flow went on to the front; the user comes back
      pump(1.5);
      EXPECT_TRUE(arrowShown(flow));
      tap(flow->messgaeLable());
      ASSERT_TRUE(flow->detailView()) << "the accepted line no longer opens the form";
      EXPECT_EQ(flow->txt01()->text(), "王吴");
      flow->txt01()->setText("王");
      flow->okClick();
      pump(0.6);
      EXPECT_EQ(flow->messgaeLable()->text(), std::string("王,") + kNumber);
      EXPECT_EQ(flow->bindModel()->memberName(), std::optional<std::string>("王"));
      finishCardCapture(nullptr);
      pump(1.5);
    }
    ASSERT_TRUE(tapBack(flow));
    expectEndedOnce(o, 1);
  }
}

// The busy overlay stays under the bar: a back tap while a request the user waits for is stalled
// reaches the button, cancels the request and ends the screen at once with its one callback.
TEST_F(BindingBranchTest, TheBackButtonWorksDuringEveryRequest) {
  bindMember("back-bound", "李四");
  const auto stalled = svc::Fault::stall(4000);
  struct Row {
    const char* name;
    // Starts the screen and brings it to the request; returns the screen that waits for it.
    std::function<std::shared_ptr<ViewController>(Outcome&)> start;
    int code;
  } rows[] = {
      {"check",
       [&](Outcome& o) -> std::shared_ptr<ViewController> {
         service->setFault("INIT_V3", "back-1", stalled);
         YVSDK::bindForUid_withMobile_withCallback("back-1", std::string("1"), first(o));
         EXPECT_TRUE(pumpUntil([&] { return topAs<YVRelatedViewController>() && topAs<YVRelatedViewController>()->loadingTag() == 0; }));
         return top();
       },
       1},
      {"front upload",
       [&](Outcome& o) -> std::shared_ptr<ViewController> {
         YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withCallback("back-2", std::string("1"), std::string("张三"),
                                                                             idNumber(301), first(o));
         auto flow = waitForStepScreen();
         if (!flow) return nullptr;
         service->setFault("UPLOAD_IMG_V3", "back-2", stalled);
         EXPECT_TRUE(tap(flow->certifyBtn()));
         finishCardCapture(solidImage(504, 315, 0.3));
         return flow;
       },
       1},
      {"registration",
       [&](Outcome& o) -> std::shared_ptr<ViewController> {
         auto img = solidImage(200, 126, 0.4);
         YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
             "back-3", std::string("1"), std::string("张三"), idNumber(302), img, img, true, first(o));
         auto flow = waitForStepScreen();
         if (!flow) return nullptr;
         EXPECT_TRUE(pumpUntil([&] { return flow->bindModel()->imgId3() && flow->bindModel()->imgId4() && flow->loadingTag() == -1; }));
         service->setFault("REGISTER_V3", "back-3", stalled);
         EXPECT_TRUE(tap(flow->certifyBtn()));
         finishLiveness(std::string("back-3"));
         return flow;
       },
       1},
      {"record read",
       [&](Outcome& o) -> std::shared_ptr<ViewController> {
         service->setFault("MEMBER_DETAIL_V3", "back-bound", stalled);
         YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail("back-bound", false, false, first(o),
                                                                                         nullptr);
         EXPECT_TRUE(pumpUntil([&] { return topAs<YVResultViewController>() != nullptr; }));
         return top();
       },
       6},
      {"card side submitted again",
       [&](Outcome& o) -> std::shared_ptr<ViewController> {
         EXPECT_TRUE(service->setCheckStatus(yvtest::kAppId, "back-bound", 2, 1, 1));
         YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail("back-bound", false, false, first(o),
                                                                                         nullptr);
         auto result = waitForRecord();
         if (!result) return nullptr;
         service->setFault("UPDATE_IMG_V3", "back-bound", stalled);
         EXPECT_TRUE(tap(result->certifyBtn()));
         finishCardCapture(solidImage(504, 315, 0.3));
         return result;
       },
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome o;
    auto screen = r.start(o);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(pumpUntil([&] { return busy(screen); }));
    pump(0.5);
    ASSERT_EQ(top(), screen);
    EXPECT_EQ(requestsRunning(), 1);
    ASSERT_TRUE(tapBack(screen)) << "the back button is covered";
    expectEndedOnce(o, r.code);
    service->clearFaults();
  }
}

// The image downloads never hold the result screen: when the host lets go of it while they run,
// the screen is destroyed on the main thread (each round lets go the moment a download starts).
TEST_F(BindingBranchTest, TheResultScreenIsReleasedOnTheMainThreadWhileItsImagesDownload) {
  ProbedResultScreen::destroyedOffMain = 0;
  auto record = YVMemberDetail::create();
  record->checkStatus_idcardFront = record->checkStatus_idcardBack = record->checkStatus_video = 1;
  int released = 0;
  for (int round = 0; round < 200; ++round) {
    auto screen = ProbedResultScreen::make();
    std::weak_ptr<ProbedResultScreen> watch = screen;
    auto queue = screen->getNSOperationQueue();
    screen->setFieldValue(record);  // four downloads (no addresses: the defaults)
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (watch.use_count() < 2 && queue->operationCount() > 0 && std::chrono::steady_clock::now() < until) {
    }
    screen.reset();
    ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(seconds(10)));
    released += watch.expired();
  }
  pump(0.2);
  EXPECT_EQ(released, 200);
  EXPECT_EQ(ProbedResultScreen::destroyedOffMain.load(), 0);
}

// A result screen whose reads fail goes on reading, every 5 seconds, for as long as it is shown:
// the first read as well as a silent poll of a part being checked; once the service answers again
// the record is shown and the polling goes on.
TEST_F(BindingBranchTest, FailedRecordReadsAreTriedAgainUntilTheServiceRecovers) {
  bindMember("reread-1", "李四");
  service->setCheckReadsUntilPassed(1000);
  const auto reads = [&] { return callsOf("MEMBER_DETAIL_V3"); };
  for (const bool firstRead : {true, false}) {
    SCOPED_TRACE(firstRead ? "the first read" : "a silent poll");
    ASSERT_TRUE(service->setCheckStatus(yvtest::kAppId, "reread-1", 1, 1, 0));
    service->clearReceivedCalls();
    if (firstRead) service->setFault("MEMBER_DETAIL_V3", "reread-1", svc::Fault::of(svc::FaultKind::Http500));
    Outcome o;
    YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail("reread-1", true, false, first(o), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return topAs<YVResultViewController>() && reads() >= 1; }));
    auto result = topAs<YVResultViewController>();
    if (!firstRead) {
      ASSERT_TRUE(pumpUntil([&] { return result->nameLabel() != nullptr; }));
      EXPECT_FALSE(result->statusMarker(2)->isHidden());  // the video is being checked
      service->setFault("MEMBER_DETAIL_V3", "reread-1", svc::Fault::of(svc::FaultKind::Http500));
      ASSERT_TRUE(pumpUntil([&] { return reads() == 2; }));  // the poll
    }
    const int before = reads();
    ASSERT_TRUE(pumpUntil([&] { return !busy(result); }));
    pump(4);
    EXPECT_EQ(reads(), before) << "read again at once";
    for (int i = 0; i < 5; ++i) pump(5);
    EXPECT_GE(reads(), before + 4);
    EXPECT_LE(reads(), before + 6);
    service->clearFaults();
    service->clearReceivedCalls();
    ASSERT_TRUE(pumpUntil([&] { return reads() >= 1 && result->nameLabel() && !busy(result); }));
    EXPECT_EQ(result->nameLabel()->text(), std::optional<std::string>("姓名:李四"));
    // The polling goes on from there.
    ASSERT_TRUE(pumpUntil([&] { return reads() >= 2; }));
    ASSERT_TRUE(tapBack(result));
    expectEndedOnce(o, 0, "成功");
  }
}

// The user gives up at each screen of the flow: the back button (a real tap, reachable once the
// screen in front has gone) reports (1, "用户取消了操作") once, and nothing is left.
TEST_F(BindingBranchTest, GivingUpAtEachScreenReportsCancelOnce) {
  struct Row {
    const char* name;
    // Brings the flow to the screen and leaves it there, back on the step screen.
    std::function<void(const std::shared_ptr<YVRelatedViewController>&)> leave;
  } rows[] = {
      {"step screen", [](const std::shared_ptr<YVRelatedViewController>&) {}},
      {"identity form",
       [this](const std::shared_ptr<YVRelatedViewController>& flow) {
         ASSERT_TRUE(tap(flow->certifyBtn()));
         ASSERT_TRUE(flow->detailView());
         flow->txt01()->insertText("王五");
         ASSERT_TRUE(platform::testing::ScriptedUser(window).tapText("取消"));
         pump(0.6);
         EXPECT_FALSE(flow->detailView());
         EXPECT_FALSE(flow->bindModel()->memberName());  // nothing stored
       }},
      {"front capture",
       [this](const std::shared_ptr<YVRelatedViewController>& flow) {
         flow->bindModel()->setMemberName(std::string("王五"));
         flow->bindModel()->setIdcard(std::string(kNumber));
         ASSERT_TRUE(tap(flow->certifyBtn()));
         finishCardCapture(nullptr);
         EXPECT_EQ(notices(flow), std::vector<std::string>{"再来一遍"});
         pump(1.5);
       }},
      {"liveness",
       [this](const std::shared_ptr<YVRelatedViewController>& flow) {
         auto img = solidImage(200, 126, 0.4);
         flow->bindModel()->setMemberName(std::string("王五"));
         flow->bindModel()->setIdcard(std::string(kNumber));
         flow->bindModel()->setImg3big(img);
         flow->bindModel()->setImg4big(img);
         ASSERT_TRUE(tap(flow->certifyBtn()));
         finishLiveness(std::nullopt);
         pump(0.5);
         EXPECT_EQ(top(), flow);  // with the step screen the flow stays
         EXPECT_FALSE(flow->bindModel()->liveModel());
       }},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome o;
    YVSDK::bindForUid_withMobile_withCallback("quit-row-" + std::to_string(++n), std::string("1"), first(o));
    auto flow = waitForStepScreen();
    ASSERT_TRUE(flow);
    r.leave(flow);
    ASSERT_TRUE(pumpUntil([&] { return top() == flow && flow->loadingTag() == -1; }));
    EXPECT_EQ(o.calls, 0);
    ASSERT_TRUE(tapBack(flow));
    expectEndedOnce(o, 1, "用户取消了操作");
  }
}

// Calls refused while a binding runs (no uid, a second binding, a card photo without a uid) leave
// the client log's uid alone: the running binding's lines reach the service under its own uid.
TEST_F(BindingBranchTest, RefusedCallsLeaveTheRunningBindingsLogUid) {
  NIMLog::resetForTesting();
  Outcome a, noUid, second, card;
  YVSDK::bindForUid_withMobile_withCallback("loguid-1", std::string("1"), first(a));
  auto flow = waitForStepScreen();
  ASSERT_TRUE(flow);
  YVSDK::bindForUid_withMobile_withCallback(std::nullopt, std::string("1"), first(noUid));
  YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withCallback("loguid-2", std::string("1"), std::string("张三"),
                                                                      std::string(kNumber), first(second));
  YVSDK::takeCardWithUid_withNotice_withImageCallback(std::nullopt, std::string("n"),
                                                       [&](std::int32_t code, const Image::Ptr&) { card.code = code; });
  ASSERT_TRUE(pumpUntil([&] { return noUid.calls > 0 && second.calls > 0; }));
  EXPECT_EQ(noUid.code, 2);
  EXPECT_EQ(second.code, 5);
  EXPECT_EQ(card.code, 2);
  EXPECT_EQ(NIMLog::logUid(), std::optional<std::string>("loguid-1"));
  ASSERT_TRUE(tapBack(flow));
  expectEndedOnce(a, 1);
  // The flow's lines, flushed as it went: its check's answer among them.
  const auto checkLine = [&]() -> std::optional<brivan::services::StoredLog> {
    for (const auto& stored : service->logs(yvtest::kAppId))
      if (stored.msg == "Related-netback:0,0,0") return stored;
    return std::nullopt;
  };
  ASSERT_TRUE(pumpUntil([&] { return checkLine().has_value(); }));
  EXPECT_EQ(checkLine()->uid, "loguid-1");
}

// A second binding started while one runs is refused once with (5, "其它错误") wherever the first
// one is (a capture screen on top, the resume question, on its way to the result screen, the result
// screen); the first goes on. One started from the first one's callback runs.
TEST_F(BindingBranchTest, ASecondBindingIsRefusedWhereverTheFirstIs) {
  auto seed = YVBindModel::initWithUid("second-resume");
  seed->setUseCache(true);
  seed->setImg3big(solidImage(60, 38, 0.5));
  ASSERT_TRUE(seed->saveToLocal());
  bindMember("second-bound", "李四");
  struct Row {
    const char* name;
    std::function<void(Outcome&)> start;  // the first binding, brought to its place
    std::function<bool()> there;
    std::function<bool()> after = nullptr;  // where it is once the second was refused (default: there)
  } rows[] = {
      {"card capture on top",
       [this](Outcome& o) {
         YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withCallback("second-1", std::string("1"),
                                                                             std::string("王五"), std::string(kNumber), first(o));
         auto flow = waitForStepScreen();
         ASSERT_TRUE(flow);
         ASSERT_TRUE(tap(flow->certifyBtn()));
       },
       [this] { return topAs<YVIdCardCapViewController>() != nullptr; }},
      {"resume question",
       [this](Outcome& o) { YVSDK::bindForUid_withMobile_withCallback("second-resume", std::string("1"), first(o)); },
       [this] { return platform::testing::ScriptedUser(window).visibleAlert() != nullptr; }},
      {"handing over to the result screen",
       [this](Outcome& o) { YVSDK::bindForUid_withMobile_withCallback("second-bound", std::string("1"), first(o)); },
       [this] { return topAs<YVRelatedViewController>() && topAs<YVRelatedViewController>()->isFinished(); },
       [this] { return topAs<YVResultViewController>() && topAs<YVResultViewController>()->nameLabel(); }},
      {"result screen",
       [this](Outcome& o) { YVSDK::bindForUid_withMobile_withCallback("second-bound", std::string("1"), first(o)); },
       [this] { return topAs<YVResultViewController>() && topAs<YVResultViewController>()->nameLabel(); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome a, b;
    r.start(a);
    ASSERT_TRUE(pumpUntil(r.there));
    service->clearReceivedCalls();
    YVSDK::bindForUid_withMobile_withCallback2("second-other", std::string("1"), second(b));
    ASSERT_TRUE(pumpUntil([&] { return b.calls > 0; }));
    pump(1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.code, 5);
    EXPECT_EQ(b.message, std::optional<std::string>("其它错误"));
    EXPECT_EQ(b.binder, nullptr);
    EXPECT_TRUE(pumpUntil(r.after ? r.after : r.there)) << "on top: " << top()->className();
    EXPECT_EQ(callsOf("INIT_V3"), 0);
    EXPECT_EQ(a.calls, 0);
    // The first one ends as usual.
    if (auto alert = platform::testing::ScriptedUser(window).visibleAlert()) {
      ASSERT_TRUE(platform::testing::ScriptedUser(window).pressAlertButton("好的"));
    }
    if (topAs<YVIdCardCapViewController>()) finishCardCapture(nullptr);
    ASSERT_TRUE(pumpUntil([&] { return top()->presentedViewController() == nullptr && notices(top()).empty() && !busy(top()); }));
    pump(1.5);
    const int code = topAs<YVResultViewController>() ? 0 : 1;
    ASSERT_TRUE(tapBack(top()));
    expectEndedOnce(a, code);
  }
  // From inside the first one's callback.
  Outcome a, b;
  YVSDK::bindForUid_withMobile_withCallback("second-2", std::string("1"), [&](std::int32_t code, const std::optional<std::string>& m) {
    first(a)(code, m);
    YVSDK::bindForUid_withMobile_withCallback("second-3", std::string("1"), first(b));
  });
  auto flow = waitForStepScreen();
  ASSERT_TRUE(flow);
  ASSERT_TRUE(tapBack(flow));
  ASSERT_TRUE(pumpUntil([&] { return a.calls > 0; }));
  auto next = waitForStepScreen();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bindModel()->uid(), std::optional<std::string>("second-3"));
  EXPECT_EQ(b.calls, 0);
  ASSERT_TRUE(tapBack(next));
  expectEndedOnce(b, 1);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.code, 1);
}
