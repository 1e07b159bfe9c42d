// The binding, member and log models against the reference service over real TLS.
#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "TestModels.h"
#include "platform/foundation/Base64.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/storage/UserDefaults.h"
#include "verification/Models/YVBindModel.h"
#include "verification/Models/YVMemberDetailModel.h"
#include "verification/YVBinder.h"

using namespace brivan;
using namespace yvtest;
using brivan::services::Fault;
using brivan::services::FaultKind;

namespace {

// The last character is the check character of the 18-character identity number: the weighted sum
// of the first 17 digits is 167, 167 mod 11 is 2, and 2 maps to X. Changing a digit means
// computing it anew, because the service checks identity numbers.
constexpr const char* kIdcard = "11010519491231002X";

// A fixture that can't be decoded is recorded as a failure under its file name, but the null
// pointer is still returned and the test goes on.
platform::Image::Ptr fixtureImage(const std::string& name) {
  auto image = platform::Image::fromData(readFixture(name));
  EXPECT_TRUE(image) << name;
  return image;
}

// The code starts at -100, which none of the expectations here use, so a result that was never
// filled in can't pass for success, which is 0.
struct Result {
  int code = -100;
  std::optional<std::string> message;
};

// Fixture for the tests that talk to the service. Models report asynchronously, so a test starts a
// call, runs the loop until a delegate or callback has been reached, and then compares the model,
// the recorded request or the service's stored member. Session id, credentials and configuration
// are static in YVSDKModel and thus shared by the models of a test.
class YVModels : public ServiceTest {
 protected:
  // Waits for the one report a delegate call gives.
  Finish await(const std::shared_ptr<RecordingDelegate>& delegate, size_t count = 1) {
    // The count is a running total for the delegate, not the number of new reports: with one
    // delegate used for three calls, the third is awaited with 3 and read from index 2. On a
    // timeout the stand-by Finish has tag -1 and no success, so the caller's own expectations fail
    // too instead of reading past the end.
    EXPECT_TRUE(waitFor([&] { return delegate->finished.size() >= count; }));
    return delegate->finished.size() >= count ? delegate->finished[count - 1] : Finish{-1, false, "timeout"};
  }

  // A raw call with the common members (what the liveness screen's model will send).
  std::optional<std::string> sendRaw(Json envelope, const char* idKey) {
    // The id is taken out of the answer in the fill step, while the completion handler only marks
    // the end. An answer that lacks the id therefore still ends the wait and gives nullopt.
    auto probe = ProbeModel::create();
    std::optional<std::string> id;
    bool done = false;
    probe->fill = [&](const Json& answer) {
      id = platform::json::stringForKey(answer["body"], idKey);
      return true;
    };
    probe->doRequest_withTag_withCompletionHandler(std::move(envelope), 9,
                                                   [&](std::int64_t, bool, const auto&) { done = true; });
    EXPECT_TRUE(waitFor([&] { return done; }));
    return id;
  }

  // A binding model that has opened its session and uploaded both card sides and a liveness result.
  std::shared_ptr<YVBindModel> preparedBinding(const std::string& uid, bool withFaceCard = false) {
    // Sets the members that registration requires, then runs session start and the uploads
    // strictly one after another. The wait after each step matters because a second call on the
    // same model cancels the one in progress.
    auto bind = YVBindModel::initWithUid(uid);
    bind->setMobileNo("13800000000");
    bind->setMemberName("张三");
    bind->setIdcard(kIdcard);
    auto delegate = std::make_shared<RecordingDelegate>();
    bind->checkExistWithTag_withModelDelegate(0, delegate);
    EXPECT_TRUE(await(delegate, 1).success);
    // The front's id ends up in imgId3 and the back's in imgId4. Both uploads report to the
    // delegate already used for the session start, hence the counts 2 and 3.
    bind->uploadIDcardImage_isHead_withTag_withModelDelegate(fixtureImage("card_front.jpg"), true, 2, delegate);
    EXPECT_TRUE(await(delegate, 2).success);
    bind->uploadIDcardImage_isHead_withTag_withModelDelegate(fixtureImage("card_back.jpg"), false, 3, delegate);
    EXPECT_TRUE(await(delegate, 3).success);
    auto live = YVLiveModel::create();
    std::string faceJpeg = platform::base64::encode(readFixture("face.jpg"));
    // The liveness ids are obtained with raw calls and set by hand, so no camera or liveness
    // screen is involved.
    live->setImgId(sendRaw(Json{{"type", "UPLOAD_IMG_V3"}, {"uid", uid},
                                {"body", {{"type", "FM"}, {"autoShoot", 1}, {"img", faceJpeg}}}},
                           "imgId"));
    // With a hand-held card the photo is uploaded twice, as the full picture and as the portrait.
    // These two ids take the place of the plain face id at registration, which then sends four ids
    // instead of three.
    if (withFaceCard) {
      auto card = YVFaceCardModel::create();
      card->setImgId(sendRaw(Json{{"type", "UPLOAD_IMG_V3"}, {"uid", uid}, {"types", "full"},
                                  {"body", {{"type", "FM"}, {"autoShoot", 1}, {"img", faceJpeg}}}},
                             "imgId"));
      card->setImgFaceId(sendRaw(Json{{"type", "UPLOAD_IMG_V3"}, {"uid", uid}, {"types", "face"},
                                      {"body", {{"type", "IFC"}, {"autoShoot", 1}, {"img", faceJpeg}}}},
                                 "imgId"));
      live->setFcModel(card);
    }
    live->setVideoId(sendRaw(Json{{"type", "UPLOAD_VIDEO_V3"}, {"uid", uid},
                                  {"body", {{"type", "SPEECH"}, {"vcode", "光看强军"}, {"video", platform::base64::encode(tinyMP4())}}}},
                             "videoId"));
    // Checked here because a missing video id would otherwise show up only later, as a
    // registration refused locally with MSG-0001.
    EXPECT_TRUE(live->imgId());
    EXPECT_TRUE(live->videoId());
    bind->setLiveModel(live);
    return bind;
  }
};

}  // namespace

