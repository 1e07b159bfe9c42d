// The scripted user: finds views on the screen by tag, text or class, and operates them as a
// person would — taps, holds, pinches, typing into text views (a line break included), alert
// buttons, the swipe back — then lets the run loop's clock move on.
//
//   platform::testing::ScriptedUser user;              // acts on the key window
//   ASSERT_TRUE(user.tapText("开始"));
//   user.type(textView, "张三\n");
//   ASSERT_TRUE(user.pressAlertButton("确定"));
//   user.wait(platform::seconds(3.2));
//
// Touches go through the window's delivery (hit testing, recognisers, controls), so a view that
// is hidden, covered or not taking touches is not reached: the action then returns false.
// Threading: main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Time.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Forward.h"

namespace platform::testing {

class ScriptedUser {
 public:
  // Null: whatever window is the key window when the user acts.
  explicit ScriptedUser(std::shared_ptr<Window> window = nullptr);
  std::shared_ptr<Window> window() const;

  // --- Finding (depth first, front-most last; only views on screen unless said otherwise).
  std::shared_ptr<View> findByTag(long tag) const;
  // A visible view that shows exactly the text (a label, a button's title, a text view).
  std::shared_ptr<View> findByText(const std::string& text) const;
  std::vector<std::shared_ptr<View>> findAllByText(const std::string& text) const;
  std::vector<std::shared_ptr<View>> findAllByClass(const std::string& className, bool visibleOnly = true) const;
  // Every visible text on the screen, in tree order.
  std::vector<std::string> visibleTexts() const;
  // The controller at the top of the presented chain of the window's root.
  std::shared_ptr<ViewController> topViewController() const;
  std::shared_ptr<AlertController> visibleAlert() const;

  // --- Acting. Each returns whether the touch reached the view (or the alert had the button).
  bool tap(const std::shared_ptr<View>& view);
  bool tapAt(Point windowPoint);
  bool tapText(const std::string& text);
  // Finger down, the clock moves on by `duration`, finger up.
  bool hold(const std::shared_ptr<View>& view, Duration duration);
  // Two fingers `spread` points apart around the view's centre (or `centre`, in the view) move
  // apart or together in `steps` until their distance is `scale` times the first.
  bool pinch(const std::shared_ptr<View>& view, double scale, double spread = 100, int steps = 5);
  bool pinchAt(Point firstFinger, Point secondFinger, double scale, int steps = 5);
  // Taps the text view (it takes the keyboard) and types each character; "\n" is typed as the
  // return key. Returns false when the view could not be focused.
  bool type(const std::shared_ptr<TextView>& textView, const std::string& text);
  bool pressAlertButton(const std::string& title);
  // The swipe from the left edge: the navigation controller's swipeBack(), then the main run loop
  // drained.
  bool swipeBack(const std::shared_ptr<NavigationController>& navigationController);

  // --- Time and looking.
  void wait(Duration duration);
  Status screenshot(const std::filesystem::path& path) const;
  std::string describe() const;

 private:
  bool touchDownUp(Point windowPoint, Duration hold);
  int m_nextTouch = 1;
  std::shared_ptr<Window> m_window;
};

}  // namespace platform::testing
