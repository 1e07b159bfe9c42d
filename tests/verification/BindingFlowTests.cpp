// The binding flow, the result screen and the facade on the simulated device against the reference
// verification service over real TLS. The card captures and the liveness recording have their own
// tests; here a test stands in for what those screens hand back (it dismisses them and calls their
// blocks with real uploads of its own), so that every branch of the flow is reached quickly.
#include "BindingFlowFixture.h"

using namespace bindingtest;

// Each entry sets the model as the flow needs it.
TEST_F(BindingFlowTest, EntriesSetUpTheirModels) {
  auto img = solidImage(40, 25, 0.5);
  auto a = YVRelatedViewController::popForUid_forMobileNo_withCallback("e1", std::string("13800000001"), nullptr);
  auto a2 = YVRelatedViewController::popForUid_forMobileNo_withCallback2("e1", std::nullopt, nullptr);
  auto b = YVRelatedViewController::popForUid_withMobileNo_withName_withIDcardNumber_withCallback(
      "e1", std::string("1"), std::string("张三"), std::string("11010519491231002x"), nullptr);
  auto c = YVRelatedViewController::
      popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback2(
          "e1", std::nullopt, std::string("张三"), std::nullopt, img, img, false, nullptr);
  auto d = YVRelatedViewController::
      popForUid_withMobileNo_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback(
          "e1", std::nullopt, std::string("张三"), std::string(kNumber), std::string("https://h/f"),
          std::string("https://h/b"), true, nullptr);
  struct Row {
    std::shared_ptr<YVRelatedViewController> vc;
    bool useCache, backToCenter, showInfoView, yesName, isCallback2;
    std::optional<std::string> mobile, idcard;
  } rows[] = {
      {a, true, true, true, false, false, "13800000001", std::nullopt},
      {a2, true, true, true, false, true, std::nullopt, std::nullopt},
      {b, false, true, true, true, false, "1", "11010519491231002X"},
      {c, false, false, false, true, true, std::nullopt, std::nullopt},
      {d, false, false, true, true, false, "00000000000", kNumber},
  };
  for (const auto& r : rows) {
    auto& m = *r.vc->bindModel();
    EXPECT_EQ(m.useCache(), r.useCache);
    EXPECT_EQ(m.backToCenter(), r.backToCenter);
    EXPECT_EQ(m.showInfoView(), r.showInfoView);
    EXPECT_EQ(m.yesName(), r.yesName);
    EXPECT_EQ(m.isCallback2(), r.isCallback2);
    EXPECT_EQ(m.mobileNo(), r.mobile);
    EXPECT_EQ(m.idcard(), r.idcard);
  }
  EXPECT_EQ(c->bindModel()->img3big(), img);
  EXPECT_EQ(d->bindModel()->img4url(), std::optional<std::string>("https://h/b"));
}

TEST_F(BindingFlowTest, FacadeRefusesWithoutUidAndCancelTouchesOnlyItsOwnModel) {
  Outcome o, card;
  YVSDK::bindForUid_withMobile_withCallback(std::nullopt, std::string("1"), first(o));
  YVSDK::takeCardWithUid_withNotice_withImageCallback(std::nullopt, std::string("n"),
                                                       [&](std::int32_t code, const Image::Ptr& image) {
                                                         ++card.calls;
                                                         card.code = code;
                                                         EXPECT_EQ(image, nullptr);
                                                       });
  EXPECT_EQ(card.calls, 1);
  EXPECT_EQ(card.code, 2);
  EXPECT_EQ(o.calls, 0);  // not from inside the call
  pumpUntil([&] { return o.calls > 0; }, 2);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(root->presentedViewController(), nullptr);

  // A running binding is not the facade's model: cancelling 0-7 leaves its check running.
  YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback(
      "cancel-1", std::string("1"), std::string("张三"), std::string(kNumber), std::string("https://x/f"),
      std::string("https://x/b"), true, first(o));
  ASSERT_TRUE(pumpUntil([&] { return topAs<YVRelatedViewController>() && topAs<YVRelatedViewController>()->loadingTag() == 0; }));
  for (std::uint64_t task : {0, 1, 2, 3, 4, 5, 6, 7}) YVSDK::cancelTask(task);
  ASSERT_TRUE(pumpUntil([&] { return topAs<YVRelatedViewController>() && topAs<YVRelatedViewController>()->certifyBtn() != nullptr; }));
  EXPECT_EQ(callsOf("INIT_V3"), 1);
}

