// A verification call whose kept-alive connection dies after the service has read it: the call is
// not sent again behind the caller's back (an upload or a registration would happen twice); the
// caller hears the transport failure "-2".
#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "TestModels.h"
#include "net/DroppingServer.h"
#include "platform/foundation/Log.h"

using namespace yvtest;

TEST(YVTransportSafety, ACallOnAReusedConnectionThatDiesIsReportedNotResent) {
  nettest::DroppingServer server(pki("server.pem"), pki("server.key"));
  bool started = false;
  // Each failed start moves to the next of twenty addresses: the last number n becomes 1 + n % 20,
  // so 5 is followed by 6 and 20 by 1. The settings below must be written after this loop, since
  // it may change the address.
  for (int attempt = 0; attempt < 40 && !started; ++attempt) {
    started = server.start(processAddress(), 9527);
    if (!started)
      processAddress() = "127.0.0." + std::to_string(1 + std::stoi(processAddress().substr(processAddress().rfind('.') + 1)) % 20);
  }
  ASSERT_TRUE(started) << "no loopback address with port 9527 free";
  auto& settings = platform::Settings::shared();
  settings.set(platform::settings::kVerificationHostName, processAddress());
  settings.set(platform::settings::kExtraTrustAnchors, pki("ca.pem"));
  // The reset drops the configured app id and secret, so the configuration has to come after it.
  brivan::YVSDKModel::resetProcessValuesForTesting();
  brivan::YVSDKModel::configWithAppId_withAppSecret(kAppId, kAppSecret);

  // Runs one registration to its end. If no answer comes, the fallback result has the code "none",
  // which matches neither success nor "-2", so the checks below fail without reading an empty
  // optional.
  auto call = [](std::int64_t tag) {
    auto model = ProbeModel::create();
    std::optional<Finish> finish;
    model->doRequest_withTag_withCompletionHandler(
        Json{{"type", "REGISTER_V3"}, {"uid", "u-" + std::to_string(tag)}}, tag,
        [&](std::int64_t t, bool ok, const std::optional<std::string>& code) { finish = Finish{t, ok, code}; });
    EXPECT_TRUE(waitFor([&] { return finish.has_value(); }, 20));
    return finish.value_or(Finish{0, false, std::string("none")});
  };
  // This call has to succeed, because it leaves behind the open connection that the second one
  // reuses.
  Finish first = call(1);
  EXPECT_TRUE(first.success) << first.code.value_or("");
  Finish second = call(2);
  EXPECT_FALSE(second.success);
  EXPECT_EQ(second.code, "-2");
  // One request for each call. A count of 3 would mean that the second registration had reached
  // the server twice.
  EXPECT_EQ(server.requests(), 2) << "the registration was sent again";
  server.stop();
}

namespace {
class YVAnswerLogging : public ServiceTest {};
}  // namespace

// At the debug level an answer's line keeps its code and message; the member's data is masked.
TEST_F(YVAnswerLogging, DebugLinesShowCodesNotPersonalData) {
  auto& settings = platform::Settings::shared();
  // refreshLevel() follows both this change and the later reset, so that the logger takes up the
  // setting each time.
  settings.set(platform::settings::kLogLevel, "debug");
  platform::log::refreshLevel();
  std::vector<std::string> lines;
  // The message is a string_view, so it is copied into a string to be read after the call.
  platform::log::setSinkForTesting([&](platform::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  // The raw answer is tied to the user "md-log", so personal data comes back without registering
  // anyone first.
  service->setFault("MEMBER_DETAIL_V3", "md-log",
                    brivan::services::Fault::raw(
                        R"({"code":"0","msg":"成功","body":{"idCardNo":"11010519491231002X","name":"张三",)"
                        R"("birthday":"19491231","sex":"女","mobileNo":"13800000000","tags":["VIP"]}})"));
  auto model = ProbeModel::create();
  std::optional<Finish> finish;
  model->doRequest_withTag_withCompletionHandler(
      Json{{"type", "MEMBER_DETAIL_V3"}, {"uid", "md-log"}}, 5,
      [&](std::int64_t t, bool ok, const std::optional<std::string>& code) { finish = Finish{t, ok, code}; });
  ASSERT_TRUE(waitFor([&] { return finish.has_value(); }));
  // The sink refers to the local vector, so it is removed before the lines are examined.
  platform::log::setSinkForTesting(nullptr);
  settings.reset(platform::settings::kLogLevel);
  platform::log::refreshLevel();
  std::string answerLine;
  for (const auto& l : lines)
    if (l.find("\"code\"") != std::string::npos) answerLine = l;
  // Without this check the test could pass merely because no answer had been logged.
  ASSERT_FALSE(answerLine.empty());
  EXPECT_NE(answerLine.find("\"code\":\"0\""), std::string::npos) << answerLine;
  EXPECT_NE(answerLine.find("成功"), std::string::npos) << answerLine;
  EXPECT_NE(answerLine.find("\"idCardNo\":\"***\""), std::string::npos) << answerLine;
  // The search covers all captured lines, not just the answer's. "VIP" stands inside an array, so
  // masking has to reach list elements as well as plain members.
  for (const auto& l : lines)
    for (const char* personal : {"11010519491231002X", "张三", "19491231", "13800000000", "VIP"})
      EXPECT_EQ(l.find(personal), std::string::npos) << personal << " in: " << l;
}
