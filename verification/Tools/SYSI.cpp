/*
 * Answers questions about the device and the app with short strings, mostly by passing on what the
 * platform layer reports. App details come from the main bundle's information keys and may have no
 * value. The device identifier is derived once and kept for the life of the process, while the
 * readable model name comes from a fixed table searched by hardware name.
 */
#include "verification/Tools/SYSI.h"

#include <array>
#include <cstdio>
#include <utility>

#include "platform/device/Device.h"
#include "platform/foundation/System.h"
#include "platform/storage/Bundle.h"

namespace brivan {

namespace {

std::optional<std::string> g_uuid;  // SYSI_UUID

// Lookup order matters only for readers: every key is distinct.
constexpr std::array<std::pair<const char*, const char*>, 56> kDeviceModels{{
    {"iPhone1,1", "iPhone 2G (A1203)"},
    {"iPhone1,2", "iPhone 3G (A1241/A1324)"},
    {"iPhone2,1", "iPhone 3GS (A1303/A1325)"},
    {"iPhone3,1", "iPhone 4 (A1332)"},
    {"iPhone3,2", "iPhone 4 (A1332)"},
    {"iPhone3,3", "iPhone 4 (A1349)"},
    {"iPhone4,1", "iPhone 4S (A1387/A1431)"},
    {"iPhone5,1", "iPhone 5 (A1428)"},
    {"iPhone5,2", "iPhone 5 (A1429/A1442)"},
    {"iPhone5,3", "iPhone 5c (A1456/A1532)"},
    {"iPhone5,4", "iPhone 5c (A1507/A1516/A1526/A1529)"},
    {"iPhone6,1", "iPhone 5s (A1453/A1533)"},
    {"iPhone6,2", "iPhone 5s (A1457/A1518/A1528/A1530)"},
    {"iPhone7,1", "iPhone 6 Plus (A1522/A1524)"},
    {"iPhone7,2", "iPhone 6 (A1549/A1586)"},
    {"iPhone8,1", "iPhone 6s"},
    {"iPhone8,2", "iPhone 6s Plus"},
    {"iPhone8,3", "iPhone SE"},
    {"iPhone8,4", "iPhone SE"},
    {"iPhone9,1", "iPhone 7"},
    {"iPhone9,2", "iPhone 7 Plus"},
    {"iPod1,1", "iPod Touch 1G (A1213)"},
    {"iPod2,1", "iPod Touch 2G (A1288)"},
    {"iPod3,1", "iPod Touch 3G (A1318)"},
    {"iPod4,1", "iPod Touch 4G (A1367)"},
    {"iPod5,1", "iPod Touch 5G (A1421/A1509)"},
    {"iPad1,1", "iPad 1G (A1219/A1337)"},
    {"iPad2,1", "iPad 2 (A1395)"},
    {"iPad2,2", "iPad 2 (A1396)"},
    {"iPad2,3", "iPad 2 (A1397)"},
    {"iPad2,4", "iPad 2 (A1395+New Chip)"},
    {"iPad2,5", "iPad Mini 1G (A1432)"},
    {"iPad2,6", "iPad Mini 1G (A1454)"},
    {"iPad2,7", "iPad Mini 1G (A1455)"},
    {"iPad3,1", "iPad 3 (A1416)"},
    {"iPad3,2", "iPad 3 (A1403)"},
    {"iPad3,3", "iPad 3 (A1430)"},
    {"iPad3,4", "iPad 4 (A1458)"},
    {"iPad3,5", "iPad 4 (A1459)"},
    {"iPad3,6", "iPad 4 (A1460)"},
    {"iPad4,1", "iPad Air (A1474)"},
    {"iPad4,2", "iPad Air (A1475)"},
    {"iPad4,3", "iPad Air (A1476)"},
    {"iPad4,4", "iPad Mini 2G (A1489)"},
    {"iPad4,5", "iPad Mini 2G (A1490)"},
    {"iPad4,6", "iPad Mini 2G (A1491)"},
    {"iPad5,1", "iPad Mini 4 (WiFi)"},
    {"iPad5,2", "iPad Mini 4 (LTE)"},
    {"iPad5,3", "iPad Air 2"},
    {"iPad5,4", "iPad Air 2"},
    {"iPad6,3", "iPad Pro 9.7"},
    {"iPad6,4", "iPad Pro 9.7"},
    {"iPad6,7", "iPad Pro 12.9"},
    {"iPad6,8", "iPad Pro 12.9"},
    {"i386", "iPhone Simulator"},
    {"x86_64", "iPhone Simulator"},
}};

// No value means there is no main bundle or the lookup gave none, so callers must handle its
// absence.
std::optional<std::string> mainInfoString(const char* key) {
  auto bundle = platform::Bundle::main();
  if (!bundle) return std::nullopt;
  return bundle->infoString(key);
}

}  // namespace

std::string SYSI::deviceName() { return platform::device::name(); }
std::string SYSI::deviceModel() { return platform::device::model(); }
std::string SYSI::localizedModel() { return platform::device::localizedModel(); }

std::optional<std::string> SYSI::macaddress() {
  auto address = platform::device::linkLayerAddress("en0");
  if (!address) return std::nullopt;
  // Six bytes take two digits each, with five colons and the closing zero: 12 + 5 + 1 = 18.
  char text[18];
  // Each byte is padded to two upper-case digits, so 10 prints as 0A and the text always has the
  // same length.
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", (*address)[0], (*address)[1], (*address)[2],
                (*address)[3], (*address)[4], (*address)[5]);
  return std::string(text);
}

std::string SYSI::systemName() { return platform::device::systemName(); }
std::string SYSI::systemVersion() { return platform::device::systemVersion(); }
std::optional<std::string> SYSI::appName() { return mainInfoString("CFBundleDisplayName"); }
// The short version string is the release number shown to users; CFBundleVersion, read below,
// identifies the build.
std::optional<std::string> SYSI::appVersion() { return mainInfoString("CFBundleShortVersionString"); }
std::optional<std::string> SYSI::appBuildVersion() { return mainInfoString("CFBundleVersion"); }

std::string SYSI::uuid() {
  // SHA-1 gives 20 bytes, so the result is 40 hex digits and not the dashed UUID form. The first
  // call fixes the value; later calls return it without asking the platform again. The cache has
  // no lock, so first calls must not overlap on two threads.
  if (!g_uuid) g_uuid = platform::hexString(platform::sha1(platform::device::identifierForVendor()));
  return *g_uuid;
}

std::string SYSI::deviceModelDecForMachine(const std::string& machine) {
  // The comparison is by content and must match the whole name: "iPhone9,1" gives "iPhone 7". The
  // table's size is written out, so a new row needs the 56 raised with it; a size larger than the
  // rows would leave null names, which this comparison cannot take.
  for (const auto& [identifier, name] : kDeviceModels) {
    if (machine == identifier) return name;
  }
  // A model the table lacks comes back as its hardware name, so "iPhone10,1" stays "iPhone10,1"
  // and the caller still gets something to show or log.
  return machine;
}

std::string SYSI::deviceModelDec() { return deviceModelDecForMachine(platform::device::hardwareMachine()); }

}  // namespace brivan
