// Message codes, result codes, common members, device facts and the answer reading of the model base.
#include <gtest/gtest.h>

#include "platform/device/Device.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/System.h"
#include "verification/Models/YVSDKModel.h"
#include "verification/Tools/SYSI.h"
#include "TestModels.h"

using namespace brivan;
using platform::Json;

using yvtest::ProbeModel;
using yvtest::RecordingDelegate;

TEST(YVMessageCodes, TableHasTheThirtyThreeTextsAndNothingElse) {
  // The count guards against a text being added or lost without notice, since only some of the
  // entries are compared one by one.
  EXPECT_EQ(YVNetModel::apicodeDic().size(), 33u);
  EXPECT_EQ(YVNetModel::getCodeDescription("0"), "成功");
  EXPECT_EQ(YVNetModel::getCodeDescription("-1"), "返回的数据格式不正确");
  EXPECT_EQ(YVNetModel::getCodeDescription("-2"), "网络错误,查看网络连接是否正常");
  EXPECT_EQ(YVNetModel::getCodeDescription("MSG-0016"), "更新失败：未找到记录");
  EXPECT_EQ(YVNetModel::getCodeDescription("MSG-0029"), "uid已经存在");
  // MSG-9999 is an entry of its own and not a fallback: the unlisted MSG-0030 on the next line
  // gives no text at all.
  EXPECT_EQ(YVNetModel::getCodeDescription("MSG-9999"), "其它错误");
  EXPECT_EQ(YVNetModel::getCodeDescription("MSG-0030"), std::nullopt);
  EXPECT_EQ(YVNetModel::getCodeDescription(std::nullopt), std::nullopt);
}

TEST(YVMessageCodes, ResultCodeMapping) {
  // Codes fall into a few results, and 5 catches the rest: known codes without a result of their
  // own, such as MSG-0001, an unknown text, and no code. The network code -2 keeps its own result,
  // 6, so that it can be told from an unreadable answer, which is 5.
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {"0", 0},        {"MSG-0021", 5}, {"MSG-0007", 5}, {"MSG-0029", 4}, {"MSG-0028", 2}, {"MSG-0025", 2},
      {"MSG-0008", 2}, {"MSG-0023", 3}, {"MSG-0024", 3}, {"MSG-0026", 3}, {"MSG-0027", 3}, {"MSG-0001", 5},
      {"MSG-0002", 5}, {"MSG-9999", 5}, {"-1", 5},       {"-2", 6},       {"MSG-0003", 5}, {"nonsense", 5},
      {std::nullopt, 5}};
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(YVSDKModel::getResultCodeByModelCode(code), expected) << code.value_or("<none>");
  }
}

TEST(YVModelBase, NotRoundingRoundsTowardMinusInfinityInPlainNotation) {
  EXPECT_EQ(YVNetModel::notRounding_afterPoint(414.0f, 0), "414");
  // Ordinary rounding would give 376 here.
  EXPECT_EQ(YVNetModel::notRounding_afterPoint(375.9f, 0), "375");
  EXPECT_EQ(YVNetModel::notRounding_afterPoint(3.14159f, 2), "3.14");
  // The number of places is an upper limit: no zeros are added, so this is 2.5 and not 2.500.
  EXPECT_EQ(YVNetModel::notRounding_afterPoint(2.5f, 3), "2.5");
  // Rounding goes down and not toward zero, so a negative value moves away from zero: -1.25
  // becomes -1.3.
  EXPECT_EQ(YVNetModel::notRounding_afterPoint(-1.25f, 1), "-1.3");
  EXPECT_EQ(YVNetModel::notRounding_afterPoint(-2.0f, 0), "-2");
}

TEST(YVModelBase, DeviceFacts) {
  auto& s = platform::Settings::shared();
  // These settings belong to the whole process, so they are put back at the end of the test;
  // otherwise later tests would see this screen size and machine.
  s.set(platform::settings::kScreenWidth, "414");
  s.set(platform::settings::kScreenHeight, "736");
  s.set(platform::settings::kHardwareMachine, "iPhone8,4");
  Json device = YVNetModel::getDeviceInfo();
  EXPECT_EQ(device["resolution"], "414,736");
  EXPECT_EQ(device["vendor"], "Apple");
  EXPECT_EQ(device["model"], "iPhone SE");
  // Name and version are joined by a hyphen here, while the common member `os` joins them with a
  // space.
  EXPECT_EQ(device["os"], SYSI::systemName() + "-" + SYSI::systemVersion());
  std::string cid = device["cid"];
  // Forty lowercase hexadecimal digits are the 20 bytes of a SHA-1 value.
  EXPECT_EQ(cid.size(), 40u);
  EXPECT_EQ(cid.find_first_not_of("0123456789abcdef"), std::string::npos);
  s.reset(platform::settings::kScreenWidth);
  s.reset(platform::settings::kScreenHeight);
  s.reset(platform::settings::kHardwareMachine);
}

