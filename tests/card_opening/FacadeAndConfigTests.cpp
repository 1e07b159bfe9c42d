// The facade's registration and step codes, the configuration, and the small category rules.
#include <gtest/gtest.h>

#include "BrivanKitVersionConfig.h"

#include <filesystem>
#include <fstream>

#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Models/BVKOrder.h"
#include "card_opening/Tools/BVKStepCode.h"
#include "card_opening/Tools/BVKitString.h"
#include "card_opening/Tools/DeviceInfo.h"
#include "card_opening/Tools/PMNetworking/PMHTTPSessionManager.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Settings.h"
#include "platform/storage/Bundle.h"
#include "platform/testing/TestEnvironment.h"
#include "verification/Models/YVSDKModel.h"
#include "verification/YVSDK.h"

using namespace brivan;

// Checks the parts of the kit that need no server: turning step masks into codes, keeping
// registration data, naming devices, decoding bridge payloads and filling orders. The
// configuration, the verification client's credentials and the platform settings are shared by the
// whole process, so tests that assert on registration register their own values first, and tests
// that change settings reset them at the end. A changed bundle path is followed by a bundle reset,
// both when it is set and when it is undone.
TEST(CardOpeningBrivanKitStepCode, MapsTheHighestSetBitOfTheEightSteps) {
  // The optional tells an empty code from no code. 24 is 16 + 8, so bit 16 decides and gives
  // CARD_AUDIT; 255 has 128 on top and gives the empty code. A top bit above 128 gives no code at
  // all, even when lower bits are set, as in UINT64_MAX.
  const std::pair<std::uint64_t, std::optional<std::string>> cases[] = {
      {1, "CARD_PANEL"},     {2, "PACKAGE_SELECTION"}, {4, "UPLOAD_DATA"},   {8, "CARD_PAY"},
      {16, "CARD_AUDIT"},    {32, "CARD_WRITING"},     {64, "CARD_ACTIVATE"}, {128, ""},
      {3, "PACKAGE_SELECTION"}, {0, std::nullopt},     {256, std::nullopt},  {UINT64_MAX, std::nullopt},
      {255, ""},             {24, "CARD_AUDIT"},
  };
  for (const auto& [step, code] : cases) EXPECT_EQ(BrivanKit::stepCodeWithStep(step), code) << "step " << step;
}

TEST(CardOpeningBrivanKitRegistration, StepsFormStoresNoKeyAndLeavesTheVerificationClientAlone) {
  // Set before the registration, so that the last two checks would notice the steps form
  // overwriting the host's own credentials.
  YVSDK::configWithAppId_withAppSecret("host-own-id", "host-own-secret");
  // 9 is 8 + 1, so steps 1 and 8 belong to the host: the answer is false for each of them, true
  // for 2, and false for 3 (2 + 1), since one host bit is enough to refuse the mask.
  BrivanKit::registerApp_steps("app-9", 9);
  auto config = BVKConfig::defaultConfig();
  EXPECT_TRUE(config->isRegistered());
  EXPECT_EQ(config->appId(), "app-9");
  EXPECT_FALSE(config->appKey());
  EXPECT_FALSE(config->isSDKImplementSteps(1));
  EXPECT_FALSE(config->isSDKImplementSteps(8));
  EXPECT_TRUE(config->isSDKImplementSteps(2));
  EXPECT_FALSE(config->isSDKImplementSteps(3));  // one of its bits is the host's
  EXPECT_EQ(YVSDKModel::clientAppId(), "host-own-id");
  EXPECT_EQ(YVSDKModel::clientAppSecret(), "host-own-secret");
}

