// The camera and microphone check that the binding and result screens make when they appear: the
// microphone is asked for, the camera's status read (and asked for when not yet determined), and a
// refusal is reported as the screens' result codes, 7 for the microphone and 8 for the camera.
// Threading: call on the main thread; `refused` runs on the main thread, at once for a camera already
// denied (then the call returns false) or later when an answer arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace brivan {

using YVPermissionRefused = std::function<void(std::int32_t code, const std::string& message)>;

// False when the camera is denied already (`refused` has then been called with 8).
bool yvRequestCapturePermissions(const YVPermissionRefused& refused);

}  // namespace brivan
