/*
 * Answers questions about the machine, the operating system and the screen. The answers come from
 * system files, system calls and settings, with a fallback in several places where the first
 * source may give nothing. Apart from the atomic orientation value no state is kept here, so
 * sources are consulted again on every call.
 */
#include "platform/device/Device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/foundation/Settings.h"
#include "platform/foundation/System.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/FileManager.h"

namespace platform::device {

namespace {

std::string osReleaseField(const std::string& field) {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      // Including the equals sign keeps a longer key from matching: asking for VERSION does not
      // pick up VERSION_ID=.
      if (line.rfind(field + "=", 0) != 0) continue;
      std::string v = line.substr(field.size() + 1);
      // Takes off one quote at each end, so "12" in quotes becomes plain 12.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

// Tries the system's id, then one saved by an earlier run, and only then makes a new one, since
// identifierForVendor() changes whenever this does.
std::string machineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (std::getline(in, id) && !id.empty()) return id;
  }
  // No system id: keep one of our own beside the application's data.
  auto file = files::applicationDataDirectory().parent_path() / "machine-id";
  if (auto bytes = files::readFile(file); bytes.ok() && !bytes->empty()) return stringFromData(bytes.value());
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    // Four rounds of eight digits give 32 hex characters; the ninth byte holds the terminator.
    std::snprintf(buf, sizeof buf, "%08x", secureRandom32());
    id += buf;
  }
  files::createDirectory(file.parent_path());
  files::writeFileAtomically(file, dataFromString(id), 0600);
  return id;
}

std::atomic<DeviceOrientation> g_orientation{DeviceOrientation::Portrait};

}  // namespace

std::string systemName() {
  std::string n = osReleaseField("NAME");
  return n.empty() ? "Linux" : n;
}

std::string systemVersion() {
  std::string v = osReleaseField("VERSION_ID");
  if (!v.empty()) return v;
  struct utsname u {};
  uname(&u);
  return u.release;
}

std::string model() { return "Linux"; }
std::string localizedModel() { return "Linux"; }

std::string name() {
  char buf[256] = {};
  // Passing one byte less keeps the last byte zero, because a truncated name may come back without
  // a terminator.
  gethostname(buf, sizeof buf - 1);
  return buf;
}

std::string identifierForVendor() {
  // A name-based UUID (version 5 layout) over the machine id and the application's identifier.
  std::string seed = machineId() + "\n" + Bundle::main()->bundleIdentifier();
  auto h = sha1(seed);
  // The high four bits become the version, so 0xa7 turns into 0x57; below, the top two bits become
  // binary 10, so 0xff turns into 0xbf.
  h[6] = static_cast<std::uint8_t>((h[6] & 0x0f) | 0x50);
  h[8] = static_cast<std::uint8_t>((h[8] & 0x3f) | 0x80);
  std::string hex = hexString(h.data(), 16, true);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string hardwareMachine() {
  // A configured value takes precedence over what the kernel reports.
  std::string configured = Settings::shared().get(settings::kHardwareMachine);
  if (!configured.empty()) return configured;
  struct utsname u {};
  uname(&u);
  return u.machine;
}

std::optional<std::array<std::uint8_t, 6>> linkLayerAddress(const std::string& interfaceName) {
  // The name becomes part of a path, so one that could lead to another directory is refused.
  if (interfaceName.empty() || interfaceName.find('/') != std::string::npos || interfaceName.find("..") != std::string::npos)
    return std::nullopt;
  std::ifstream in("/sys/class/net/" + interfaceName + "/address");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  std::array<unsigned, 6> v{};
  // Scanned into unsigned because %x writes that type; fewer than six parts means no address.
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return std::nullopt;
  std::array<std::uint8_t, 6> out{};
  for (size_t i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
  return out;
}

DeviceOrientation orientation() { return g_orientation.load(); }
void setOrientationForTesting(DeviceOrientation o) { g_orientation = o; }
bool isMultitaskingSupported() { return true; }

ScreenSize mainScreenBounds() {
  auto& s = Settings::shared();
  return {s.getNumber(settings::kScreenWidth), s.getNumber(settings::kScreenHeight)};
}

double mainScreenScale() {
  double scale = Settings::shared().getNumber(settings::kScreenScale);
  // Zero or a negative number falls back to 1.0, so the result can be used as a divisor.
  return scale > 0 ? scale : 1.0;
}

}  // namespace platform::device
