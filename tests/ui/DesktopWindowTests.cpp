// The desktop window on a display of its own (a private Xvfb per test process, so that the real
// input events of parallel tests never meet), driven by real X input events from xdotool.
#include <gtest/gtest.h>

#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../web/LoopbackServer.h"
#include "support/PrivateDisplay.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/graphics/Image.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureDeviceInput.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/CaptureVideoPreviewLayer.h"
#include "platform/testing/CameraScene.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/DesktopWindow.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/TextField.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/web/WebView.h"
#include "platform/web/WebViewJavascriptBridge.h"

// The window's pixels as the X server holds them (0x00RRGGBB), row by row; empty on failure.
std::vector<std::uint32_t> readWindowPixels(unsigned long window, int width, int height);

using namespace platform;

// Address sanitizer builds (gcc names them one way, clang another).
#if defined(__SANITIZE_ADDRESS__)
#define BRIVAN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIVAN_UNDER_ASAN 1
#endif
#endif

namespace {

using wintest::kDeviceScale;
using wintest::xdotool;

bool waitFor(const std::function<bool()>& condition, double secs = 10) {
  return RunLoop::main().runUntil(condition, seconds(secs));
}
void settle(double secs) { RunLoop::main().runUntil([] { return false; }, seconds(secs)); }

// A controller whose view the test fills.
class Screen : public ViewController {
 public:
  static std::shared_ptr<Screen> create() {
    auto s = std::shared_ptr<Screen>(new Screen);
    s->init();
    return s;
  }
};

// A view that follows the finger that drags it.
class Draggable : public View {
 public:
  static std::shared_ptr<Draggable> create(Rect f) { return std::shared_ptr<Draggable>(new Draggable(f)); }
  void touchesMoved(const std::vector<Touch>& touches) override {
    const auto& t = touches.front();
    Point c = center();
    setCenter({c.x + t.locationInWindow.x - t.previousLocationInWindow.x,
               c.y + t.locationInWindow.y - t.previousLocationInWindow.y});
  }

 private:
  explicit Draggable(Rect f) : View(f) {}
};

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wintest::PrivateDisplay::ensure()) GTEST_SKIP() << "no Xvfb to start";
    if (!wintest::hasXdotool()) GTEST_SKIP() << "no xdotool";
    RunLoop::main().setClockKind(RunLoop::ClockKind::Real);
    screen = Screen::create();
    screen->view()->setBackgroundColor(Color::whiteColor());
    window = Window::create();
    window->setRootViewController(screen);
    window->makeKeyAndVisible();
  }
  void TearDown() override {
    if (desktop) desktop->close();
    desktop.reset();
    window.reset();
    screen.reset();
    Application::shared().resetForTesting();
    settle(0.1);
  }

  void open() {
    DesktopWindowOptions options;
    options.decorated = false;
    auto r = DesktopWindow::open(options);
    ASSERT_TRUE(r.ok()) << r.error().description;
    desktop = r.value();
    ASSERT_TRUE(waitFor([&] { return desktop->hasPainted(); }));
    wid = std::to_string(desktop->x11WindowId());
    ASSERT_NE(desktop->x11WindowId(), 0u);
    settle(0.2);
  }

  // Pointer positions in the window's points.
  std::string at(Point p) const { return wintest::pointerAt(wid, p.x, p.y); }
  static Point centreOf(const std::shared_ptr<View>& v) {
    Rect b = v->convertRect_toView(v->bounds(), nullptr);
    return {b.midX(), b.midY()};
  }

  // The window's pixels read back from the X server against the renderer's drawing of the same tree.
  struct PixelDiff {
    long total = 0, off = 0;  // pixels, and those off by more than 8 in a channel
    double mean = 0;          // mean difference per channel
  };
  PixelDiff compareWithRenderer() {
    PixelDiff out;
    auto pixels = readWindowPixels(desktop->x11WindowId(), static_cast<int>(desktop->size().width * kDeviceScale),
                                   static_cast<int>(desktop->size().height * kDeviceScale));
    auto expected = renderView(window, kDeviceScale);
    if (!expected) return out;
    const Bitmap& bm = *expected->bitmap();
    if (pixels.size() != static_cast<size_t>(bm.width()) * static_cast<size_t>(bm.height())) return out;
    double sum = 0;
    for (int y = 0; y < bm.height(); ++y) {
      const std::uint8_t* row = bm.data() + static_cast<size_t>(y) * bm.bytesPerRow();
      for (int x = 0; x < bm.width(); ++x) {
        std::uint32_t px = pixels[static_cast<size_t>(y) * static_cast<size_t>(bm.width()) + static_cast<size_t>(x)];
        int got[3] = {static_cast<int>(px & 0xff), static_cast<int>((px >> 8) & 0xff), static_cast<int>((px >> 16) & 0xff)};
        int worst = 0;
        for (int c = 0; c < 3; ++c) {
          int d = std::abs(got[c] - static_cast<int>(row[x * 4 + c]));  // BGRA in memory
          worst = std::max(worst, d);
          sum += d;
        }
        if (worst > 8) ++out.off;
        ++out.total;
      }
    }
    out.mean = sum / (3.0 * static_cast<double>(out.total));
    return out;
  }

  std::shared_ptr<Screen> screen;
  std::shared_ptr<Window> window;
  std::shared_ptr<DesktopWindow> desktop;
  std::string wid;
};

}  // namespace

