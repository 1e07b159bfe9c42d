#include "platform/ui/Application.h"

#include <algorithm>

#include "platform/ui/Window.h"

namespace platform {

Application& Application::shared() {
  // Never destroyed: its windows hold the screens, and a screen torn down during the process's exit
  // would stop cameras, queues and players whose own statics may already be gone. A host may
  // return from main with any screen up.
  static Application* app = new Application();
  return *app;
}

void Application::windowBecameVisible(const std::shared_ptr<Window>& window) {
  // A window shown again keeps its old place in the list and is not entered twice.
  if (std::find(m_windows.begin(), m_windows.end(), window) == m_windows.end()) m_windows.push_back(window);
}

void Application::windowBecameKey(const std::shared_ptr<Window>& window) { m_keyWindow = window; }

void Application::setStatusBarHidden_withAnimation(bool hidden, StatusBarAnimation animation) {
  m_statusBarHidden = hidden;
  m_lastStatusBarAnimation = animation;
}

void Application::registerURLHandler(const std::string& scheme, std::function<bool(const Url&)> handler) {
  std::string s = scheme;
  // tolower needs a value in the unsigned char range; a negative char would be undefined
  // behaviour.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  m_urlHandlers[s] = std::move(handler);
}

void Application::unregisterURLHandler(const std::string& scheme) { m_urlHandlers.erase(scheme); }

bool Application::canOpenURL(const Url& url) const { return m_urlHandlers.count(url.scheme()) > 0; }

bool Application::openURL(const Url& url) {
  auto it = m_urlHandlers.find(url.scheme());
  if (it == m_urlHandlers.end() || !it->second) return false;
  // Recorded before the call, so a URL that its handler turns down is listed too.
  m_openedURLs.push_back(url.absoluteString());
  // Runs a copy because the handler may unregister itself, which would destroy the stored function
  // during its own call.
  auto handler = it->second;
  return handler(url);
}

void Application::resetForTesting() {
  m_windows.clear();
  m_keyWindow.reset();
  m_delegateWindow.reset();
  m_statusBarHidden = false;
  m_lastStatusBarAnimation = StatusBarAnimation::None;
  m_urlHandlers.clear();
  m_openedURLs.clear();
}

}  // namespace platform
