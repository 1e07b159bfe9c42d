// The application: its windows and key window, the delegate's window, the status bar, and opening
// URLs of other applications (schemes registered with a handler stand in for installed apps).
//
//   platform::Application::shared().keyWindow();
//   platform::Application::shared().registerURLHandler("weixin", [](const platform::Url&) { return true; });
//   if (!platform::Application::shared().openURL(*url)) showAlert(...);
//
// Threading: main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Url.h"
#include "platform/ui/Forward.h"

namespace platform {

enum class StatusBarAnimation { None = 0, Fade = 1, Slide = 2 };

class Application {
 public:
  static Application& shared();

  // Windows. The key window is the last one made key; windows made visible are kept alive here.
  std::shared_ptr<Window> keyWindow() const { return m_keyWindow.lock(); }
  const std::vector<std::shared_ptr<Window>>& windows() const { return m_windows; }
  // The window of the application's delegate (the host's main window).
  std::shared_ptr<Window> delegateWindow() const { return m_delegateWindow; }
  void setDelegateWindow(std::shared_ptr<Window> window) { m_delegateWindow = std::move(window); }

  // Status bar.
  bool isStatusBarHidden() const { return m_statusBarHidden; }
  void setStatusBarHidden_withAnimation(bool hidden, StatusBarAnimation animation);
  StatusBarAnimation lastStatusBarAnimation() const { return m_lastStatusBarAnimation; }

  // Other applications. canOpenURL is true when a handler is registered for the URL's scheme;
  // openURL calls it and answers what it answers (false without one).
  void registerURLHandler(const std::string& scheme, std::function<bool(const Url&)> handler);
  void unregisterURLHandler(const std::string& scheme);
  bool canOpenURL(const Url& url) const;
  bool openURL(const Url& url);
  const std::vector<std::string>& openedURLs() const { return m_openedURLs; }

  // Drops windows, handlers and state (tests).
  void resetForTesting();

 private:
  friend class Window;
  Application() = default;
  void windowBecameKey(const std::shared_ptr<Window>& window);
  void windowBecameVisible(const std::shared_ptr<Window>& window);

  std::vector<std::shared_ptr<Window>> m_windows;
  std::weak_ptr<Window> m_keyWindow;
  std::shared_ptr<Window> m_delegateWindow;
  bool m_statusBarHidden = false;
  StatusBarAnimation m_lastStatusBarAnimation = StatusBarAnimation::None;
  std::map<std::string, std::function<bool(const Url&)>> m_urlHandlers;
  std::vector<std::string> m_openedURLs;
};

}  // namespace platform
