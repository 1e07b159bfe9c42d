// A reference verification service for one test process, on a loopback address of its own (the kit's
// host object keeps the first address for the whole process), with the kit configured to reach it
// over real TLS: the test CA is added to the trust anchors, nothing is switched off.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "VerificationService.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Settings.h"
#include "verification/Models/YVSDKModel.h"
#include "verification/Tools/NIMLog.h"

namespace yvtest {

inline constexpr const char* kAppId = "yv-test-app";
inline constexpr const char* kAppSecret = "yv-test-secret";

inline std::string pki(const std::string& name) { return std::string(BRIVAN_PKI_DIR) + "/" + name; }

inline platform::Data readFixture(const std::string& name) {
  std::ifstream in(std::string(BRIVAN_VERIFICATION_FIXTURES) + "/" + name, std::ios::binary);
  return platform::Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The smallest ISO media file the service accepts as MP4: an "ftyp" box and an empty "mdat".
inline platform::Data tinyMP4() {
  const unsigned char bytes[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                                 'i', 's', 'o', 'm', 'm', 'p', '4', '1', 0, 0, 0, 8, 'm', 'd', 'a', 't'};
  return platform::Data(std::begin(bytes), std::end(bytes));
}

// The address this process uses: chosen once from the pid; moved on when it is taken.
inline std::string& processAddress() {
  static std::string address = "127.0.0." + std::to_string(2 + getpid() % 19);
  return address;
}

inline bool waitFor(const std::function<bool()>& condition, double seconds = 15) {
  return platform::RunLoop::main().runUntil(condition, platform::seconds(seconds));
}

// Advances the manual clock and lets answers from the network in, until the condition holds or
// `realSeconds` have passed.
inline bool pumpUntil(const std::function<bool()>& condition, double realSeconds = 15) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::RunLoop::main().runFor(platform::seconds(0.05));
    platform::RunLoop::main().runUntil(condition, platform::seconds(0.01));
  }
  return true;
}

inline bool& hostMade() {
  static bool made = false;
  return made;
}

// Starts this process's service and points the kit at it (credentials configured); null, with the
// reason in `error`, when no address could be bound. Tests that cannot derive from ServiceTest use it.
inline std::unique_ptr<brivan::services::VerificationService> startProcessService(std::string* error) {
  brivan::services::VerificationServiceOptions options;
  options.certificateFile = pki("server.pem");
  options.privateKeyFile = pki("server.key");
  options.appId = kAppId;
  options.appSecret = kAppSecret;
  std::unique_ptr<brivan::services::VerificationService> service;
  // Parallel test processes may have taken the address: try the others (the kit's host object is
  // made only after the first service is up, so it takes the address that worked).
  for (int attempt = 0; attempt < 40 && !service; ++attempt) {
    options.address = processAddress();
    service = brivan::services::VerificationService::start(options, error);
    if (!service) {
      int last = std::stoi(processAddress().substr(processAddress().rfind('.') + 1));
      if (hostMade()) {
        usleep(100000);  // this process is tied to its address: wait for it
      } else {
        processAddress() = "127.0.0." + std::to_string(1 + last % 20);
      }
    }
  }
  if (!service) return nullptr;
  auto& settings = platform::Settings::shared();
  settings.set(platform::settings::kVerificationHostName, processAddress());
  settings.set(platform::settings::kExtraTrustAnchors, pki("ca.pem"));
  hostMade() = true;
  brivan::YVSDKModel::resetProcessValuesForTesting();
  brivan::NIMLog::resetForTesting();
  brivan::YVSDKModel::configWithAppId_withAppSecret(kAppId, kAppSecret);
  return service;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    service = startProcessService(&error);
    ASSERT_TRUE(service) << error;
  }

  void TearDown() override {
    // Let no call of this test answer into the next one.
    if (service) service->stop();
    platform::RunLoop::main().drain();
  }

  std::unique_ptr<brivan::services::VerificationService> service;
};

}  // namespace yvtest
