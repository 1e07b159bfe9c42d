// The home screen of `brivan-demo --window`: the kit's jobs for a person at the window, against the
// reference services, which start on loopback when a job first needs them and stop with the screen.
// With the simulated camera and microphone (the "MediaDevices" setting other than "system") it also
// plays what a phone's sensors would meet: generated card scenes before the back camera for the card
// screens, a face before the front camera, and a person who reads the liveness characters aloud while
// the microphone button is held.
//
//   auto nav = platform::NavigationController::createWithRootViewController(demo::createHomeScreen());
//   window->setRootViewController(nav);
//
// Threading: main thread only.
#pragma once

#include <memory>

#include "platform/ui/ViewController.h"

namespace demo {

// The user id and mobile number the window's verification jobs run for.
inline constexpr const char* kWindowUid = "demo-window-user";
inline constexpr const char* kWindowMobile = "13800000021";

std::shared_ptr<platform::ViewController> createHomeScreen();

}  // namespace demo
