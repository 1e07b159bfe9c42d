// The base of the card-opening flow's controllers: an empty back-button title for the screens
// pushed above, the standard alert, and a busy indicator on the key window.
// Threading: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/ui/ViewController.h"

namespace brivan {

class BRIVAN_EXPORT BVKViewController : public platform::ViewController {
 public:
  // A new controller made with the plain initialiser; subclasses have their own.
  static std::shared_ptr<BVKViewController> bvkVC();
  std::string className() const override { return "BVKViewController"; }

  void viewDidLoad() override;
  // An alert titled `title` (or "提示") with the message and one cancel button "确定".
  void showAlert_message(const std::optional<std::string>& title, const std::optional<std::string>& message);
  // A HUD with the text over the key window; this screen stops taking touches until it stops.
  void bv_indicatorStartAnimating(const std::string& text);
  void bv_indicatorStopAnimating();

 protected:
  BVKViewController() = default;
};

}  // namespace brivan
