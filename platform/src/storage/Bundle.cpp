/*
 * Finds bundle folders, reads each one's Info.json and resolves resource files inside them. The
 * main and kit bundles are built on first use and cached in two globals under one mutex, while
 * other folders get a fresh object per call. Settings take precedence over locations worked out
 * from the executable or the loaded library. A lookup goes from a resource name to a checked path
 * and then to its bytes, with an empty optional for a miss.
 */
#include "platform/storage/Bundle.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#include "platform/foundation/Settings.h"
#include "platform/storage/FileManager.h"

namespace platform {

namespace {

// Guards both globals below. It is not recursive and stays held while main() and kit() build a
// bundle, so nothing they call may call either of them again.
std::mutex g_mutex;
std::shared_ptr<Bundle> g_main, g_kit;

std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// A file that is missing, unparsable or not a JSON object gives an empty object, so callers can
// test and add keys without checking for failure.
Json readInfo(const std::filesystem::path& dir) {
  auto bytes = files::readFile(dir / "Info.json");
  if (!bytes.ok()) return Json::object();
  auto parsed = json::parse(bytes.value());
  return parsed.ok() && parsed->is_object() ? parsed.value() : Json::object();
}

// The folder of the shared object that holds this code (the platform library, beside the kit's).
std::filesystem::path libraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryFolder), &info) && info.dli_fname)
    return std::filesystem::absolute(info.dli_fname).parent_path();
  return {};
}

std::filesystem::path findKitBundle() {
  std::string configured = Settings::shared().get(settings::kKitBundlePath);
  // A configured folder is returned without checking that it exists, and the search below is
  // skipped.
  if (!configured.empty()) return configured;
  std::vector<std::filesystem::path> candidates;
  if (auto lib = libraryFolder(); !lib.empty()) candidates.push_back(lib / "BrivanKit.bundle");
  auto exe = executablePath().parent_path();
  candidates.push_back(exe / "BrivanKit.bundle");
  // Serves an install with sibling bin and lib folders: /opt/x/bin/app leads to
  // /opt/x/lib/BrivanKit.bundle.
  candidates.push_back(exe / ".." / "lib" / "BrivanKit.bundle");
  for (const auto& c : candidates)
    if (files::isDirectory(c)) return std::filesystem::weakly_canonical(c);
  // No candidate is a folder. The first still gives kit() a path to work with, and the list has at
  // least the two entries based on the executable.
  return candidates.front();
}

}  // namespace

Bundle::Bundle(std::filesystem::path path, Json info) : m_path(std::move(path)), m_info(std::move(info)) {}

std::shared_ptr<Bundle> Bundle::atPath(const std::filesystem::path& path) {
  return std::shared_ptr<Bundle>(new Bundle(path, readInfo(path)));
}

std::shared_ptr<Bundle> Bundle::main() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_main) return g_main;
  std::string configured = Settings::shared().get(settings::kMainBundlePath);
  auto exe = executablePath();
  std::filesystem::path dir = configured.empty() ? exe.parent_path() : std::filesystem::path(configured);
  Json info = readInfo(dir);
  std::string name = exe.filename().string();
  if (!info.contains("CFBundleIdentifier")) {
    std::string id = Settings::shared().get(settings::kBundleIdentifier);
    // Info.json wins, then the setting, then a name derived from the executable: "camera" gives
    // "org.brivan.camera", and an unreadable executable link gives "org.brivan.app".
    info["CFBundleIdentifier"] = id.empty() ? "org.brivan." + (name.empty() ? std::string("app") : name) : id;
  }
  if (!info.contains("CFBundleShortVersionString")) info["CFBundleShortVersionString"] = "1.0";
  if (!info.contains("CFBundleVersion")) info["CFBundleVersion"] = "1";
  if (!info.contains("CFBundleDisplayName")) info["CFBundleDisplayName"] = name;
  if (!info.contains("CFBundleName")) info["CFBundleName"] = name;
  g_main = std::shared_ptr<Bundle>(new Bundle(dir, std::move(info)));
  return g_main;
}

std::shared_ptr<Bundle> Bundle::kit() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_kit) {
    auto dir = findKitBundle();
    g_kit = std::shared_ptr<Bundle>(new Bundle(dir, readInfo(dir)));
  }
  return g_kit;
}

// Callers that already hold a bundle keep it alive. The next main() or kit() reads the settings
// and Info.json again.
void Bundle::resetForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_main.reset();
  g_kit.reset();
}

std::string Bundle::bundleIdentifier() const { return infoString("CFBundleIdentifier").value_or(""); }

std::optional<std::string> Bundle::infoString(const std::string& key) const {
  const Json* m = json::member(m_info, key);
  return m ? json::asString(*m) : std::nullopt;
}

std::optional<std::filesystem::path> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                             const std::string& subdirectory) const {
  // The ".." test matches anywhere, so "a..b" is refused too. A slash is allowed in the name but
  // not in the type.
  if (name.empty() || name.find("..") != std::string::npos || type.find('/') != std::string::npos)
    return std::nullopt;
  // Name "icon", type "png" and subdirectory "img" give img/icon.png under the bundle folder. With
  // an empty type no dot is added.
  std::string file = type.empty() ? name : name + "." + type;
  auto p = m_path;
  if (!subdirectory.empty()) p /= subdirectory;
  p /= file;
  if (!files::fileExists(p)) return std::nullopt;
  return p;
}

std::optional<Data> Bundle::dataForResource(const std::string& name, const std::string& type,
                                            const std::string& subdirectory) const {
  auto p = pathForResource(name, type, subdirectory);
  if (!p) return std::nullopt;
  auto bytes = files::readFile(*p);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace platform