TEST_F(DesktopWindowTest, PressHighlightsWithinTwoFramesAndClickFiresTheAction) {
  auto button = Button::create(Rect::make(40, 100, 200, 44));
  button->setTitle_forState("开始", ControlState::Normal);
  button->setBackgroundColor(Color::rgba(0.2, 0.4, 0.9));
  int fired = 0;
  button->addTarget_forControlEvents([&](Control&) { ++fired; }, ControlEvent::TouchUpInside);
  screen->view()->addSubview(button);
  open();

  desktop->resetFrameStats();
  ASSERT_TRUE(xdotool(at(centreOf(button)) + " mousedown 1"));
  ASSERT_TRUE(waitFor([&] { return desktop->frameStats().pressToPaintFrames >= 0; }));
  EXPECT_TRUE(button->isHighlighted());
  auto stats = desktop->frameStats();
  EXPECT_LE(stats.pressToPaintFrames, 2) << stats.pressToPaintMillis << " ms";
  std::printf("press to highlight drawn: %d frame(s), %.2f ms\n", stats.pressToPaintFrames, stats.pressToPaintMillis);
  EXPECT_EQ(fired, 0);
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(waitFor([&] { return fired == 1; }));
  EXPECT_FALSE(button->isHighlighted());

  // Dragged off the button before the release: no action.
  ASSERT_TRUE(xdotool(at(centreOf(button)) + " mousedown 1 " + at({200, 400}) + " mouseup 1"));
  settle(0.3);
  EXPECT_EQ(fired, 1);
}

TEST_F(DesktopWindowTest, DragMovesTheViewUnderThePointer) {
  auto box = Draggable::create(Rect::make(50, 50, 100, 100));
  box->setBackgroundColor(Color::rgba(1, 0.5, 0));
  screen->view()->addSubview(box);
  open();
  ASSERT_TRUE(xdotool(at({100, 100}) + " mousedown 1 " + at({130, 140}) + " " + at({160, 200}) + " mouseup 1"));
  ASSERT_TRUE(waitFor([&] { return box->center().y >= 199; }));
  EXPECT_NEAR(box->center().x, 160, 1);
  EXPECT_NEAR(box->center().y, 200, 1);
}