// Follows one user id through its whole life: session start, uploads, registration, reading the
// record back, and a second registration that the service turns down. The steps build on each
// other, so their order can't be changed.
TEST_F(YVModels, BindingFromSessionStartToMemberRecord) {
  // The record in the registration answer and the first read after it still show 0; the second
  // read shows 1.
  service->setCheckReadsUntilPassed(2);
  auto bind = preparedBinding("flow-1");
  // The service has not seen this user id before, so the session start reports it as free. The
  // same check gives true for the second model further down.
  EXPECT_FALSE(bind->exist_uid());
  ASSERT_TRUE(YVSDKModel::sessionId());
  EXPECT_EQ(YVSDKModel::sessionId()->size(), 32u);
  ASSERT_TRUE(bind->imgId3() && bind->imgId4());
  // The card images went up as JPEG.
  auto front = service->upload(*bind->imgId3());
  // ASSERT rather than EXPECT, since the next lines dereference the stored upload.
  ASSERT_TRUE(front);
  EXPECT_EQ(front->type, "IF");
  EXPECT_TRUE(platform::decodeJPEG(front->data).ok());

  auto delegate = std::make_shared<RecordingDelegate>();
  bind->toRegisterWithTag_withModelDelegate(7, delegate);
  Finish registered = await(delegate);
  EXPECT_TRUE(registered.success) << registered.code.value_or("");
  EXPECT_EQ(registered.tag, 7);
  auto detail = bind->memberDetail();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->uid, "flow-1");
  EXPECT_EQ(detail->memberModel->memberName, "张三");
  // The record refers to the card front by the very id the upload returned, which ties the two
  // calls together.
  EXPECT_EQ(detail->idcardModel->front_imgId, bind->imgId3());
  EXPECT_EQ(detail->checkStatus_idcardFront, 0);
  // Name and number are locked while the front's check state is 0. MemberChangesOnABoundUser shows
  // the state in which they open up.
  EXPECT_FALSE(detail->canEditNameAndIdcard());
  ASSERT_TRUE(detail->idcardModel->front_imgUrl);
  EXPECT_EQ(detail->memberModel->imgUrls->size(), 1u);  // the face photo

  // The stored image comes back at its address, over the same host.
  std::string url = *detail->idcardModel->front_imgUrl;
  // The record holds a full address but the request takes a path, so scheme and host are cut off
  // and the rest is kept from "/yvsdk/" on.
  std::string path = url.substr(url.find("/yvsdk/"));
  std::optional<platform::Data> served;
  YVNetworkRequest::create()->getDataWithPath_forTag_callback(
      path, 11, [&](const auto&, const Json& params, std::int64_t tag, const auto& data, const auto& error) {
        EXPECT_TRUE(params.empty());
        EXPECT_EQ(tag, 11);
        EXPECT_FALSE(error);
        // A failed download stores empty data, so the wait below still ends and the failure
        // appears as a mismatch with the uploaded bytes.
        served = data.value_or(platform::Data{});
      });
  ASSERT_TRUE(waitFor([&] { return served.has_value(); }));
  EXPECT_EQ(*served, front->data);

  // Check states move from 0 to 1 after the configured number of reads.
  auto members = YVMemberDetailModel::create();
  // A separate model that knows nothing but the user id, so the states it shows come from the
  // service and not from the registration answer kept in the binding model.
  members->setUid("flow-1");
  auto readDelegate = std::make_shared<RecordingDelegate>();
  members->getMemberDetailWithTag_withModelDelegate(1, readDelegate);
  EXPECT_TRUE(await(readDelegate, 1).success);
  EXPECT_EQ(members->memberDetail()->checkStatus_video, 0);
  members->getMemberDetailWithTag_withModelDelegate(2, readDelegate);
  EXPECT_TRUE(await(readDelegate, 2).success);
  EXPECT_EQ(members->memberDetail()->checkStatus_idcardFront, 1);
  EXPECT_EQ(members->memberDetail()->checkStatus_video, 1);

  // A second session start sees the bound user id; registering again is refused with result code 4.
  auto again = preparedBinding("flow-1");
  EXPECT_TRUE(again->exist_uid());
  EXPECT_TRUE(again->exist_mobileno());
  std::optional<Result> result;
  auto binder = YVBinder::initWithBindModel(again);
  // The returned 0 says nothing about the outcome: the refusal arrives later, through the
  // callback, as code 4.
  EXPECT_EQ(binder->bindWithCallback([&](int code, const auto& message) { result = Result{code, message}; }), 0u);
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_EQ(result->code, 4);
  EXPECT_EQ(result->message, "失败");
}