// The check's branches: failures end the flow with their code once; a bound user goes to the
// result screen or gets code 4.
TEST_F(BindingFlowTest, CheckOutcomes) {
  service->addApp("yv-refused-app", "s", brivan::services::AppState::Disabled);
  {
    Outcome o;
    auto img = solidImage(200, 126, 0.4);
    YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
        "bound-1", std::string("13800000009"), std::string("李四"), std::string(kNumber), img, img, false, first(o));
    finishLiveness(std::string("bound-1"));
    ASSERT_TRUE(pumpUntil([&] { return o.calls > 0; }));
    ASSERT_EQ(o.code, 0) << o.message.value_or("");
  }
  struct Row {
    const char* name;
    std::function<void()> arrange;
    const char* uid;
    int code;
    const char* message;
    bool noMessage = false;  // the host gets none (not an empty text)
  } rows[] = {
      {"http error", [&] { service->setFault("INIT_V3", "", brivan::services::Fault::of(brivan::services::FaultKind::Http500)); },
       "u-net", 6, nullptr},
      {"garbage", [&] { service->setFault("INIT_V3", "", brivan::services::Fault::of(brivan::services::FaultKind::NonJson)); },
       "u-garbage", 5, nullptr},
      {"refused app", [&] { YVSDK::configWithAppId_withAppSecret("yv-refused-app", "s"); }, "u-app", 3, nullptr},
      {"member problem", [&] { service->setFault("INIT_V3", "", brivan::services::Fault::messageCode("MSG-0025")); },
       "u-member", 2, nullptr},
      {"a code outside the table", [&] { service->setFault("INIT_V3", "", brivan::services::Fault::messageCode("MSG-0042")); },
       "u-unknown", 5, nullptr, true},
      {"bound, no result screen", [] {}, "bound-1", 4, "用户id已经存在"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    service->clearFaults();
    YVSDK::configWithAppId_withAppSecret(yvtest::kAppId, yvtest::kAppSecret);
    r.arrange();
    Outcome o;
    YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHeadImgUrl_withIDcardBackImgUrl_showInfoView_withCallback(
        r.uid, std::string("1"), std::string("张三"), std::string(kNumber), std::string("https://x/f"),
        std::string("https://x/b"), true, first(o));
    ASSERT_TRUE(pumpUntil([&] { return o.calls > 0; }));
    pump(1);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.code, r.code);
    if (r.message) {
      EXPECT_EQ(o.message, std::optional<std::string>(r.message));
    }
    if (r.noMessage) {
      EXPECT_EQ(o.message, std::nullopt);
    }
    EXPECT_EQ(root->presentedViewController(), nullptr);
  }
  service->clearFaults();
  YVSDK::configWithAppId_withAppSecret(yvtest::kAppId, yvtest::kAppSecret);
  // Bound, with the result screen: it reads the record, and leaving reports success once.
  Outcome o;
  YVSDK::bindForUid_withMobile_withCallback("bound-1", std::string("13800000009"), first(o));
  ASSERT_TRUE(pumpUntil([&] { return topAs<YVResultViewController>() && topAs<YVResultViewController>()->nameLabel(); }));
  auto result = topAs<YVResultViewController>();
  EXPECT_FALSE(result->isNewBind());
  EXPECT_EQ(result->doneButton(), nullptr);
  EXPECT_EQ(result->nameLabel()->text(), std::optional<std::string>("姓名:李四"));
  result->returnAction();
  ASSERT_TRUE(pumpUntil([&] { return o.calls > 0; }));
  pump(0.5);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