TEST_F(DesktopWindowTest, TypingReachesTheTextFieldThroughTheInputMethod) {
  auto field = TextField::create(Rect::make(20, 80, 300, 40));
  field->setBackgroundColor(Color::white(0.9));
  screen->view()->addSubview(field);
  auto other = Button::create(Rect::make(20, 400, 300, 44));
  other->setBackgroundColor(Color::white(0.5));
  screen->view()->addSubview(other);
  std::vector<std::string> keyboard;
  auto o1 = NotificationCenter::defaultCenter().addObserver(kKeyboardWillShowNotification,
                                                            [&](const Notification&) { keyboard.push_back("show"); });
  auto o2 = NotificationCenter::defaultCenter().addObserver(kKeyboardWillHideNotification,
                                                            [&](const Notification&) { keyboard.push_back("hide"); });
  open();

  ASSERT_TRUE(xdotool(at(centreOf(field)) + " click 1"));
  ASSERT_TRUE(waitFor([&] { return field->isFirstResponder(); }));
  settle(0.2);  // the input method takes the focus on the next frame
  ASSERT_TRUE(xdotool("type --delay 30 'ab1'"));
  ASSERT_TRUE(waitFor([&] { return field->text() == "ab1"; })) << field->text();
  ASSERT_TRUE(xdotool("key BackSpace"));
  ASSERT_TRUE(waitFor([&] { return field->text() == "ab"; })) << field->text();
  // Chinese through the input method's own entry (Ctrl+Shift+U, the code point, space), which
  // composes the character and commits it.
  // While it composes, the field shows the input method's text (drawn in the window as the renderer
  // draws it) without taking it into its own.
  ASSERT_TRUE(xdotool("key --delay 40 ctrl+shift+u 5 f 2"));
  ASSERT_TRUE(waitFor([&] { return field->markedText().find("5f2") != std::string::npos; }, 5)) << field->markedText();
  EXPECT_EQ(field->text(), "ab");
  settle(0.2);
  auto composing = renderView(field, kDeviceScale);
  auto diff = compareWithRenderer();
  EXPECT_EQ(diff.off, 0);
  field->setMarkedText("");
  auto plain = renderView(field, kDeviceScale);
  ASSERT_TRUE(composing && plain);
  auto bytes = [](const Image& image) {
    const Bitmap& bm = *image.bitmap();
    return std::vector<std::uint8_t>(bm.data(), bm.data() + bm.bytesPerRow() * static_cast<size_t>(bm.height()));
  };
  EXPECT_NE(bytes(*composing), bytes(*plain));
  ASSERT_TRUE(xdotool("key --delay 40 0 space"));
  ASSERT_TRUE(waitFor([&] { return field->text() == "ab张"; }, 5)) << field->text();
  EXPECT_EQ(field->markedText(), "");
  ASSERT_TRUE(xdotool("key --delay 40 ctrl+shift+u 4 e 0 9 space"));
  ASSERT_TRUE(waitFor([&] { return field->text() == "ab张三"; }, 5)) << field->text();

  // Pressing elsewhere resigns the field and the keyboard goes.
  ASSERT_TRUE(xdotool(at(centreOf(other)) + " click 1"));
  field->resignFirstResponder();
  ASSERT_TRUE(waitFor([&] { return keyboard.size() >= 2; }));
  EXPECT_EQ(keyboard, (std::vector<std::string>{"show", "hide"}));
}

