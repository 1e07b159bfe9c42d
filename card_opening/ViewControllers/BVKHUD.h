// Progress-HUD shortcuts for every view controller (the kit's HUD category): a busy HUD kept with
// the controller under HttpRequestHUDKey, and text-only toasts.
//
//   brivan::BVKHUD::showHUDInView_tint_offset(*vc, window, "加载中", 0);   // from any thread
//   brivan::BVKHUD::hideHUD(*vc, true);
//   brivan::BVKHUD::showTint_inView(*vc, "保存成功", nullptr);           // on the delegate's window
//
// Threading: showHUDInView_… from any thread (the work moves to the main queue); the rest on the
// main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/ui/ProgressHUD.h"
#include "platform/ui/ViewController.h"

namespace brivan {

// The association key: its address only.
BRIVAN_EXPORT extern const char HttpRequestHUDKey;

class BRIVAN_EXPORT BVKHUD {
 public:
  // The controller's HUD (kept after hiding until the next show replaces it).
  static std::shared_ptr<platform::ProgressHUD> HUD(const platform::ViewController& controller);
  static void setHUD(platform::ViewController& controller, std::shared_ptr<platform::ProgressHUD> hud);

  // The offset is accepted and not used.
  static void showHUDInView_offset(platform::ViewController& controller, const std::shared_ptr<platform::View>& view,
                                   double offset);
  static void showHUDInView_tint_offset(platform::ViewController& controller, const std::shared_ptr<platform::View>& view,
                                        const std::string& text, double offset);
  static void showHUDInView_tint_subTint_offset(platform::ViewController& controller,
                                                const std::shared_ptr<platform::View>& view, const std::string& text,
                                                const std::string& detailText, double offset);
  static void hideHUD(platform::ViewController& controller, bool animated);

  // A text-only toast for 2 s plus 40 ms per UTF-8 byte of the text.
  static void showTint_inView(platform::ViewController& controller, const std::string& text,
                              const std::shared_ptr<platform::View>& view);
  static void showTint_inView_timeInterval(platform::ViewController& controller, const std::string& text,
                                           const std::shared_ptr<platform::View>& view, double seconds);
  static double toastDuration(const std::string& text);
};

}  // namespace brivan
