// The device's model name: the marketing name of the hardware machine identifier from the kit's
// "DeviceModel" table, else the identifier with every "," replaced by "_".
//
// The table is the resource "DeviceModel.json" of the kit's bundle (an object of identifier →
// name). A missing or broken table is no error.
// Threading: any thread.
#pragma once

#include <string>

#include "kit/BrivanKitExport.h"

namespace brivan {

BRIVAN_EXPORT std::string getDeviceModel();
// The rule above for a given identifier (what getDeviceModel applies to the machine's).
BRIVAN_EXPORT std::string deviceModelForMachine(const std::string& machine);

}  // namespace brivan
