// An alert: a title, a message and buttons (actions with a style and a handler), presented like
// any controller over the screen that presents it (which stays visible, dimmed).
//
//   auto alert = platform::AlertController::create("提示", "打开微信失败。", platform::AlertControllerStyle::Alert);
//   alert->addAction(platform::AlertAction::create("确定", platform::AlertActionStyle::Cancel));
//   presenter->presentViewController_animated_completion(alert, true);
//
// Pressing a button dismisses the alert and then runs the action's handler.
// Threading: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ViewController.h"

namespace platform {

enum class AlertActionStyle { Default = 0, Cancel = 1, Destructive = 2 };
enum class AlertControllerStyle { ActionSheet = 0, Alert = 1 };

class AlertAction {
 public:
  using Handler = std::function<void(AlertAction&)>;
  static std::shared_ptr<AlertAction> create(std::optional<std::string> title, AlertActionStyle style,
                                             Handler handler = {});
  const std::optional<std::string>& title() const { return m_title; }
  AlertActionStyle style() const { return m_style; }
  bool isEnabled() const { return m_enabled; }
  void setEnabled(bool enabled) { m_enabled = enabled; }
  bool hasHandler() const { return static_cast<bool>(m_handler); }
  void runHandler() {
    if (m_handler) m_handler(*this);
  }

 private:
  AlertAction() = default;
  std::optional<std::string> m_title;
  AlertActionStyle m_style = AlertActionStyle::Default;
  bool m_enabled = true;
  Handler m_handler;
};

class AlertController : public ViewController {
 public:
  static std::shared_ptr<AlertController> create(std::optional<std::string> title, std::optional<std::string> message,
                                                 AlertControllerStyle style);
  std::string className() const override { return "AlertController"; }

  const std::optional<std::string>& alertTitle() const { return m_alertTitle; }
  const std::optional<std::string>& message() const { return m_message; }
  AlertControllerStyle preferredStyle() const { return m_style; }
  void addAction(const std::shared_ptr<AlertAction>& action);
  const std::vector<std::shared_ptr<AlertAction>>& actions() const { return m_actions; }
  // What a press on the button does: dismiss, then the handler. False for an unknown title.
  bool pressActionWithTitle(const std::string& title);
  void pressAction(const std::shared_ptr<AlertAction>& action);

  void loadView() override;
  bool presentsOverContext() const override { return true; }

 private:
  AlertController() = default;
  std::optional<std::string> m_alertTitle;
  std::optional<std::string> m_message;
  AlertControllerStyle m_style = AlertControllerStyle::Alert;
  std::vector<std::shared_ptr<AlertAction>> m_actions;
  bool m_pressed = false;
};

}  // namespace platform
