// Bundles: folders of resources with an information dictionary (Info.json).
//
// The main bundle is the host application's: its folder is the "MainBundlePath" setting or else the
// executable's folder; its identifier is CFBundleIdentifier of its Info.json, else the
// "BundleIdentifier" setting, else "org.brivan.<executable name>". The kit's bundle is
// "BrivanKit.bundle" beside the kit's libraries (or the "KitBundlePath" setting). A resource is the
// file "<name>.<type>" in the bundle folder (or in a subfolder when given); folders such as
// "YVSDK.bundle" are resources too.
// Threading: any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Json.h"

namespace platform {

class Bundle {
 public:
  static std::shared_ptr<Bundle> main();
  static std::shared_ptr<Bundle> kit();
  static std::shared_ptr<Bundle> atPath(const std::filesystem::path& path);
  // Forget the cached main and kit bundles (tests that change the settings).
  static void resetForTesting();

  const std::filesystem::path& bundlePath() const { return m_path; }
  std::string bundleIdentifier() const;
  const Json& infoDictionary() const { return m_info; }
  std::optional<std::string> infoString(const std::string& key) const;
  std::optional<std::filesystem::path> pathForResource(const std::string& name, const std::string& type,
                                                       const std::string& subdirectory = "") const;
  std::optional<Data> dataForResource(const std::string& name, const std::string& type,
                                      const std::string& subdirectory = "") const;

 private:
  Bundle(std::filesystem::path path, Json info);
  std::filesystem::path m_path;
  Json m_info;
};

}  // namespace platform
