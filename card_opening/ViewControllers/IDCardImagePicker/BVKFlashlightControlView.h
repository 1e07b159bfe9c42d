// The flash-mode chooser of the card picker: three buttons (automatic, on, off; tags 100, 101, 102)
// that fade in and out when the picker's flash toggle is tapped. The toggle shows the current mode,
// and every change of mode is reported through flashtypeDidChange. The three buttons are turned a
// quarter turn, like the rest of the picker's controls.
//
//   control->setFlashtypeDidChange([weak](std::uint64_t type) { if (auto p = weak.lock()) p->setFlashlightType(type); });
//
// Types: 0 automatic (the type when loaded), 1 on, 2 off; no other type is accepted.
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace brivan {

class BRIVAN_EXPORT BVKFlashlightControlView : public platform::View {
 public:
  static std::shared_ptr<BVKFlashlightControlView> create(platform::Rect frame = {});
  std::string className() const override { return "BVKFlashlightControlView"; }

  // --- Properties.
  std::uint64_t flashlightType() const { return m_flashlightType; }
  // Records the type, selects its button only, shows its image on the toggle and reports it.
  void setFlashlightType(std::uint64_t type);
  const std::function<void(std::uint64_t)>& flashtypeDidChange() const { return m_flashtypeDidChange; }
  void setFlashtypeDidChange(std::function<void(std::uint64_t)> block) { m_flashtypeDidChange = std::move(block); }
  std::shared_ptr<platform::Button> flashlightButton() const { return m_flashlightButton.lock(); }
  std::shared_ptr<platform::Button> autoButton() const { return m_autoButton.lock(); }
  std::shared_ptr<platform::Button> onButton() const { return m_onButton.lock(); }
  std::shared_ptr<platform::Button> offButton() const { return m_offButton.lock(); }
  bool isAnimating() const { return m_isAnimating; }

  // --- Actions.
  // The toggle: shows the chooser when hidden, hides it when shown; ignored during a fade.
  void onShowControlView(const std::shared_ptr<platform::View>& sender);
  // A choice: type = tag − 100; a new type is set, and the chooser hides in every case.
  void onChangeFlashlightType(const std::shared_ptr<platform::View>& sender);
  void showControlView();
  void hiddenControlView();

  void awakeFromNib() override;
  bool setOutlet(const std::string& name, const std::shared_ptr<platform::View>& view) override;
  std::function<void(const std::shared_ptr<platform::View>&)> actionNamed(const std::string& selector) override;

 protected:
  explicit BVKFlashlightControlView(platform::Rect frame) : View(frame) {}

 private:
  std::uint64_t m_flashlightType = 0;
  std::function<void(std::uint64_t)> m_flashtypeDidChange;
  std::weak_ptr<platform::Button> m_flashlightButton;
  std::weak_ptr<platform::Button> m_autoButton;
  std::weak_ptr<platform::Button> m_onButton;
  std::weak_ptr<platform::Button> m_offButton;
  bool m_isAnimating = false;
};

}  // namespace brivan
