// Facts about the device and the host application, as they go into the device facts object of the
// verification calls and into the liveness screen's device check.
//
//   std::string id = brivan::SYSI::uuid();             // 40 lower-case hexadecimal digits
//   std::string name = brivan::SYSI::deviceModelDec();  // "iPhone SE" for "iPhone8,4"
//
// Threading: main thread (the device id is computed once and kept unlocked).
#pragma once

#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"

namespace brivan {

class BRIVAN_EXPORT SYSI {
 public:
  static std::string deviceName();
  static std::string deviceModel();
  static std::string localizedModel();
  // The link-layer address of "en0" as six upper-case hexadecimal groups joined by ":"; absent when
  // the interface is not there.
  static std::optional<std::string> macaddress();
  static std::string systemName();
  static std::string systemVersion();
  static std::optional<std::string> appName();
  static std::optional<std::string> appVersion();
  static std::optional<std::string> appBuildVersion();
  // SHA-1 of the identifier for vendor, computed on the first call and kept for the process.
  static std::string uuid();
  // The marketing name of the hardware machine identifier; an identifier the table does not know is
  // returned unchanged.
  static std::string deviceModelDec();
  // The table lookup on its own (the same rule as deviceModelDec for any identifier).
  static std::string deviceModelDecForMachine(const std::string& machine);
};

}  // namespace brivan