// A whole binding with no data given: the form is typed, both card sides handed back, liveness,
// the uploads and the registration; then the result screen and the host's (0, "成功").
TEST_F(BindingFlowTest, WholeBindingThroughTheFormAndTheResultScreen) {
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  YVSDK::bindForUid_withMobile_withCallback("whole-1", std::string("13800000002"), first(o));
  ASSERT_TRUE(pumpUntil([&] { return topAs<YVRelatedViewController>() && topAs<YVRelatedViewController>()->certifyBtn(); }));
  auto flow = topAs<YVRelatedViewController>();
  EXPECT_EQ(flow->messgaeLable()->text(), std::optional<std::string>("点击填写姓名以及身份证号"));
  EXPECT_EQ(flow->certifyBtn()->currentTitle(), std::optional<std::string>("开始"));
  flow->certifyClick();
  ASSERT_NE(flow->detailView(), nullptr);
  // A wrong check character keeps the form open; a line break only closes the keyboard.
  flow->txt01()->insertText("王五");
  flow->txt02()->insertText("110105194912310021");
  flow->okClick();
  EXPECT_NE(flow->detailView(), nullptr);
  flow->txt02()->insertText("\n");
  EXPECT_EQ(flow->txt02()->text(), "110105194912310021");
  flow->txt02()->setText("11010519491231002x");
  flow->okClick();
  EXPECT_EQ(flow->bindModel()->idcard(), std::optional<std::string>(kNumber));
  finishCardCapture(solidImage(504, 315, 0.3));
  finishCardCapture(solidImage(504, 315, 0.7));
  finishLiveness(std::string("whole-1"));
  ASSERT_TRUE(pumpUntil([&] { return topAs<YVResultViewController>() && topAs<YVResultViewController>()->nameLabel(); }));
  auto result = topAs<YVResultViewController>();
  EXPECT_TRUE(result->isNewBind());
  ASSERT_NE(result->doneButton(), nullptr);
  EXPECT_EQ(o.calls, 0);
  EXPECT_EQ(callsOf("REGISTER_V3"), 1);
  auto member = service->member(yvtest::kAppId, "whole-1");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->memberName, "王五");
  EXPECT_FALSE(member->frontImgId.empty());
  EXPECT_FALSE(member->backImgId.empty());
  EXPECT_FALSE(member->faceImgId.empty());
  EXPECT_FALSE(member->videoId.empty());
  // The images are downloaded from the service into the cache.
  EXPECT_TRUE(pumpUntil([&] { return result->cachedImageCount() >= 3; }));
  result->returnAction();
  ASSERT_TRUE(pumpUntil([&] { return o.calls > 0; }));
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.message, std::optional<std::string>("成功"));
  pump(0.5);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  std::printf("[ binding ] whole flow with stand-in captures and liveness: %.2f s wall\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// Second form: everything uploaded gives (0, binder) without a registration; the binder registers.
TEST_F(BindingFlowTest, SecondFormHandsABinderThatRegisters) {
  Outcome o;
  auto img = solidImage(200, 126, 0.4);
  YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback2(
      "binder-1", std::string("13800000003"), std::string("赵六"), std::string(kNumber), img, img, false, second(o));
  finishLiveness(std::string("binder-1"));
  ASSERT_TRUE(pumpUntil([&] { return o.calls > 0; }));
  EXPECT_EQ(o.code, 0);
  ASSERT_NE(o.binder, nullptr);
  EXPECT_EQ(callsOf("REGISTER_V3"), 0);
  pump(0.5);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  Outcome r;
  o.binder->bindWithCallback(first(r));
  ASSERT_TRUE(pumpUntil([&] { return r.calls > 0; }));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(service->member(yvtest::kAppId, "binder-1"));
  Outcome again;
  o.binder->bindWithCallback(first(again));
  ASSERT_TRUE(pumpUntil([&] { return again.calls > 0; }));
  EXPECT_EQ(again.code, 4);
  EXPECT_EQ(again.message, std::optional<std::string>("失败"));
}

// Giving up: leaving the liveness step without the step screen, or the back button while the check
// is stalled, gives code 1 once, with nothing left on screen.
TEST_F(BindingFlowTest, GivingUpReportsCancelOnce) {
  Outcome o;
  auto img = solidImage(200, 126, 0.4);
  YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
      "quit-1", std::string("1"), std::string("张三"), std::string(kNumber), img, img, false, first(o));
  finishLiveness(std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return o.calls > 0; }));
  pump(1);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.message, std::optional<std::string>("用户取消了操作"));
  EXPECT_EQ(root->presentedViewController(), nullptr);

  Outcome p;
  service->setFault("INIT_V3", "", brivan::services::Fault::stall(1500));
  YVSDK::bindForUid_withMobile_withCallback("quit-2", std::string("1"), first(p));
  ASSERT_TRUE(pumpUntil([&] { return topAs<YVRelatedViewController>() && topAs<YVRelatedViewController>()->loadingTag() == 0; }));
  topAs<YVRelatedViewController>()->cancelAction();
  ASSERT_TRUE(pumpUntil([&] { return p.calls > 0; }));
  pump(2.5);
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