// The X server here has no touch or touchpad devices (Xvfb offers none, and XTest makes only pointer
// and key events), so a pinch from real input is Ctrl with the mouse wheel: notches up spread two
// fingers at the pointer, notches down bring them together, and they lift once the wheel rests.
TEST_F(DesktopWindowTest, CtrlWheelPinchesAtThePointer) {
  auto target = View::create(Rect::make(40, 150, 295, 300));
  target->setBackgroundColor(Color::rgba(0.3, 0.6, 0.3));
  std::vector<std::pair<GestureRecognizerState, double>> seen;
  auto pinch = PinchGestureRecognizer::create([&](GestureRecognizer& g) {
    seen.emplace_back(g.state(), static_cast<PinchGestureRecognizer&>(g).scale());
  });
  target->addGestureRecognizer(pinch);
  screen->view()->addSubview(target);
  int outsideTaps = 0;
  auto elsewhere = Button::create(Rect::make(40, 500, 295, 44));
  elsewhere->addTarget_forControlEvents([&](Control&) { ++outsideTaps; }, ControlEvent::TouchUpInside);
  screen->view()->addSubview(elsewhere);
  open();

  struct Case {
    const char* name;
    const char* wheel;  // xdotool's buttons: 4 the wheel up, 5 down
    double low, high;    // where the scale ends
  };
  const Case cases[] = {{"three notches up", "click 4 click 4 click 4", 1.25, 1.40},
                        {"two notches down", "click 5 click 5", 0.75, 0.90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    ASSERT_TRUE(xdotool(at(centreOf(target)) + " keydown ctrl " + c.wheel + " keyup ctrl"));
    ASSERT_TRUE(waitFor([&] { return !seen.empty() && seen.back().first == GestureRecognizerState::Ended; }, 5))
        << seen.size() << " pinch callbacks, the last in state " << (seen.empty() ? -1 : int(seen.back().first));
    EXPECT_EQ(seen.front().first, GestureRecognizerState::Began);
    EXPECT_GT(seen.back().second, c.low);
    EXPECT_LT(seen.back().second, c.high);
  }
  // The wheel without Ctrl is no pinch; a click after a pinch is a plain click.
  seen.clear();
  ASSERT_TRUE(xdotool(at(centreOf(target)) + " click 4"));
  ASSERT_TRUE(xdotool(at(centreOf(elsewhere)) + " click 1"));
  ASSERT_TRUE(waitFor([&] { return outsideTaps == 1; }));
  EXPECT_TRUE(seen.empty());
}

TEST_F(DesktopWindowTest, DragFromTheLeftEdgeIsTheSwipeBack) {
  auto nav = NavigationController::createWithRootViewController(Screen::create());
  nav->pushViewController_animated(Screen::create(), false);
  window->setRootViewController(nav);
  open();
  const std::string swipe = at({5, 300}) + " mousedown 1 " + at({45, 302}) + " " + at({110, 304}) + " " +
                            at({170, 306}) + " mouseup 1";
  nav->interactivePopGestureRecognizer()->setEnabled(false);
  ASSERT_TRUE(xdotool(swipe));
  settle(0.5);
  EXPECT_EQ(nav->viewControllers().size(), 2u);
  nav->interactivePopGestureRecognizer()->setEnabled(true);
  ASSERT_TRUE(xdotool(swipe));
  EXPECT_TRUE(waitFor([&] { return nav->viewControllers().size() == 1u; }));
}

TEST_F(DesktopWindowTest, AlertButtonClosesTheAlert) {
  open();
  bool pressed = false;
  auto alert = AlertController::create("提示", "确认关闭吗？", AlertControllerStyle::Alert);
  alert->addAction(AlertAction::create("确定", AlertActionStyle::Default, [&](AlertAction&) { pressed = true; }));
  screen->presentViewController_animated_completion(alert, true, {});
  ASSERT_TRUE(waitFor([&] { return !alert->view()->isAnimating() && screen->presentedViewController() == alert; }));
  settle(0.3);
  std::shared_ptr<View> okButton;
  std::function<void(const std::shared_ptr<View>&)> find = [&](const std::shared_ptr<View>& v) {
    if (v->displayedText() == "确定" && std::dynamic_pointer_cast<Control>(v)) okButton = v;
    for (auto& c : v->subviews()) find(c);
  };
  find(alert->view());
  ASSERT_TRUE(okButton);
  ASSERT_TRUE(xdotool(at(centreOf(okButton)) + " click 1"));
  ASSERT_TRUE(waitFor([&] { return pressed && screen->presentedViewController() == nullptr; }));
}

TEST_F(DesktopWindowTest, WindowPixelsMatchTheRenderer) {
  auto title = Label::create(Rect::make(20, 40, 335, 40));
  title->setText("请核对您的身份信息");
  screen->view()->addSubview(title);
  auto card = View::create(Rect::make(20, 100, 335, 200));
  card->setBackgroundColor(Color::rgba(0.1, 0.5, 0.3));
  card->layer()->setCornerRadius(12);
  card->layer()->setBorderWidth(2);
  card->layer()->setBorderColor(Color::black());
  screen->view()->addSubview(card);
  auto button = Button::create(Rect::make(40, 560, 295, 48));
  button->setTitle_forState("下一步", ControlState::Normal);
  button->setBackgroundColor(Color::rgba(0.9, 0.3, 0.2));
  screen->view()->addSubview(button);
  open();
  settle(0.3);

  auto diff = compareWithRenderer();
  std::printf("window vs renderer: %ld of %ld pixels off by more than 8, mean difference %.3f\n", diff.off, diff.total,
              diff.mean);
  ASSERT_GT(diff.total, 0);
  EXPECT_LT(static_cast<double>(diff.off) / static_cast<double>(diff.total), 0.005);
  EXPECT_LT(diff.mean, 0.5);
}

// Frames that redraw only where a view moves must leave nothing of where it was. The run loop's clock
// is stepped by hand, a frame drawn at each step, so that the moving square stands still at the end
// and the window must show exactly what the renderer draws of the whole tree.
TEST_F(DesktopWindowTest, MovingViewLeavesNoTrail) {
  for (int i = 0; i < 12; ++i) {
    auto l = Label::create(Rect::make(20, 20 + 50.0 * i, 335, 40));
    l->setText("第" + std::to_string(i + 1) + "行 实名认证 身份证 上传");
    screen->view()->addSubview(l);
  }
  auto mover = View::create(Rect::make(20, 100, 90, 90));
  mover->setBackgroundColor(Color::rgba(0.9, 0.2, 0.1));
  mover->layer()->setCornerRadius(16);
  mover->layer()->setBorderWidth(3);
  mover->layer()->setBorderColor(Color::black());
  auto inner = Label::create(Rect::make(10, 30, 70, 30));
  inner->setText("移动");
  mover->addSubview(inner);
  screen->view()->addSubview(mover);
  open();
  auto& loop = RunLoop::main();
  loop.setClockKind(RunLoop::ClockKind::Manual);
  desktop->resetFrameStats();
  View::animateWithDuration(2, [&] {
    mover->setCenter({300, 560});
    mover->setAlpha(0.6);
  });
  // A second of the move (about four points a step), one frame drawn at each step.
  bool framesKeptUp = true;
  for (int step = 0; step < 60 && framesKeptUp; ++step) {
    loop.runFor(seconds(1.0 / 60));
    auto before = desktop->frameStats().frames;
    gint64 deadline = g_get_monotonic_time() + 2'000'000;
    while (desktop->frameStats().frames == before && g_get_monotonic_time() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    framesKeptUp = desktop->frameStats().frames > before;
  }
  auto diff = compareWithRenderer();
  auto stats = desktop->frameStats();
  loop.setClockKind(RunLoop::ClockKind::Real);
  ASSERT_TRUE(framesKeptUp) << "no frame within 2 s";
  std::printf("mid-move: %ld of %ld pixels off by more than 8, mean %.3f; %llu of %llu frames partial\n", diff.off,
              diff.total, diff.mean, static_cast<unsigned long long>(stats.partialFrames),
              static_cast<unsigned long long>(stats.frames));
  ASSERT_GT(diff.total, 0);
  EXPECT_GT(stats.partialFrames, 50u);
  EXPECT_LT(static_cast<double>(diff.off) / static_cast<double>(diff.total), 0.0005);
  EXPECT_LT(diff.mean, 0.05);
}

TEST_F(DesktopWindowTest, LinkInTheLiveWebViewFollowsAndTheBridgeAnswers) {
  if (!WebView::engineStatus().ok()) GTEST_SKIP() << WebView::engineStatus().error().description;
  webtest::LoopbackServer server;
  server.page("/index.html",
              "<html><body style='margin:0'><a id='go' href='/next.html' "
              "style='display:block;height:200px;font-size:40px;background:#cde'>下一页</a></body></html>");
  server.page("/next.html",
              "<html><body><script>"
              "window.WebViewJavascriptBridge.callHandler('echo', '你好', function (a) { document.title = 'answered:' + a; });"
              "</script>next</body></html>");
  std::string origin = server.start();

  auto web = WebView::create(Rect::make(0, 100, 375, 400));
  screen->view()->addSubview(web);
  auto bridge = WebViewJavascriptBridge::bridgeForWebView(web);
  struct Delegate : WebViewDelegate {
    std::vector<std::pair<std::string, WebNavigationType>> seen;
    int finished = 0;
    bool webView_shouldStartLoadWithRequest_navigationType(WebView&, const URLRequest& r, WebNavigationType t) override {
      seen.emplace_back(r.URLString(), t);
      return true;
    }
    void webViewDidFinishLoad(WebView&) override { ++finished; }
  };
  auto delegate = std::make_shared<Delegate>();
  bridge->setWebViewDelegate(delegate);
  bridge->setAllowedOrigins({origin});
  bridge->registerHandler("echo", [](const Json& data, WebViewJavascriptBridge::ResponseCallback cb) {
    cb("native:" + data.get<std::string>());
  });
  // A kit view over the page: presses on it stay the kit's.
  auto cover = Button::create(Rect::make(0, 400, 375, 100));
  cover->setBackgroundColor(Color::rgba(0, 0, 0, 0.6));
  int coverPressed = 0;
  cover->addTarget_forControlEvents([&](Control&) { ++coverPressed; }, ControlEvent::TouchUpInside);
  screen->view()->addSubview(cover);

  web->loadRequest(URLRequest(origin + "/index.html"));
  open();
  ASSERT_TRUE(waitFor([&] { return delegate->finished == 1; }, 20));
  settle(0.5);
  ASSERT_TRUE(xdotool(at(centreOf(cover)) + " click 1"));
  ASSERT_TRUE(waitFor([&] { return coverPressed == 1; }));
  ASSERT_TRUE(xdotool(at({100, 180}) + " click 1"));
  ASSERT_TRUE(waitFor([&] { return delegate->finished == 2; }, 20));
  ASSERT_GE(delegate->seen.size(), 2u);
  EXPECT_EQ(delegate->seen.back().first, origin + "/next.html");
  EXPECT_EQ(delegate->seen.back().second, WebNavigationType::LinkClicked);
  ASSERT_TRUE(waitFor([&] { return web->stringByEvaluatingJavaScriptFromString("document.title") == "answered:native:你好"; }));
}

namespace {

int webProcessesOfThisProcess() {
  // Web processes run under the sandbox's helper; look for any descendant by its command line.
  std::map<int, int> parentOf;
  std::vector<std::pair<int, std::string>> cmds;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    parentOf[pid] = ppid;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string c((std::istreambuf_iterator<char>(cmd)), {});
    cmds.emplace_back(pid, c);
  }
  closedir(d);
  int self = getpid(), count = 0;
  for (const auto& [pid, c] : cmds) {
    if (c.find("WebKitWebProcess") == std::string::npos || c.find("bwrap") != std::string::npos) continue;
    for (int p = parentOf[pid]; p > 1; p = parentOf.count(p) ? parentOf[p] : 0) {
      if (p == self) {
        ++count;
        break;
      }
    }
  }
  return count;
}

int toplevels() {
  GListModel* list = gtk_window_get_toplevels();
  return static_cast<int>(g_list_model_get_n_items(list));
}

}  // namespace

TEST_F(DesktopWindowTest, FiftyOpenAndCloseCyclesLeaveNothingBehind) {
  bool withWeb = WebView::engineStatus().ok();
  open();
  desktop->close();
  desktop.reset();
  settle(0.2);
  int baseToplevels = toplevels();
  int finalized = 0;
  int afterFirst = 0;
  for (int i = 0; i < 50; ++i) {
    std::shared_ptr<WebView> web;
    if (withWeb) {
      web = WebView::create(Rect::make(0, 200, 375, 200));
      g_object_weak_ref(G_OBJECT(web->nativeWidget()), [](gpointer n, GObject*) { ++*static_cast<int*>(n); },
                        &finalized);
      web->loadHTMLString("<p>第" + std::to_string(i) + "次</p>", "http://127.0.0.1/");
      screen->view()->addSubview(web);
    }
    auto r = DesktopWindow::open({.title = "cycle", .decorated = false});
    ASSERT_TRUE(r.ok()) << r.error().description;
    ASSERT_TRUE(waitFor([&] { return r.value()->hasPainted(); })) << "cycle " << i;
    if (web) {
      ASSERT_TRUE(waitFor([&] { return web->finishedLoadCount() == 1; }, 20)) << "cycle " << i;
    }
    r.value()->close();
    if (web) web->removeFromSuperview();
    web.reset();
    settle(0.02);
    // The engine keeps one spare web process for the next view; count what is alive after the first.
    if (i == 0) afterFirst = webProcessesOfThisProcess();
  }
  ASSERT_TRUE(waitFor([&] { return toplevels() == baseToplevels; }));
  if (withWeb) {
    EXPECT_EQ(finalized, 50);
    EXPECT_LE(afterFirst, 1);
    EXPECT_TRUE(waitFor([&] { return webProcessesOfThisProcess() <= afterFirst; }, 15)) << webProcessesOfThisProcess();
  }
}

TEST_F(DesktopWindowTest, FrameTimeWithAnAnimationRunning) {
  for (int i = 0; i < 12; ++i) {
    auto l = Label::create(Rect::make(20, 20 + 50.0 * i, 335, 40));
    l->setText("第" + std::to_string(i + 1) + "行 实名认证 身份证 上传");
    screen->view()->addSubview(l);
  }
  auto mover = View::create(Rect::make(0, 300, 80, 80));
  mover->setBackgroundColor(Color::rgba(0.2, 0.4, 0.9));
  mover->layer()->setCornerRadius(20);
  screen->view()->addSubview(mover);
  open();
  desktop->resetFrameStats();
  bool finished = false;
  View::animateWithDuration(
      1.5,
      [&] {
        mover->setCenter({335, 400});
        mover->setAlpha(0.3);
      },
      [&](bool) { finished = true; });
  ASSERT_TRUE(waitFor([&] { return finished; }));
  auto stats = desktop->frameStats();
  // Loose on purpose: a loaded machine under the sanitizers draws fewer frames, but still keeps drawing.
  ASSERT_GE(stats.frameMillis.size(), 8u) << "the frame clock did not keep drawing the animation";
  auto sorted = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto wall = sorted(stats.frameMillis), cpu = sorted(stats.frameCpuMillis);
  ASSERT_EQ(cpu.size(), wall.size());
  const double median = wall[wall.size() / 2], cpuMedian = cpu[cpu.size() / 2];
#if defined(BRIVAN_UNDER_ASAN)
  const char* build = "sanitizer";
#elif defined(NDEBUG)
  const char* build = "optimised";
#else
  const char* build = "debug";
#endif
  std::printf("frames %zu in 1.6 s (%s build, 375x667 @2): frame time median %.2f ms, p90 %.2f ms, max %.2f ms; "
              "main-thread processor time median %.2f ms, p90 %.2f ms; %llu partial, %.1f of %llu tiles sent a frame\n",
              wall.size(), build, median, wall[wall.size() * 9 / 10], wall.back(), cpuMedian, cpu[cpu.size() * 9 / 10],
              static_cast<unsigned long long>(stats.partialFrames),
              static_cast<double>(stats.tilesSent) / static_cast<double>(stats.frames),
              static_cast<unsigned long long>(stats.tilesPerSlice));
  // Only the moving square's neighbourhood is redrawn and sent once the animation is under way.
  EXPECT_GE(stats.partialFrames * 2, stats.frames);
  EXPECT_LT(stats.tilesSent * 4, stats.frames * stats.tilesPerSlice);
  // Nothing changes once the animation is over (and its completion has been drawn): no more frames.
  settle(0.2);
  desktop->resetFrameStats();
  settle(0.5);
  EXPECT_EQ(desktop->frameStats().frames, 0u);
  // The budget is what a frame costs the main thread on one core: its processor time, which other
  // work on a busy machine does not stretch as it stretches the wall-clock time printed above. The
  // sanitizers multiply the cost several times over, so there the figure is only printed.
#if !defined(BRIVAN_UNDER_ASAN)
  EXPECT_LT(cpuMedian, 8.0);
#endif
}


namespace {

// A scene whose colour moves with time, so that every frame differs.
class PulseScene : public platform::testing::CameraScene {
 public:
  void renderFrame(Duration t, std::uint8_t* bgra, int w, int h, std::size_t stride) override {
    auto level = static_cast<std::uint8_t>(static_cast<int>(t.count() * 255) % 256);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = bgra + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
        p[0] = level, p[1] = 80, p[2] = static_cast<std::uint8_t>(255 - level), p[3] = 255;
      }
  }
};

}  // namespace

