// Helpers of the card-opening tests: the generated PKI and a kit bundle of one's own.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/Settings.h"
#include "platform/storage/Bundle.h"
#include "platform/testing/TestEnvironment.h"

namespace kittest {

inline std::string pki(const std::string& name) { return std::string(BRIVAN_PKI_DIR) + "/" + name; }

// Points the kit at a copy of its bundle whose client archive is `archive` (a PKI file name), or
// none (empty name), or the given bytes.
inline void useKitBundleWithArchive(const std::string& archive, const std::string& bytes = "") {
  platform::Settings::shared().reset(platform::settings::kKitBundlePath);
  platform::Bundle::resetForTesting();
  auto dir = platform::testing::scratchDirectory() / "Kit.bundle";
  std::filesystem::remove_all(dir);
  std::filesystem::copy(platform::Bundle::kit()->bundlePath(), dir, std::filesystem::copy_options::recursive);
  std::filesystem::remove(dir / "client.cer");
  if (!archive.empty()) std::filesystem::copy_file(pki(archive), dir / "client.cer");
  if (!bytes.empty()) std::ofstream(dir / "client.cer", std::ios::binary) << bytes;
  platform::Settings::shared().set(platform::settings::kKitBundlePath, dir.string());
  platform::Bundle::resetForTesting();
}

inline void restoreKitBundle() {
  platform::Settings::shared().reset(platform::settings::kKitBundlePath);
  platform::Bundle::resetForTesting();
}

}  // namespace kittest