TEST(YVDeviceFacts, UuidIsTheStableSha1OfTheVendorIdentifier) {
  std::string first = SYSI::uuid();
  // The expected value is worked out again from the identifier, so a change of hash or of hex form
  // fails here even if the result remains stable.
  EXPECT_EQ(first, platform::hexString(platform::sha1(platform::device::identifierForVendor())));
  EXPECT_EQ(SYSI::uuid(), first);
}

TEST(YVDeviceFacts, MachineTable) {
  EXPECT_EQ(SYSI::deviceModelDecForMachine("iPhone8,4"), "iPhone SE");
  EXPECT_EQ(SYSI::deviceModelDecForMachine("x86_64"), "iPhone Simulator");
  EXPECT_EQ(SYSI::deviceModelDecForMachine("iPhone1,1"), "iPhone 2G (A1203)");
  EXPECT_EQ(SYSI::deviceModelDecForMachine("iPad2,4"), "iPad 2 (A1395+New Chip)");
  EXPECT_EQ(SYSI::deviceModelDecForMachine("iPad6,8"), "iPad Pro 12.9");
  // A machine that is not in the table comes back as it is, and so does the empty string, so a
  // caller gets a usable name for newer devices.
  EXPECT_EQ(SYSI::deviceModelDecForMachine("iPhone10,3"), "iPhone10,3");
  EXPECT_EQ(SYSI::deviceModelDecForMachine(""), "");
}

TEST(YVCommonMembers, AbsentValuesAreLeftOutAndConfigurationReplacesThem) {
  YVSDKModel::resetProcessValuesForTesting();
  auto model = ProbeModel::create();
  // The caller's own appId is removed, not kept: common members win over the parameters even when
  // they have no value. Other parameters, such as type, pass through.
  Json before = model->prepareParam(Json{{"type", "INIT_V3"}, {"uid", "u"}, {"appId", "stale"}});
  EXPECT_FALSE(before.contains("appId"));
  EXPECT_FALSE(before.contains("appSecret"));
  EXPECT_FALSE(before.contains("os"));
  EXPECT_EQ(before["sdkversion"], "35");
  // Before any session is set the member is present but empty. That differs from a session set to
  // nullopt, which removes the member.
  EXPECT_EQ(before["sessionId"], "");
  EXPECT_EQ(before["type"], "INIT_V3");

  YVSDKModel::configWithAppId_withAppSecret("a1", "s1");
  // The second configuration replaces the first completely. `os` also appears only after
  // configuring.
  YVSDKModel::configWithAppId_withAppSecret("a2", "s2");
  YVSDKModel::setSessionId("sess");
  Json after = model->prepareParam(Json::object());
  EXPECT_EQ(after["appId"], "a2");
  EXPECT_EQ(after["appSecret"], "s2");
  EXPECT_EQ(after["os"], SYSI::systemName() + " " + SYSI::systemVersion());
  EXPECT_EQ(after["sessionId"], "sess");
  // An INIT_V3 answer without a session id leaves none, so the member goes.
  YVSDKModel::setSessionId(std::nullopt);
  EXPECT_FALSE(model->prepareParam(Json::object()).contains("sessionId"));
  YVSDKModel::resetProcessValuesForTesting();
}

TEST(YVConfigurationValues, SetterRules) {
  YVSDKModel::resetProcessValuesForTesting();
  EXPECT_EQ(YVSDKModel::getPreSetAuthCodeHZSet(), "光看强军望科专大多跑开贷少望换愿");
  EXPECT_FLOAT_EQ(YVSDKModel::getIdcard_qualityV2_min(), 14.0f);
  // No pool and a quality of 0 are ignored, so the defaults stay in force. The device list has no
  // default, so none stays none.
  YVSDKModel::setPreSetAuthCodeHZSet(std::nullopt);
  YVSDKModel::setIdcard_qualityV2_min(0);
  YVSDKModel::setFacecard_device_type(std::nullopt);
  EXPECT_EQ(YVSDKModel::getPreSetAuthCodeHZSet(), "光看强军望科专大多跑开贷少望换愿");
  EXPECT_FLOAT_EQ(YVSDKModel::getIdcard_qualityV2_min(), 14.0f);
  EXPECT_EQ(YVSDKModel::getFacecard_device_type(), std::nullopt);
  YVSDKModel::setPreSetAuthCodeHZSet("一二三");
  YVSDKModel::setIdcard_qualityV2_min(9.5f);
  YVSDKModel::set_ios_video_compress(true);
  YVSDKModel::setFacecard_device_type("iPhone SE");
  EXPECT_EQ(YVSDKModel::getPreSetAuthCodeHZSet(), "一二三");
  EXPECT_FLOAT_EQ(YVSDKModel::getIdcard_qualityV2_min(), 9.5f);
  EXPECT_TRUE(YVSDKModel::get_ios_video_compress());
  EXPECT_EQ(YVSDKModel::getFacecard_device_type(), "iPhone SE");
  YVSDKModel::set_ios_video_compress(false);
  EXPECT_FALSE(YVSDKModel::get_ios_video_compress());
  // The values outlive the test, so they are cleared again for the tests that follow.
  YVSDKModel::resetProcessValuesForTesting();
}