// The request must carry the ids in the order front, back, full picture, portrait, so the two ids
// of the hand-held card are at index 2 and 3.
TEST_F(YVModels, RegistrationSendsFourIdsWithAHandHeldCard) {
  auto bind = preparedBinding("card-1", true);
  auto delegate = std::make_shared<RecordingDelegate>();
  service->clearReceivedCalls();
  bind->toRegisterWithTag_withModelDelegate(8, delegate);
  EXPECT_TRUE(await(delegate).success);
  Json sent = Json::parse(service->receivedCalls().back().rawBody);
  ASSERT_EQ(sent["body"]["imgIds"].size(), 4u);
  EXPECT_EQ(sent["body"]["imgIds"][2], *bind->liveModel()->fcModel()->imgId());
  EXPECT_EQ(sent["body"]["imgIds"][3], *bind->liveModel()->fcModel()->imgFaceId());
  // False because name and number are sent as the model holds them. Passing a different name makes
  // it true, as the last test in this file shows.
  EXPECT_EQ(sent["body"]["modified"], false);
  EXPECT_EQ(sent["body"]["device"]["vendor"], "Apple");
  EXPECT_EQ(sent["body"]["videoId"], *bind->liveModel()->videoId());
  EXPECT_FALSE(bind->memberDetail()->idcardModel->front_faceImgId->empty());
}

// Works on the model alone, without a request. The list is built in a fixed order and stops at the
// first id that is not set, so a later id never moves up into an earlier place.
TEST_F(YVModels, ImageIdsEndBeforeTheFirstMissingOne) {
  auto bind = YVBindModel::initWithUid("u");
  auto live = YVLiveModel::create();
  live->setImgId("face");
  bind->setLiveModel(live);
  // The face id is set, but the front comes first and is missing, so the list is empty.
  EXPECT_EQ(bind->imgIds(), Json::array());
  bind->setImgId3("front");
  EXPECT_EQ(bind->imgIds(), Json({"front"}));
  bind->setImgId4("back");
  EXPECT_EQ(bind->imgIds(), Json({"front", "back", "face"}));
  auto card = YVFaceCardModel::create();
  card->setImgId("full");
  card->setImgFaceId("portrait");
  live->setFcModel(card);
  // Once a face card model is attached, its two ids replace "face" in the third place.
  EXPECT_EQ(bind->imgIds(), Json({"front", "back", "full", "portrait"}));
  card->setImgId(std::nullopt);
  // With the full picture's id gone the list stops after the back: the portrait is not sent on its
  // own, and "face" does not return as a substitute.
  EXPECT_EQ(bind->imgIds(), Json({"front", "back"}));
  // an empty id is an id: only a missing one ends the list
  card->setImgId(std::string());
  bind->setImgId3(std::string());
  EXPECT_EQ(bind->imgIds(), Json({"", "back", "", "portrait"}));
}

// A registration that lacks a required member ends with MSG-0001 on the client. The refusal is
// delivered like a real answer, from the run loop after the call has returned, so callers see the
// same order of events in both cases.
TEST_F(YVModels, RegistrationWithMissingMembersIsRefusedWithoutBeingSent) {
  auto bind = YVBindModel::initWithUid("missing-1");
  bind->setMemberName("张三");
  bind->setIdcard(kIdcard);
  auto live = YVLiveModel::create();
  live->setImgId("x");
  bind->setLiveModel(live);  // no video id
  service->clearReceivedCalls();
  auto delegate = std::make_shared<RecordingDelegate>();
  bind->toRegisterWithTag_withModelDelegate(7, delegate);
  // The begin report comes during the call itself, whereas the finish report has to wait for the
  // loop.
  EXPECT_EQ(delegate->begun, std::vector<std::int64_t>{7});
  EXPECT_TRUE(delegate->finished.empty());  // never from inside the call
  Finish finish = await(delegate);
  EXPECT_FALSE(finish.success);
  EXPECT_EQ(finish.code, "MSG-0001");
  EXPECT_FALSE(bind->isLoading());

  // Through the completion block too, and once only; a later call supersedes a pending refusal.
  std::vector<std::optional<std::string>> codes;
  bind->setMemberName(std::nullopt);
  // Both calls are refused, but the second one is made before the loop runs, so the first refusal
  // is dropped and its block is not called.
  bind->toRegisterWithTag_withCompletionHandler(1, [&](std::int64_t, bool, const auto& code) { codes.push_back(code); });
  bind->toRegisterWithTag_withCompletionHandler(2, [&](std::int64_t tag, bool, const auto& code) {
    EXPECT_EQ(tag, 2);
    codes.push_back(code);
  });
  ASSERT_TRUE(waitFor([&] { return !codes.empty(); }));
  // Gives a superseded refusal the chance to arrive late. Without this the test could stop right
  // after the first report and miss a second one.
  platform::RunLoop::main().drain();
  EXPECT_EQ(codes, std::vector<std::optional<std::string>>{std::string("MSG-0001")});
  // Covers the three refusals above together: none of them reached the service.
  EXPECT_TRUE(service->receivedCalls().empty());

  // A pending refusal that is cancelled, or replaced by a refusal of the block form, is no longer loading.
  bind->setMemberName(std::nullopt);
  auto quiet = std::make_shared<RecordingDelegate>();
  bind->toRegisterWithTag_withModelDelegate(7, quiet);
  // In the delegate form the model counts as loading until the pending refusal has been delivered
  // or dropped.
  EXPECT_TRUE(bind->isLoading());
  bind->cancel();
  EXPECT_FALSE(bind->isLoading());
  bind->toRegisterWithTag_withModelDelegate(7, quiet);
  // Replaces the delegate's refusal with one of the block form, which leaves the model not loading
  // even before its own report has been delivered.
  bind->toRegisterWithTag_withCompletionHandler(1, [](std::int64_t, bool, const auto&) {});
  EXPECT_FALSE(bind->isLoading());
  platform::RunLoop::main().drain();
  // The delegate was used for two calls, one cancelled and one superseded, and must hear the end
  // of neither.
  EXPECT_TRUE(quiet->finished.empty());
}

