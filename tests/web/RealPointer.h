// Real pointer input for browser tests. Clicks go through the X server's XTest extension (xdotool),
// so the engine receives them as a person's: its own hit testing, frames and user gestures.
//
// Each test process that clicks gets an X server of its own (Xvfb), so parallel tests never click
// into each other's windows. PrivateDisplay must start before the first web view (and before
// SKIP_WITHOUT_WEB_ENGINE, which initialises the toolkit on the current display).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BrowserTestSupport.h"
#include "platform/foundation/Json.h"
#include "platform/web/WebView.h"

namespace webtest {

class PrivateDisplay {
 public:
  PrivateDisplay() = default;
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  ~PrivateDisplay() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }

  // Starts Xvfb on a free display and makes it this process's display. False (with why) when it
  // cannot.
  bool start(std::string* why) {
    int fds[2];
    if (pipe(fds) != 0) return fail(why, "no pipe");
    pid_t pid = fork();
    if (pid < 0) return fail(why, "no fork");
    if (pid == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    m_pid = pid;
    std::string number;
    char c;
    // Xvfb writes the display number once it accepts connections.
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return fail(why, "Xvfb did not start");
    m_display = ":" + number;
    setenv("DISPLAY", m_display.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XAUTHORITY");
    return true;
  }
  const std::string& display() const { return m_display; }

 private:
  static bool fail(std::string* why, const char* what) {
    if (why) *why = what;
    return false;
  }
  pid_t m_pid = -1;
  std::string m_display;
};

inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Clicks at page coordinates (CSS pixels of the top document) of a web view, whose engine window is
// shown for it. The window's offset of the page is measured first with a pointer move.
class RealPointer {
 public:
  explicit RealPointer(std::shared_ptr<platform::WebView> view) : m_view(std::move(view)) {}

  bool prepare(std::string* why) {
    // Showing the engine's window is what a snapshot does.
    if (!m_view->takeSnapshot().ok()) return fail(why, "the engine's window cannot be shown");
    // The only mapped window of this display with a size is the engine's (the largest, if several).
    std::string ids = commandOutput("xdotool search --onlyvisible --name '' 2>/dev/null");
    long best = 0;
    size_t pos = 0;
    while (pos < ids.size()) {
      size_t end = ids.find('\n', pos);
      std::string id = ids.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? ids.size() : end + 1;
      std::string geometry = commandOutput("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
      long w = valueOf(geometry, "WIDTH="), h = valueOf(geometry, "HEIGHT=");
      if (w * h > best) {
        best = w * h;
        m_window = id;
      }
    }
    if (m_window.empty()) return fail(why, "no window of the engine found");
    // Where the page's origin lies in the window: move there and ask the page what it saw.
    eval("window.__brivanPointer = null; document.addEventListener('mousemove', function (e) {"
         " window.__brivanPointer = [e.clientX, e.clientY]; }, true); 1");
    const int probeX = 150, probeY = 30;
    for (int attempt = 0; attempt < 20 && m_offsetKnown == false; ++attempt) {
      run("mousemove --window " + m_window + " " + std::to_string(probeX + attempt % 2) + " " +
          std::to_string(probeY));
      waitUntil([&] { return eval("JSON.stringify(window.__brivanPointer)") != "null"; }, 0.5);
      auto seen = platform::json::parse(eval("JSON.stringify(window.__brivanPointer)"));
      if (seen.ok() && seen->is_array() && seen->size() == 2) {
        m_offsetX = probeX + attempt % 2 - (*seen)[0].get<int>();
        m_offsetY = probeY - (*seen)[1].get<int>();
        m_offsetKnown = true;
      }
    }
    if (!m_offsetKnown) return fail(why, "the page saw no pointer move");
    return true;
  }

  // One click of the first button at (x, y) of the top document.
  void clickAt(int x, int y) {
    run("mousemove --window " + m_window + " " + std::to_string(x + m_offsetX) + " " + std::to_string(y + m_offsetY) +
        " click 1");
  }

  // The centre of an element of the top document (by selector), plus an offset inside it.
  bool centreOf(const std::string& selector, int* x, int* y) {
    auto r = platform::json::parse(eval("(function(){var e=document.querySelector(" + platform::Json(selector).dump() +
                                        "); if(!e) return 'null'; var b=e.getBoundingClientRect();"
                                        " return JSON.stringify([b.left + b.width / 2, b.top + b.height / 2]);})()"));
    if (!r.ok() || !r->is_array()) return false;
    *x = static_cast<int>((*r)[0].get<double>());
    *y = static_cast<int>((*r)[1].get<double>());
    return true;
  }

 private:
  static bool fail(std::string* why, const char* what) {
    if (why) *why = what;
    return false;
  }
  static long valueOf(const std::string& text, const std::string& key) {
    auto p = text.find(key);
    return p == std::string::npos ? 0 : std::atol(text.c_str() + p + key.size());
  }
  std::string eval(const std::string& script) { return m_view->stringByEvaluatingJavaScriptFromString(script); }
  static void run(const std::string& args) { commandOutput("xdotool " + args + " 2>/dev/null"); }

  std::shared_ptr<platform::WebView> m_view;
  std::string m_window;
  bool m_offsetKnown = false;
  int m_offsetX = 0, m_offsetY = 0;
};

}  // namespace webtest