// The failure table of the answer reading, fed straight into the delegate path.
TEST(YVAnswerReading, FailureTable) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    bool transportError;
    bool fillResult;
    bool expectSuccess;
    // The code that reaches the delegate. Empty means that the answer had no code in text form,
    // which also counts as a failure.
    std::optional<std::string> expectCode;
    // Whether the model was asked to read the answer at all; that happens only after a success
    // code.
    bool expectFill;
  };
  // The rows follow the order of the checks. A transport error wins over any bytes and gives -2;
  // bytes that are missing or not a JSON object give -1; then a code other than "0" is passed on
  // unchanged, even an unknown one. Only a text "0" reaches fill, and a refusal there turns the
  // success into -1. The number 0 is not the text "0".
  const std::vector<Case> cases = {
      {"transport error", std::nullopt, true, true, false, "-2", false},
      {"http error with bytes", R"({"code":"0"})", true, true, false, "-2", false},
      {"no bytes", std::nullopt, false, true, false, "-1", false},
      {"empty", "", false, true, false, "-1", false},
      {"not json", "<html>", false, true, false, "-1", false},
      {"truncated", R"({"code":"0","bo)", false, true, false, "-1", false},
      {"top-level string", R"("0")", false, true, false, "-1", false},
      {"top-level array", R"([{"code":"0"}])", false, true, false, "-1", false},
      {"success", R"({"code":"0","body":{}})", false, true, true, "0", true},
      {"fill refuses", R"({"code":"0"})", false, false, false, "-1", true},
      {"service code", R"({"code":"MSG-0008"})", false, true, false, "MSG-0008", false},
      {"unknown code", R"({"code":"XYZ"})", false, true, false, "XYZ", false},
      {"missing code", R"({"body":{}})", false, true, false, std::nullopt, false},
      {"number zero is no success", R"({"code":0,"body":{}})", false, true, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto model = ProbeModel::create();
    bool fillResult = c.fillResult;
    model->fill = [fillResult](const Json&) { return fillResult; };
    // The test has to hold the delegate itself, because the request does not keep it alive.
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = YVNetworkRequest::create();
    request->setArgument(delegate);
    std::optional<platform::Data> bytes;
    if (c.bytes) bytes = platform::dataFromString(*c.bytes);
    std::optional<platform::Error> error;
    if (c.transportError) error = platform::Error::make(platform::kURLErrorDomain, -1004, "no connection");
    model->callback_forParams_forTag_responseData_error(request, Json{{"type", "X"}}, 4, bytes, error);
    // Stops the test here if no result came, as the lines below read the first element.
    ASSERT_EQ(delegate->finished.size(), 1u) << c.name;
    EXPECT_EQ(delegate->finished[0].success, c.expectSuccess) << c.name;
    EXPECT_EQ(delegate->finished[0].code, c.expectCode) << c.name;
    EXPECT_EQ(model->fillCalls > 0, c.expectFill) << c.name;
  }
}

TEST(YVAnswerReading, ExceptionInsideFillIsAFailedRead) {
  auto model = ProbeModel::create();
  // at() throws for the missing key, so fill neither accepts nor refuses. The exception must not
  // leave the callback, and the result is the same -1 as for a refusal.
  model->fill = [](const Json& answer) { return answer.at("body").at("missing").get<bool>(); };
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = YVNetworkRequest::create();
  request->setArgument(delegate);
  model->callback_forParams_forTag_responseData_error(request, Json::object(), 1,
                                                      platform::dataFromString(R"({"code":"0","body":{}})"), {});
  ASSERT_EQ(delegate->finished.size(), 1u);
  EXPECT_FALSE(delegate->finished[0].success);
  EXPECT_EQ(delegate->finished[0].code, "-1");
}

TEST(YVAnswerReading, GoneDelegateDropsTheAnswerUnread) {
  auto model = ProbeModel::create();
  auto request = YVNetworkRequest::create();
  {
    // The delegate lives only inside this block, so the request points to nothing by the time the
    // answer arrives.
    auto delegate = std::make_shared<RecordingDelegate>();
    request->setArgument(delegate);
  }
  model->callback_forParams_forTag_responseData_error(request, Json::object(), 1,
                                                      platform::dataFromString(R"({"code":"0"})"), {});
  // The answer carries a success code, so fill would have run had the delegate still been there.
  EXPECT_EQ(model->fillCalls, 0);
  EXPECT_FALSE(model->isLoading());
}