// Empty texts are values: a registration with an empty name, number and video id is sent as given.
TEST_F(YVModels, RegistrationWithEmptyMembersIsSent) {
  auto bind = YVBindModel::initWithUid("empty-1");
  bind->setMemberName(std::string());
  bind->setIdcard(std::string());
  // No image id is set anywhere, so the list of ids is empty. That doesn't hold the registration
  // back, while a missing name or video id does.
  auto live = YVLiveModel::create();
  live->setVideoId(std::string());
  bind->setLiveModel(live);
  service->clearReceivedCalls();
  auto delegate = std::make_shared<RecordingDelegate>();
  bind->toRegisterWithTag_withModelDelegate(7, delegate);
  // The outcome is left unchecked because only the request matters here. The wait is still needed
  // so that the call has been recorded.
  await(delegate);
  auto calls = service->receivedCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, "REGISTER_V3");
  Json sent = Json::parse(calls[0].rawBody);
  EXPECT_EQ(sent["body"]["memberName"], "");
  EXPECT_EQ(sent["body"]["idcard"], "");
  EXPECT_EQ(sent["body"]["videoId"], "");
}

// Runs one session start per table row. An answer that is rejected leaves the configuration alone.
// An accepted one is applied key by key: a missing or zero quality keeps 14, a missing character
// set keeps the default, but a missing compress setting turns compression off.
TEST_F(YVModels, SessionStartAnswersAndConfigurationRules) {
  struct Case {
    const char* name;
    std::string body;  // the whole answer
    bool success;
    std::optional<std::string> code;
    float quality;
    bool compress;
    std::string characters;
  };
  // The built-in character set, expected wherever the answer brings none of its own.
  const std::string defaults = "光看强军望科专大多跑开贷少望换愿";
  const std::vector<Case> cases = {
      {"only code", R"({"code":"0"})", false, "-1", 14.0f, true, defaults},
      {"body a string", R"({"code":"0","body":"x"})", false, "-1", 14.0f, true, defaults},
      {"configMap a string", R"({"code":"0","body":{"sessionId":"s","configMap":"x"}})", false, "-1", 14.0f, true,
       defaults},
      {"quality 0 kept, compress absent", R"({"code":"0","body":{"sessionId":"s","configMap":{"idcard_qualityV2_min":0}}})",
       true, "0", 14.0f, false, defaults},
      {"no configMap", R"({"code":"0","body":{"uidExist":"1","sessionId":"s"}})", true, "0", 14.0f, false, defaults},
      {"values as strings", R"({"code":"0","body":{"sessionId":"s","configMap":{"idcard_qualityV2_min":"20.5","ios_video_compress":"true","preSetAuthCodeHZSet":"一二"}}})",
       true, "0", 20.5f, true, "一二"},
      {"service code", R"({"code":"MSG-0024"})", false, "MSG-0024", 14.0f, true, defaults},
  };
  for (const auto& c : cases) {
    // The configuration outlives a model. Without the reset, the 20.5 taken over in "values as
    // strings" would still be there for "service code", which expects 14.
    YVSDKModel::resetProcessValuesForTesting();
    YVSDKModel::configWithAppId_withAppSecret(kAppId, kAppSecret);
    // Starts from true so that the two outcomes differ: a rejected answer leaves it true, an
    // accepted answer without the key makes it false.
    YVSDKModel::set_ios_video_compress(true);
    service->setFault("INIT_V3", "", Fault::raw(c.body));
    auto bind = YVBindModel::initWithUid("init-1");
    auto delegate = std::make_shared<RecordingDelegate>();
    bind->checkExistWithTag_withModelDelegate(0, delegate);
    Finish finish = await(delegate);
    EXPECT_EQ(finish.success, c.success) << c.name;
    EXPECT_EQ(finish.code, c.code) << c.name;
    EXPECT_FLOAT_EQ(YVSDKModel::getIdcard_qualityV2_min(), c.quality) << c.name;
    EXPECT_EQ(YVSDKModel::get_ios_video_compress(), c.compress) << c.name;
    EXPECT_EQ(YVSDKModel::getPreSetAuthCodeHZSet(), c.characters) << c.name;
    // No mobile number was given to the model, yet after the session start it holds an empty text
    // instead of nothing, and the same empty text is in the request checked below the loop.
    EXPECT_EQ(bind->mobileNo(), "") << c.name;
    // This row alone carries uidExist, and as the text "1", so it also shows that a text is read
    // as a flag.
    if (std::string(c.name) == "no configMap") { EXPECT_TRUE(bind->exist_uid()); }
  }
  Json sent = Json::parse(service->receivedCalls().back().rawBody);
  EXPECT_EQ(sent["body"]["mobileNo"], "");
  EXPECT_EQ(sent["body"]["device"]["cid"].get<std::string>().size(), 40u);
}