TEST(CardOpeningBrivanKitRegistration, KeyFormConfiguresTheVerificationClientWithTheKitsCredentials) {
  // Must come before the key form below, which hands these two settings to the verification client
  // as it registers.
  platform::Settings::shared().set(platform::settings::kVerificationAppId, "0123456789abcdef0123456789abcdef");
  platform::Settings::shared().set(platform::settings::kVerificationAppSecret, "SECRET0123456789SECRET0123456789");
  // Leaves another id and the steps value 4 behind, so the second registration shows both what it
  // replaces and what it keeps.
  BrivanKit::registerApp_steps("first", 4);
  BrivanKit::registerApp_appKey("app-1", "key-1");
  auto config = BVKConfig::defaultConfig();
  EXPECT_EQ(config->appId(), "app-1");
  EXPECT_EQ(config->appKey(), "key-1");
  EXPECT_EQ(config->steps(), 4u);  // registration leaves what it does not set
  EXPECT_EQ(YVSDKModel::clientAppId(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(YVSDKModel::clientAppSecret(), "SECRET0123456789SECRET0123456789");
  platform::Settings::shared().resetAll();
}

TEST(CardOpeningBVKConfig, DeviceFactsAreComputedOnceAndKept) {
  auto config = BVKConfig::defaultConfig();
  EXPECT_EQ(config.get(), BVKConfig::defaultConfig().get());
  // the kit bundle's CFBundleShortVersionString, made from the project's version
  EXPECT_EQ(config->sdkVersion(), BRIVANKIT_VERSION_STRING);
  EXPECT_FALSE(config->bundleId().empty());
  EXPECT_FALSE(config->osVersion().empty());
  // Read before the machine setting changes. Afterwards the configuration still gives this value,
  // while the free function getDeviceModel follows the new setting.
  std::string model = config->deviceModel();
  platform::Settings::shared().set(platform::settings::kHardwareMachine, "iPhone8,4");
  EXPECT_EQ(config->deviceModel(), model);  // kept for the life of the process
  EXPECT_EQ(getDeviceModel(), "iPhone SE");
  platform::Settings::shared().resetAll();
}

TEST(CardOpeningDeviceInfo, UnknownIdentifiersAndAMissingTableFallBackToUnderscores) {
  EXPECT_EQ(deviceModelForMachine("iPhone9,1"), "iPhone 7");
  EXPECT_EQ(deviceModelForMachine("Gadget3,1,2"), "Gadget3_1_2");
  auto empty = platform::testing::scratchDirectory() / "EmptyKit.bundle";
  std::filesystem::create_directories(empty);
  platform::Settings::shared().set(platform::settings::kKitBundlePath, empty.string());
  // Makes the next lookup use the bundle without a model table; the name then comes from the
  // identifier itself, with commas turned into underscores.
  platform::Bundle::resetForTesting();
  EXPECT_EQ(deviceModelForMachine("iPhone9,1"), "iPhone9_1");
  {
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before the next lookup reads it.
    std::ofstream(empty / "DeviceModel.json") << "{ not json";
  }
  EXPECT_EQ(deviceModelForMachine("iPhone9,1"), "iPhone9_1");
  platform::Settings::shared().resetAll();
  platform::Bundle::resetForTesting();
}

TEST(CardOpeningGiveUpButtonRule, ExactCaseSensitiveCodes) {
  // Only the listed codes and an absent one refuse the button. "pay" differs from "PAY" by case
  // alone and gets it, and so does the empty code.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"PAY", false},        {"CARD_PANEL", false}, {"999", false},  {"800", false}, {"700", false},
      {"CARD_AUDIT", true},  {"PACKAGE_SELECTION", true}, {"pay", true}, {"", true}, {std::nullopt, false},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(shouldAddGiveUpButton(code), expected) << code.value_or("(absent)");
}

TEST(CardOpeningBridgePayload, DecodesStrictBase64OfUTF8JSON) {
  auto payload = jsObject(platform::base64::encode(std::string_view("{\"isLoad\":true,\"名\":\"张三\"}")));
  ASSERT_TRUE(payload);
  ASSERT_TRUE(payload->is_object());
  EXPECT_EQ((*payload)["isLoad"], true);
  EXPECT_EQ((*payload)["名"], "张三");

  // The JSON text is 32 bytes, two more than a multiple of three, so its Base64 form ends in one
  // "=". Cutting the last character below therefore removes padding and no data.
  std::string text = platform::base64::encode(std::string_view("{\"isLoad\":true,\"x\":\"0123456789\"}"));
  std::string broken = text.substr(0, 8) + "\n" + text.substr(8);
  const std::string refused[] = {
      broken,                                                       // a line break inside
      text.substr(0, text.size() - 1),                              // cut padding
      "%%%%",                                                       // outside the alphabet
      platform::base64::encode(std::string_view("{\"a\":")),        // not JSON
      platform::base64::encode(std::string_view("{\"a\":\"\xff\"}")),  // not UTF-8
      platform::base64::encode(std::string_view("\"isLoad\"")),      // a top-level fragment
      platform::base64::encode(std::string_view("123")),
  };
  for (const auto& r : refused) EXPECT_FALSE(jsObject(r)) << r;
  auto array = jsObject(platform::base64::encode(std::string_view("[1,\"a\"]")));
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->is_array());
}

TEST(CardOpeningBVKOrder, FillsFromTheOrderDictionaryKeepingValuesAsTheyAre) {
  auto order = BVKOrder::orderWithJsonObj(
      {{"sysOrderId", "S1001"}, {"money", 50.5}, {"phone", "13800000000"}, {"cityName", "杭州"}, {"other", 1}});
  EXPECT_EQ(order->orderId(), platform::Json("S1001"));
  EXPECT_EQ(order->price(), platform::Json(50.5));  // a number stays a number
  EXPECT_EQ(order->phoneNumber(), platform::Json("13800000000"));
  EXPECT_EQ(order->attribution(), platform::Json("杭州"));
  auto partial = BVKOrder::orderWithJsonObj({{"sysOrderId", "S2"}, {"phone", nullptr}});
  EXPECT_FALSE(partial->price());
  EXPECT_FALSE(partial->attribution());
  ASSERT_TRUE(partial->phoneNumber());  // a key that holds null is not a missing key
  EXPECT_TRUE(partial->phoneNumber()->is_null());
  // Input of the wrong type still yields an order object, only without values, so it can be
  // dereferenced unchecked here.
  EXPECT_FALSE(BVKOrder::orderWithJsonObj(platform::Json("not a dictionary"))->orderId());
}

TEST(CardOpeningSessionManager, TaskCreationQueueIsOneNamedSerialQueue) {
  auto queue = url_session_manager_queue();
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->label(), "com.pomerel.urlsession.manager");
  // Compares the objects, not the labels: tasks are created one after another only if every caller
  // gets this same queue.
  EXPECT_EQ(queue.get(), url_session_manager_queue().get());
}