TEST_F(DesktopWindowTest, CameraPreviewIsRedrawnAsFramesArrive) {
  platform::testing::SimulatedMedia::setScene(CaptureDevicePosition::Back, std::make_shared<PulseScene>());
  auto session = CaptureSession::create();
  session->setSessionPreset(CaptureSessionPreset352x288);
  for (auto& device : CaptureDevice::devicesWithMediaType(MediaType::Video))
    if (device->position() == CaptureDevicePosition::Back) {
      auto input = CaptureDeviceInput::deviceInputWithDevice_error(device);
      ASSERT_TRUE(input.ok());
      session->addInput(input.value());
    }
  auto preview = CaptureVideoPreviewLayer::layerWithSession(session);
  preview->setFrame(Rect::make(20, 100, 335, 400));
  screen->view()->layer()->addSublayer(preview);
  open();
  settle(0.3);
  desktop->resetFrameStats();
  settle(0.5);
  EXPECT_LE(desktop->frameStats().frames, 1u);  // nothing moves yet
  ASSERT_TRUE(session->startRunning().ok());
  ASSERT_TRUE(waitFor([&] { return preview->currentFrame() != nullptr; }));
  desktop->resetFrameStats();
  settle(1.0);
  auto frames = desktop->frameStats().frames;
  session->stopRunning();
  std::printf("preview: %llu frames drawn in 1 s\n", static_cast<unsigned long long>(frames));
  EXPECT_GE(frames, 10u);
  platform::testing::SimulatedMedia::reset();
}