// An upload counts as successful only if the answer has a body with an image id and a known type.
// Code 0 is not enough: "a" with type "XX" gives -1, just like a missing id or a body that is an
// array.
TEST_F(YVModels, UploadAnswersThatLackWhatIsExpectedFail) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"code":"0","body":{"imgId":"a","type":"XX"}})", "-1"},
      {R"({"code":"0","body":{"type":"IF"}})", "-1"},
      {R"({"code":"0","body":["imgId"]})", "-1"},
      {R"({"code":"0"})", "-1"},
      {R"({"code":"0","body":{"imgId":7,"type":"IB"}})", "0"},  // a number read as a string
  };
  for (const auto& [body, code] : cases) {
    service->setFault("UPLOAD_IMG_V3", "up-1", Fault::raw(body));
    auto bind = YVBindModel::initWithUid("up-1");
    auto delegate = std::make_shared<RecordingDelegate>();
    // Uploads by address instead of by picture. The request then has imgUrl and no img member,
    // which is checked after the loop.
    bind->uploadIDcardImageUrl_isHead_withTag_withModelDelegate("https://example.invalid/a.jpg", false, 4, delegate);
    EXPECT_EQ(await(delegate).code, code) << body;
    // The id 7 arrives as a JSON number and is kept as the text "7", in the back's member because
    // isHead is false.
    if (code == std::optional<std::string>("0")) { EXPECT_EQ(bind->imgId4(), "7"); }
  }
  Json sent = Json::parse(service->receivedCalls().back().rawBody);
  EXPECT_EQ(sent["body"]["imgUrl"], "https://example.invalid/a.jpg");
  EXPECT_FALSE(sent["body"].contains("img"));
  EXPECT_EQ(sent["body"]["autoShoot"], 1);
}

