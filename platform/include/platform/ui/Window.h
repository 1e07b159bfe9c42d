// The window: the root of a view tree on the screen, with a root view controller, the first
// responder and the touch delivery (recognisers first, then the touched view).
//
//   auto window = platform::Window::create();      // the main screen's bounds
//   window->setRootViewController(nav);
//   window->makeKeyAndVisible();
//
// Threading: main thread only.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/ui/View.h"

namespace platform {

class Window : public View {
 public:
  // A window over the main screen (375 × 667 points unless the settings say otherwise).
  static std::shared_ptr<Window> create();
  static std::shared_ptr<Window> create(Rect frame);
  ~Window() override;
  std::string className() const override { return "Window"; }

  std::shared_ptr<ViewController> rootViewController() const { return m_rootViewController; }
  void setRootViewController(const std::shared_ptr<ViewController>& controller);
  void makeKeyAndVisible();
  void makeKeyWindow();
  bool isKeyWindow() const;
  double windowLevel() const { return m_windowLevel; }
  void setWindowLevel(double level) { m_windowLevel = level; }

  std::shared_ptr<View> firstResponder() const { return m_firstResponder.lock(); }

  // Touch delivery; points are in the window's coordinates. A touch keeps the view it began in.
  void sendTouchesBegan(const std::vector<Touch>& touches);
  void sendTouchesMoved(const std::vector<Touch>& touches);
  void sendTouchesEnded(const std::vector<Touch>& touches);
  void sendTouchesCancelled(const std::vector<Touch>& touches);

 protected:
  explicit Window(Rect frame);

 private:
  friend class View;
  void setFirstResponder(const std::shared_ptr<View>& view);
  struct Tracking {
    std::shared_ptr<View> view;
    std::vector<std::shared_ptr<GestureRecognizer>> recognizers;
    bool viewCancelled = false;
  };
  void deliver(int phase, const std::vector<Touch>& touches);

  std::shared_ptr<ViewController> m_rootViewController;
  std::weak_ptr<View> m_firstResponder;
  double m_windowLevel = 0;
  // Touch id → what it is delivered to.
  std::map<int, std::shared_ptr<Tracking>> m_tracking;
};

}  // namespace platform
