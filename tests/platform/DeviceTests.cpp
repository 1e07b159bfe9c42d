/*
 * Checks device facts, some by overriding shared settings and reading the result back. Those
 * settings outlive a test, so each override is reset before the test ends, and
 * Bundle::resetForTesting() follows each change of the bundle identifier. Facts that vary by
 * machine are checked for shape or presence, not for a value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

#include "platform/device/Device.h"
#include "platform/foundation/Settings.h"
#include "platform/storage/Bundle.h"

using namespace platform;

namespace {

TEST(Device, IdentifierForVendorIsStablePerApplicationAndNeverTheMachineId) {
  auto& s = Settings::shared();
  s.set(settings::kBundleIdentifier, "com.example.one");
  Bundle::resetForTesting();
  // Our own test executables have no Info.json, so the setting names the application.
  std::string one = device::identifierForVendor();
  EXPECT_EQ(one, device::identifierForVendor());
  // The fixed 5 and the [89AB] digit are the version and variant of a name-based UUID, here in
  // upper case.
  EXPECT_TRUE(std::regex_match(one, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"))) << one;
  s.set(settings::kBundleIdentifier, "com.example.two");
  Bundle::resetForTesting();
  std::string two = device::identifierForVendor();
  EXPECT_NE(one, two);
  std::string machineId;
  if (FILE* f = std::fopen("/etc/machine-id", "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f)) machineId = buf;
    std::fclose(f);
  }
  std::string flat = one;
  flat.erase(std::remove(flat.begin(), flat.end(), '-'), flat.end());
  // The machine id is written in lower case without hyphens, so the identifier must take that form
  // before the search.
  for (auto& c : flat) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!machineId.empty()) {
    EXPECT_EQ(machineId.find(flat.substr(0, 16)), std::string::npos);
  }
  s.reset(settings::kBundleIdentifier);
  Bundle::resetForTesting();
}

TEST(Device, FactsAndTheirSettings) {
  auto& s = Settings::shared();
  EXPECT_FALSE(device::systemName().empty());
  EXPECT_FALSE(device::systemVersion().empty());
  EXPECT_FALSE(device::hardwareMachine().empty());
  s.set(settings::kHardwareMachine, "iPhone8,4");
  EXPECT_EQ(device::hardwareMachine(), "iPhone8,4");
  s.reset(settings::kHardwareMachine);
  auto screen = device::mainScreenBounds();
  EXPECT_EQ(screen.width, 375);
  EXPECT_EQ(screen.height, 667);
  EXPECT_FALSE(device::linkLayerAddress("no-such-if0"));
  // A name with path parts yields nothing, like an unknown interface.
  EXPECT_FALSE(device::linkLayerAddress("../../etc"));
  auto lo = device::linkLayerAddress("lo");
  // A machine without this interface passes as well.
  if (lo) {
    EXPECT_EQ(*lo, (std::array<std::uint8_t, 6>{0, 0, 0, 0, 0, 0}));
  }
}

}  // namespace