// Shows how failures become the small set of codes a host sees: 6 for a failed HTTP exchange, 5
// for an answer that can't be used, 3 for a stopped app, 2 for a wrong user id.
TEST_F(YVModels, MemberDetailFailuresMapToResultCodes) {
  struct Case {
    Fault fault;
    int code;
    std::optional<std::string> message;
  };
  // The line between error and tolerance lies in the member concerned: "member" as a text makes
  // the whole answer unusable, while "recommend" as a text is passed over and the call succeeds. A
  // service code that isn't known gives 5 without a message.
  const std::vector<Case> cases = {
      {Fault::of(FaultKind::Http500), 6, "网络错误,查看网络连接是否正常"},
      {Fault::of(FaultKind::NonJson), 5, "返回的数据格式不正确"},
      {Fault::of(FaultKind::Truncated), 5, "返回的数据格式不正确"},
      {Fault::raw(""), 5, "返回的数据格式不正确"},
      {Fault::raw(R"({"code":"0","body":"x"})"), 5, "返回的数据格式不正确"},
      {Fault::raw(R"({"code":"0","body":{"member":"x"}})"), 5, "返回的数据格式不正确"},
      {Fault::raw(R"({"code":"0","body":{"idcard":{"front":[]}}})"), 5, "返回的数据格式不正确"},
      {Fault::raw(R"({"code":"0","body":{"recommend":"x","checkStatus":{"video":"2"}}})"), 0, "成功"},
      {Fault::of(FaultKind::CodeZeroWithoutBody), 0, "成功"},
      {Fault::messageCode("MSG-0024"), 3, "APP已停用"},
      {Fault::messageCode("MSG-0028"), 2, "uid为空或错误"},
      {Fault::messageCode("NEW-CODE"), 5, std::nullopt},
      {Fault::raw(R"({"code":null})"), 5, std::nullopt},
      // Nested far deeper than any answer: unreadable, not a crash.
      {Fault::raw(R"({"code":"0","body":{"member":)" + std::string(100000, '[') + std::string(100000, ']') + "}}"), 5,
       "返回的数据格式不正确"},
  };
  for (const auto& c : cases) {
    service->setFault("MEMBER_DETAIL_V3", "md-1", c.fault);
    // A fresh model for each row, so that a record read in one of the successful rows can't be
    // mistaken for the result of a later one.
    auto model = YVMemberDetailModel::create();
    std::optional<Result> result;
    model->getMemberDetailByUid_withTag_withYVCallback(
        "md-1", 3, [&](int code, const auto& message) { result = Result{code, message}; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_EQ(result->code, c.code) << static_cast<int>(c.fault.kind) << c.fault.body;
    EXPECT_EQ(result->message, c.message) << c.fault.body;
    if (c.code == 0) {
      // An answer without uid gives the record the uid that was asked for.
      ASSERT_TRUE(model->memberDetail());
      EXPECT_EQ(model->memberDetail()->uid, "md-1");
    }
  }
  // An unknown user id, answered by the service itself.
  service->clearFaults();
  auto model = YVMemberDetailModel::create();
  std::optional<Result> result;
  model->idcardVerificationForUid_withTag_withYVCallback("nobody",
                                                         4, [&](int code, const auto& message) { result = Result{code, message}; });
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  // The same code 2 as for MSG-0028 in the table, but with a different message, so the code alone
  // doesn't tell the two cases apart.
  EXPECT_EQ(result->code, 2);
  EXPECT_EQ(result->message, "未找到会员");
}

// A wrong secret, an unknown app and a stopped app share code 3; the message alone tells them
// apart.
TEST_F(YVModels, RefusedCredentials) {
  service->addApp("stopped-app", "s", brivan::services::AppState::Disabled);
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, int, std::string>> cases = {
      {kAppId, "wrong", 3, "密钥错误"},
      {"unknown-app", kAppSecret, 3, "appId为空或错误"},
      {"stopped-app", "s", 3, "APP已停用"},
  };
  for (const auto& [appId, secret, code, message] : cases) {
    // The credentials are process-wide, so setting them here affects the model created in the next
    // line and replaces those of the previous row.
    YVSDKModel::configWithAppId_withAppSecret(appId, secret);
    auto model = YVMemberDetailModel::create();
    std::optional<Result> result;
    // The user "u" is never registered in this test. The expected messages still concern the app,
    // which shows that the credentials are judged before the member is looked up.
    model->updateMobileNo_forUid_withTag_withYVCallback("139", "u", 1, [&](int c, const auto& m) { result = Result{c, m}; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_EQ(result->code, code);
    EXPECT_EQ(result->message, message);
  }
}

// Takes one registered user through rename, new card picture, new mobile number and unbinding, and
// compares the service's own record where the answer alone would not prove the change.
TEST_F(YVModels, MemberChangesOnABoundUser) {
  auto bind = preparedBinding("chg-1");
  auto delegate = std::make_shared<RecordingDelegate>();
  bind->toRegisterWithTag_withModelDelegate(7, delegate);
  ASSERT_TRUE(await(delegate).success);

  auto model = YVMemberDetailModel::create();
  model->setUid("chg-1");
  auto screen = std::make_shared<RecordingDelegate>();
  // The check digit is wrong: the weighted sum is 250, 250 mod 11 is 8, which calls for 4, but the
  // number ends in 7. The next number has the sum 174, remainder 9 and so the correct digit 3.
  model->updateWithMemberName_withIDcard_withTag_withModelDelegate("李四", "110101199003077777", 1, screen);
  EXPECT_EQ(await(screen, 1).code, "MSG-0002");  // the service checks the identity number
  model->updateWithMemberName_withIDcard_withTag_withModelDelegate("李四", "110101199003071233", 2, screen);
  Finish renamed = await(screen, 2);
  EXPECT_EQ(renamed.code, "0");
  // Puts the card front alone into state 2, the others into 1. The record has to be read again
  // before the model knows about it.
  service->setCheckStatus(kAppId, "chg-1", 2, 1, 1);
  model->getMemberDetailWithTag_withModelDelegate(3, screen);
  ASSERT_TRUE(await(screen, 3).success);
  // The name differs from the one recognised on the card, and the front must be submitted again.
  EXPECT_TRUE(model->memberDetail()->canEditNameAndIdcard());
  model->updateIDcardImage_isHead_withTag_withModelDelegate(fixtureImage("card_front.jpg"), true, 4, screen);
  EXPECT_TRUE(await(screen, 4).success);
  // An update is held to the same rule as an upload: code 0 with a type but no image id ends as
  // -1.
  service->setFault("UPDATE_IMG_V3", "chg-1", Fault::raw(R"({"code":"0","body":{"type":"IF"}})"));
  model->updateIDcardImage_isHead_withTag_withModelDelegate(fixtureImage("card_front.jpg"), true, 5, screen);
  EXPECT_EQ(await(screen, 5).code, "-1");

  std::optional<Result> mobile;
  model->updateMobileNo_forUid_withTag_withYVCallback("13900000000", "chg-1", 6,
                                                      [&](int c, const auto& m) { mobile = Result{c, m}; });
  ASSERT_TRUE(waitFor([&] { return mobile.has_value(); }));
  EXPECT_EQ(mobile->code, 0);
  EXPECT_EQ(service->member(kAppId, "chg-1")->mobileNo, "13900000000");

  std::optional<Result> card;
  // The user id differs from the one registered above and was never bound in this test; the card
  // upload is accepted all the same.
  model->uploadCardImage_withUid_withTag_withYVCallback(fixtureImage("card_back.jpg"), "host-user", 5,
                                                        [&](int c, const auto& m) { card = Result{c, m}; });
  ASSERT_TRUE(waitFor([&] { return card.has_value(); }));
  EXPECT_EQ(card->code, 0);
  Json sent = Json::parse(service->receivedCalls().back().rawBody);
  EXPECT_EQ(sent["body"]["type"], "BC");

  // Unbinding: reason 4 is "99", no remark is "".
  std::optional<Result> unbound;
  bind->unBindForUid_forReasonCode_forReasonRemark_withTag_withYVCallback("chg-1", 4, std::nullopt, 1,
                                                                         [&](int c, const auto& m) { unbound = Result{c, m}; });
  ASSERT_TRUE(waitFor([&] { return unbound.has_value(); }));
  EXPECT_EQ(unbound->code, 0);
  sent = Json::parse(service->receivedCalls().back().rawBody);
  EXPECT_EQ(sent["uid"], "chg-1");
  EXPECT_EQ(sent["body"]["reasonCode"], "99");
  EXPECT_EQ(sent["body"]["reasonRemark"], "");
  // Unbinding removes the member from the service altogether, so the lookup comes back empty.
  EXPECT_FALSE(service->member(kAppId, "chg-1"));
}

// Unbinding needs nothing from the answer but its code, unlike session start and uploads, where
// code 0 without a body is a failure.
TEST_F(YVModels, UnbindAnsweredWithOnlyTheCodeSucceeds) {
  service->setFault("UNBIND_UID_V3", "", Fault::of(FaultKind::CodeZeroWithoutBody));
  auto bind = YVBindModel::initWithUid("x");
  std::optional<Result> result;
  bind->unBindForUid_forReasonCode_forReasonRemark_withTag_withYVCallback("other", 0, "不用了", 1,
                                                                         [&](int c, const auto& m) { result = Result{c, m}; });
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->message, "成功");
  Json sent = Json::parse(service->receivedCalls().back().rawBody);
  // The user id in the request is the argument "other", not the "x" the model was created with.
  EXPECT_EQ(sent["uid"], "other");
  // Reason codes are given as an index and sent as a two-digit text: 0 becomes "01", while 4
  // becomes "99" in the test above.
  EXPECT_EQ(sent["body"]["reasonCode"], "01");
}

// A model carries one call at a time. Starting another one drops the first without a finish
// report, even though the screen was told that it had begun.
TEST_F(YVModels, SecondCallOnOneModelCancelsTheFirst) {
  service->setFault("MEMBER_DETAIL_V3", "first", Fault::stall(300));
  auto model = YVMemberDetailModel::create();
  auto screen = std::make_shared<RecordingDelegate>();
  model->setUid("first");
  model->getMemberDetailWithTag_withModelDelegate(1, screen);
  EXPECT_TRUE(model->isLoading());
  model->setUid("second");
  model->getMemberDetailWithTag_withModelDelegate(2, screen);
  await(screen);
  // The condition is never met, so the loop runs for the full 0.6 seconds and the stalled first
  // answer has time to show up if it was not cancelled.
  platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(0.6));
  ASSERT_EQ(screen->finished.size(), 1u);
  EXPECT_EQ(screen->finished[0].tag, 2);
  // Two begins stand against one finish, so a screen can't pair them by counting.
  EXPECT_EQ(screen->begun, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(YVModels, SDKDelegateGetsTheMappedResultAndTheRecord) {
  // Overrides both forms of the callback to show how they are connected: the one with the record
  // is called by the model, and the base class version passes code, message and tag on to the
  // shorter one.
  struct Host : YVSDKDelegate {
    std::vector<std::tuple<int, std::optional<std::string>, std::int64_t>> calls;
    std::shared_ptr<YVMemberDetail> detail;
    void yvCallback_withMessage_forTag(std::int32_t code, const std::optional<std::string>& message,
                                       std::int64_t tag) override {
      calls.emplace_back(code, message, tag);
    }
    void yvCallback_withMessage_forTag_withMemberDetail(std::int32_t code, const std::optional<std::string>& message,
                                                        std::int64_t tag,
                                                        const std::shared_ptr<YVMemberDetail>& d) override {
      detail = d;
      // Without this call to the base class the shorter form would not be reached, calls would
      // stay empty and the wait below would time out.
      YVSDKDelegate::yvCallback_withMessage_forTag_withMemberDetail(code, message, tag, d);
    }
  };
  service->setFault("MEMBER_DETAIL_V3", "", Fault::raw(R"({"code":"0","body":{"recommend":{"index":3}}})"));
  auto host = std::make_shared<Host>();
  auto model = YVMemberDetailModel::create();
  model->getMemberDetailByUid_withTag_withSDKDelegate("sdk-1", 12, host);
  ASSERT_TRUE(waitFor([&] { return !host->calls.empty(); }));
  EXPECT_EQ(host->calls[0], std::make_tuple(0, std::optional<std::string>("成功"), std::int64_t{12}));
  ASSERT_TRUE(host->detail);
  // The index is nested in the answer's recommend object and flat in the record.
  EXPECT_EQ(host->detail->recommend_index, 3);
}

// Uses the local store without any service. Caching is off unless switched on, and while it is off
// nothing is exported or written.
TEST(YVBindCache, RoundTripWithImagesAndUseCacheOff) {
  auto bind = YVBindModel::initWithUid("cache-1");
  bind->setMemberName("张三");
  bind->setImgId3("f");
  bind->setImg3big(fixtureImage("card_front.jpg"));
  // The user id is part of the key, so different users have separate entries, and a new model with
  // the same id finds the entry of the old one.
  EXPECT_EQ(bind->getLocalKey(), "YVBindModel-cache-1");
  EXPECT_FALSE(bind->toDictionary());
  EXPECT_FALSE(bind->saveToLocal());
  EXPECT_FALSE(platform::UserDefaults::standard().objectForKey("YVBindModel-cache-1"));

  bind->setUseCache(true);
  ASSERT_TRUE(bind->saveToLocal());
  auto restored = YVBindModel::initWithUid("cache-1");
  restored->setUseCache(true);
  ASSERT_TRUE(restored->readFromLocal());
  EXPECT_EQ(restored->memberName(), "张三");
  EXPECT_EQ(restored->imgId3(), "f");
  // A member that was never set comes back as missing and not as an empty text, a difference that
  // decides whether a registration is sent.
  EXPECT_EQ(restored->idcard(), std::nullopt);
  ASSERT_TRUE(restored->img3big());
  EXPECT_EQ(restored->img3big()->pixelWidth(), bind->img3big()->pixelWidth());
  EXPECT_FALSE(restored->img4big());
  EXPECT_TRUE(restored->deleteFromLocal());
  // The first delete reports that there was an entry, the second that there was none. It also
  // leaves the store clean for the next run.
  EXPECT_FALSE(restored->deleteFromLocal());
  EXPECT_FALSE(restored->readFromLocal());
}

// Reading is all or nothing: one unusable member makes the whole entry count as absent, and the
// model keeps what it had.
TEST(YVBindCache, CorruptEntryReadsAsNoCache) {
  auto& defaults = platform::UserDefaults::standard();
  // From a wrong outermost type to a wrong type inside. The third entry matters most: its name is
  // valid but its picture isn't, so a reader that assigned members one by one would already have
  // overwritten the name.
  const std::vector<Json> corrupt = {
      Json("not a dictionary"),
      Json{{"memberName", 12}},
      Json{{"memberName", "张三"}, {"img3big", Json::binary({1, 2, 3})}},
      Json{{"img4big", "iVBORw0KGgo="}},
  };
  for (const auto& entry : corrupt) {
    defaults.setObject("YVBindModel-cache-2", entry);
    auto bind = YVBindModel::initWithUid("cache-2");
    bind->setUseCache(true);
    bind->setMemberName("原来的");
    EXPECT_FALSE(bind->readFromLocal()) << entry.dump();
    EXPECT_EQ(bind->memberName(), "原来的") << entry.dump();
    EXPECT_FALSE(bind->img3big());
  }
}

// A host is told the outcome once. The first report stands, whatever comes after it.
TEST(YVBindCallback, ReportsAtMostOnceAndGivesABinderOnlyOnSuccess) {
  auto first = YVBindModel::initWithUid("cb");
  std::vector<int> codes;
  first->setYvCallBack([&](int code, const auto&) { codes.push_back(code); });
  first->doCallback_msg(5, "x");
  // Even a success is swallowed after the failure 5 has been reported.
  first->doCallback_msg(0, "成功");
  EXPECT_EQ(codes, std::vector<int>{5});

  for (int code : {0, 4}) {
    auto second = YVBindModel::initWithUid("cb2");
    // Selects the callback form that also receives a binder.
    second->setIsCallback2(true);
    std::vector<std::pair<int, std::shared_ptr<YVBinder>>> calls;
    second->setYvCallBack2([&](int c, const auto&, const std::shared_ptr<YVBinder>& binder) { calls.emplace_back(c, binder); });
    second->doCallback_msg(code, "m");
    second->doCallback_msg(code, "m");
    ASSERT_EQ(calls.size(), 1u);
    if (code == 0) {
      ASSERT_TRUE(calls[0].second);
      // The binder wraps the very same model object, so the host can carry on with the ids and
      // members already collected.
      EXPECT_EQ(calls[0].second->bindModel(), second);
    } else {
      EXPECT_FALSE(calls[0].second);
    }
  }
}

// A name passed with the call goes into the request and the service's record, but the model keeps
// its own. The identity number is unchanged here, so a different name is enough to set the
// modified mark.
TEST_F(YVModels, RegistrationWithOtherNameIsMarkedModifiedAndLeavesTheModel) {
  auto bind = preparedBinding("mod-1");
  auto delegate = std::make_shared<RecordingDelegate>();
  bind->toRegisterWithName_withIDcard_withTag_withModelDelegate("李四", kIdcard, 7, delegate);
  EXPECT_TRUE(await(delegate).success);
  Json sent = Json::parse(service->receivedCalls().back().rawBody);
  EXPECT_EQ(sent["body"]["modified"], true);
  EXPECT_EQ(sent["body"]["memberName"], "李四");
  EXPECT_EQ(bind->memberName(), "张三");
  EXPECT_EQ(service->member(kAppId, "mod-1")->memberName, "李四");
}