// A failed front side is submitted again through the card screen, and polling stops after six rounds.
TEST_F(BindingFlowTest, ResultScreenResubmitsAndPollsAtMostSixTimes) {
  {
    Outcome o;
    auto img = solidImage(200, 126, 0.4);
    YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withIDcardHead_withIDcardBack_showInfoView_withCallback(
        "result-1", std::string("13800000004"), std::string("孙七"), std::string(kNumber), img, img, false, first(o));
    finishLiveness(std::string("result-1"));
    ASSERT_TRUE(pumpUntil([&] { return o.calls > 0; }));
    ASSERT_EQ(o.code, 0);
  }
  service->setCheckStatus(yvtest::kAppId, "result-1", 2, 1, 1);
  service->setCheckReadsUntilPassed(1000);
  Outcome o;
  YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail("result-1", false, false, first(o), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return topAs<YVResultViewController>() && topAs<YVResultViewController>()->nameLabel(); }));
  auto result = topAs<YVResultViewController>();
  EXPECT_FALSE(result->certifyBtn()->isHidden());
  EXPECT_TRUE(result->msgLable()->isHidden());
  EXPECT_FALSE(result->statusMarker(0)->isHidden());
  EXPECT_TRUE(result->statusMarker(1)->isHidden());
  result->certifyBtnClick();
  finishCardCapture(solidImage(504, 315, 0.2));
  ASSERT_TRUE(pumpUntil([&] { return callsOf("UPDATE_IMG_V3") == 1 && result->timerCount() >= 1; }));
  EXPECT_EQ(service->member(yvtest::kAppId, "result-1")->frontState, 0);
  service->clearReceivedCalls();
  for (int i = 0; i < 8; ++i) pump(5.2);
  const int reads = callsOf("MEMBER_DETAIL_V3");
  EXPECT_GE(reads, 5);
  EXPECT_LE(reads, 7);
  EXPECT_EQ(result->timerCount(), 6);
  EXPECT_TRUE(result->statusMarker(0)->isHidden());  // shown as passed after the last round
  result->returnAction();
  ASSERT_TRUE(pumpUntil([&] { return o.calls > 0; }));
  EXPECT_EQ(o.code, 0);
}

// Leaving the result screen before any record was read reports (6, "用户取消了操作").
TEST_F(BindingFlowTest, LeavingTheResultScreenBeforeARead) {
  service->setFault("MEMBER_DETAIL_V3", "", brivan::services::Fault::stall(800));
  Outcome o;
  YVResultViewController::popForUid_yesName_isBind_withCallback_withMemberDetail("nobody", true, true, first(o), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return topAs<YVResultViewController>() != nullptr; }));
  pump(0.5);
  topAs<YVResultViewController>()->returnAction();
  ASSERT_TRUE(pumpUntil([&] { return o.calls > 0; }));
  pump(1.5);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.code, 6);
  EXPECT_EQ(o.message, std::optional<std::string>("用户取消了操作"));
}

// A host that starts a second binding while the first runs: the second is refused once with
// (5, "其它错误"), the first goes on and reports its own outcome once, and no screen is left.
TEST_F(BindingFlowTest, ASecondBindingWhileOneRunsIsRefusedOnce) {
  Outcome a, b;
  YVSDK::bindForUid_withMobile_withCallback("twice-1", std::string("1"), first(a));
  YVSDK::bindForUid_withMobile_withCallback("twice-2", std::string("1"), first(b));
  ASSERT_TRUE(pumpUntil([&] { return b.calls > 0; }));
  EXPECT_EQ(b.code, 5);
  EXPECT_EQ(b.message, std::optional<std::string>("其它错误"));
  ASSERT_TRUE(pumpUntil([&] { return topAs<YVRelatedViewController>() && topAs<YVRelatedViewController>()->certifyBtn(); }));
  EXPECT_EQ(topAs<YVRelatedViewController>()->bindModel()->uid(), std::optional<std::string>("twice-1"));
  topAs<YVRelatedViewController>()->cancelAction();
  ASSERT_TRUE(pumpUntil([&] { return a.calls > 0; }));
  pump(1);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(callsOf("INIT_V3"), 1);
}
