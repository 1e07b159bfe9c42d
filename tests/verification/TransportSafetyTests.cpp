// A verification call whose kept-alive connection dies after the service has read it: the call is
// not sent again behind the caller's back (an upload or a registration would happen twice); the
// caller hears the transport failure "-2".
#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "TestModels.h"
#include "net/DroppingServer.h"

using namespace yvtest;

TEST(YVTransportSafety, ACallOnAReusedConnectionThatDiesIsReportedNotResent) {
  nettest::DroppingServer server(pki("server.pem"), pki("server.key"));
  bool started = false;
  for (int attempt = 0; attempt < 40 && !started; ++attempt) {
    started = server.start(processAddress(), 9527);
    if (!started)
      processAddress() = "127.0.0." + std::to_string(1 + std::stoi(processAddress().substr(processAddress().rfind('.') + 1)) % 20);
  }
  ASSERT_TRUE(started) << "no loopback address with port 9527 free";
  auto& settings = platform::Settings::shared();
  settings.set(platform::settings::kVerificationHostName, processAddress());
  settings.set(platform::settings::kExtraTrustAnchors, pki("ca.pem"));
  brivan::YVSDKModel::resetProcessValuesForTesting();
  brivan::YVSDKModel::configWithAppId_withAppSecret(kAppId, kAppSecret);

  auto call = [](std::int64_t tag) {
    auto model = ProbeModel::create();
    std::optional<Finish> finish;
    model->doRequest_withTag_withCompletionHandler(
        Json{{"type", "REGISTER_V3"}, {"uid", "u-" + std::to_string(tag)}}, tag,
        [&](std::int64_t t, bool ok, const std::optional<std::string>& code) { finish = Finish{t, ok, code}; });
    EXPECT_TRUE(waitFor([&] { return finish.has_value(); }, 20));
    return finish.value_or(Finish{0, false, std::string("none")});
  };
  Finish first = call(1);
  EXPECT_TRUE(first.success) << first.code.value_or("");
  Finish second = call(2);
  EXPECT_FALSE(second.success);
  EXPECT_EQ(second.code, "-2");
  EXPECT_EQ(server.requests(), 2) << "the registration was sent again";
  server.stop();
}
