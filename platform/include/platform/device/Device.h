// Facts about the device the kit runs on.
//
// The identifier for vendor is a stable UUID per machine and host application: derived from the
// machine id and the main bundle's identifier (never the raw machine id). The hardware machine
// identifier is uname's machine unless the "HardwareMachine" setting names one (tests can be an
// "iPhone8,4"). The main screen's size in points comes from the screen settings (375 × 667).
// Threading: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class DeviceOrientation { Unknown = 0, Portrait = 1, PortraitUpsideDown = 2, LandscapeLeft = 3, LandscapeRight = 4, FaceUp = 5, FaceDown = 6 };

struct ScreenSize {
  double width = 0;
  double height = 0;
};

namespace device {

std::string systemName();     // the OS release's NAME ("Debian GNU/Linux")
std::string systemVersion();  // its VERSION_ID ("12")
std::string model();          // "Linux"
std::string localizedModel();
std::string name();           // the host name
std::string identifierForVendor();
std::string hardwareMachine();
// The six-byte link-layer address of a network interface, absent when there is no such interface.
std::optional<std::array<std::uint8_t, 6>> linkLayerAddress(const std::string& interfaceName);
DeviceOrientation orientation();
void setOrientationForTesting(DeviceOrientation orientation);
bool isMultitaskingSupported();
ScreenSize mainScreenBounds();
double mainScreenScale();

}  // namespace device
}  // namespace platform
