/*
 * Looks up a hardware identifier in a bundled table and falls back to a form of the identifier
 * itself. The table is loaded and parsed again on each call.
 */
#include "card_opening/Tools/DeviceInfo.h"

#include <algorithm>

#include "card_opening/Tools/BVKBundle.h"
#include "platform/device/Device.h"
#include "platform/foundation/Json.h"

namespace brivan {

std::string deviceModelForMachine(const std::string& machine) {
  if (auto data = bvkBundle()->dataForResource("DeviceModel", "json")) {
    auto table = platform::json::parse(*data);
    if (table.ok())
      if (auto name = platform::json::stringForKey(table.value(), machine); name) return *name;
  }
  // Reached when the table is missing, broken or lacks the identifier: "Model7,2" becomes
  // "Model7_2".
  std::string fallback = machine;
  std::replace(fallback.begin(), fallback.end(), ',', '_');
  return fallback;
}

std::string getDeviceModel() { return deviceModelForMachine(platform::device::hardwareMachine()); }

}  // namespace brivan
