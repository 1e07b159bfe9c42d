// A view that turns touches into control events (touch down, touch up inside or outside) sent
// to target blocks, with enabled, selected and highlighted states.
//
//   button->addTarget_forControlEvents([weak](platform::Control&) { ... }, platform::ControlEvent::TouchUpInside);
//
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/ui/View.h"

namespace platform {

// Bit masks, with the raw values callers written for phone controls expect.
enum class ControlEvent : std::uint32_t {
  TouchDown = 1u << 0,
  TouchDownRepeat = 1u << 1,
  TouchDragInside = 1u << 2,
  TouchDragOutside = 1u << 3,
  TouchDragEnter = 1u << 4,
  TouchDragExit = 1u << 5,
  TouchUpInside = 1u << 6,
  TouchUpOutside = 1u << 7,
  TouchCancel = 1u << 8,
  ValueChanged = 1u << 12,
  // Bits 0 to 11, so it covers TouchDown (0x001) through TouchCancel (0x100) but not ValueChanged
  // (0x1000), which must be or-ed in separately.
  AllTouchEvents = 0x0FFFu,
};
inline ControlEvent operator|(ControlEvent a, ControlEvent b) {
  return static_cast<ControlEvent>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
// True when the two masks share at least one bit, not only when all of e is in mask: TouchDown |
// TouchUpInside is 0x41, and 0x41 & 0x40 gives 0x40, so TouchUpInside matches. A zero mask matches
// nothing.
inline bool hasEvent(ControlEvent mask, ControlEvent e) {
  return (static_cast<std::uint32_t>(mask) & static_cast<std::uint32_t>(e)) != 0;
}

// Bit masks; Normal is 0.
enum class ControlState : std::uint32_t { Normal = 0, Highlighted = 1u << 0, Disabled = 1u << 1, Selected = 1u << 2 };
// Or-ing with Normal changes nothing, since it is 0; Highlighted | Selected is 1 | 4 = 5, a value
// without an enumerator of its own.
inline ControlState operator|(ControlState a, ControlState b) {
  return static_cast<ControlState>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

class Control : public View {
 public:
  using Action = std::function<void(Control& sender)>;
  static std::shared_ptr<Control> create(Rect frame = {});
  std::string className() const override { return "Control"; }

  bool isEnabled() const { return m_enabled; }
  // The three flags are private, so an override of this setter, setSelected or setHighlighted has
  // to call the base version for the flag to change.
  virtual void setEnabled(bool enabled) { m_enabled = enabled; }
  bool isSelected() const { return m_selected; }
  virtual void setSelected(bool selected) { m_selected = selected; }
  bool isHighlighted() const { return m_highlighted; }
  virtual void setHighlighted(bool highlighted) { m_highlighted = highlighted; }
  ControlState state() const;

  void addTarget_forControlEvents(Action action, ControlEvent events);
  // Drops the blocks for all events at once and releases whatever they captured.
  void removeAllTargets() { m_targets.clear(); }
  bool hasTargetsForEvent(ControlEvent event) const;
  void sendActionsForControlEvents(ControlEvent events);

  std::shared_ptr<View> hitTest(Point point) override;
  void touchesBegan(const std::vector<Touch>& touches) override;
  void touchesMoved(const std::vector<Touch>& touches) override;
  void touchesEnded(const std::vector<Touch>& touches) override;
  void touchesCancelled(const std::vector<Touch>& touches) override;
  bool setValueForKey(const std::string& key, const Json& value) override;

 protected:
  explicit Control(Rect frame) : View(frame) {}

 private:
  bool touchInside(const std::vector<Touch>& touches);
  bool m_enabled = true;
  bool m_selected = false;
  bool m_highlighted = false;
  bool m_tracking = false;
  // One entry per block with the mask it was added for, so a single entry can serve several events
  // and several entries can share an event.
  std::vector<std::pair<ControlEvent, Action>> m_targets;
};

}  // namespace platform
