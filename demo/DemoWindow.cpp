// brivan-demo --window: the host application for a person, on a desktop window. A small home screen
// offers the kit's jobs against the reference services started on loopback: open a card (the
// service's pages in the live web view), query an order, and the scripted demo shown live. Binding
// an identity and taking a card photo are listed as not available yet.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "DemoSteps.h"
#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKOrder.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/DesktopWindow.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "services/flow/FlowServices.h"

namespace demo {

namespace {

constexpr const char* kDemoOrder = "DEMO20261218001";

struct Services {
  brivan::service::FlowServices flow;
  bool started = false;
  std::string why;

  bool ensure() {
    if (started) return true;
    auto& settings = platform::Settings::shared();
    settings.set(platform::settings::kExtraTrustAnchors, brivan::service::testPKIDirectory() + "/ca.pem");
    brivan::service::FlowPagesOptions options;
    options.auditDelaySeconds = 1;
    if (!flow.start(options, &why)) return false;
    flow.card->registerApp("demo-app", "demo-app-key");
    flow.card->addOrder("demo-app", kDemoOrder,
                        {{"phone", "13800138000"}, {"money", "59.00"}, {"cityName", "杭州"},
                         {"packageName", "畅享套餐"}, {"reached", 3}});
    settings.set(platform::settings::kServiceBaseURL, flow.card->baseURL());
    settings.set(platform::settings::kWeChatPayHost, flow.pay->hostAndPort());
    brivan::BrivanKit::registerApp_appKey(std::string("demo-app"), std::string("demo-app-key"));
    started = true;
    return true;
  }
};

void showAlert(const std::shared_ptr<platform::ViewController>& over, const std::string& title,
               const std::string& message) {
  auto alert = platform::AlertController::create(title, message, platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::create("好的", platform::AlertActionStyle::Default));
  over->presentViewController_animated_completion(alert, true, {});
}

std::string text(const std::optional<platform::Json>& v) {
  if (!v) return "-";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

class HomeController : public platform::ViewController {
 public:
  static std::shared_ptr<HomeController> create(Services& services) {
    auto c = std::shared_ptr<HomeController>(new HomeController(services));
    c->init();
    return c;
  }
  std::string className() const override { return "DemoHome"; }

  void viewDidLoad() override {
    auto v = view();
    v->setBackgroundColor(platform::Color::whiteColor());
    navigationItem()->setTitle("BrivanKit 演示");
    double w = v->bounds().size.width;
    auto intro = platform::Label::create(platform::Rect::make(24, 90, w - 48, 60));
    intro->setText("选择一项业务，在窗口中操作");
    intro->setNumberOfLines(2);
    v->addSubview(intro);
    double y = 170;
    std::weak_ptr<HomeController> weak = std::static_pointer_cast<HomeController>(shared_from_this());
    addJob("开卡", y, [weak] {
      if (auto self = weak.lock()) self->openCard();
    });
    addJob("查询订单", y += 70, [weak] {
      if (auto self = weak.lock()) self->queryOrder();
    });
    // Binding an identity and taking a card photo need the verification screens, which this build
    // of the kit does not have yet.
    addJob("实名绑定（暂未提供）", y += 70, [weak] {
      if (auto self = weak.lock()) showAlert(self, "实名绑定", "此版本尚未提供实名绑定的界面");
    });
    addJob("拍摄身份证（暂未提供）", y += 70, [weak] {
      if (auto self = weak.lock()) showAlert(self, "拍摄身份证", "此版本尚未提供身份证拍摄的界面");
    });
    addJob("演示全部步骤", y += 70, [weak] {
      if (auto self = weak.lock())
        showAlert(self, "演示", "请以 brivan-demo --window --scripted 运行，逐步观看全部步骤");
    });
  }

 private:
  explicit HomeController(Services& services) : m_services(services) {}

  void addJob(const std::string& title, double y, std::function<void()> action) {
    double w = view()->bounds().size.width;
    auto b = platform::Button::create(platform::Rect::make(32, y, w - 64, 50));
    b->setTitle_forState(title, platform::ControlState::Normal);
    b->setTitleColor_forState(platform::Color::whiteColor(), platform::ControlState::Normal);
    b->setBackgroundColor(platform::Color::hex(0x2f6fe4));
    b->layer()->setCornerRadius(8);
    b->addTarget_forControlEvents([a = std::move(action)](platform::Control&) { a(); },
                                  platform::ControlEvent::TouchUpInside);
    view()->addSubview(b);
  }

  bool services() {
    if (m_services.ensure()) return true;
    showAlert(shared_from_this(), "服务未启动", m_services.why);
    return false;
  }

  void openCard() {
    if (!services()) return;
    auto nav = navigationController();
    if (!nav) return;
    std::weak_ptr<platform::NavigationController> weakNav = nav;
    auto first = brivan::BrivanKit::starOpenCardWithUserId_completion(
        std::string("demo-user-1"), [weakNav](std::shared_ptr<brivan::BVKOrder> order, std::optional<platform::Json>) {
          auto n = weakNav.lock();
          if (!n || !order) return;
          n->popToRootViewControllerAnimated(true);
          showAlert(n->topViewController(), "开卡完成",
                    "订单 " + text(order->orderId()) + "\n号码 " + text(order->phoneNumber()));
        });
    if (first) nav->pushViewController_animated(first, true);
  }

  void queryOrder() {
    if (!services()) return;
    std::weak_ptr<platform::ViewController> weak = shared_from_this();
    brivan::BrivanKit::queryOrderWithOrderId_step_result(
        kDemoOrder, brivan::BVKStepCardPanel,
        [weak](std::optional<platform::Json> answer, std::optional<platform::Error> error) {
          auto self = weak.lock();
          if (!self) return;
          if (error) return showAlert(self, "查询失败", error->description);
          std::string message = answer ? answer->dump(2) : "-";
          if (message.size() > 400) message = message.substr(0, 400) + "…";
          showAlert(self, std::string("订单 ") + kDemoOrder, message);
        });
  }

  Services& m_services;
};

}  // namespace

int runInWindow(bool scripted, const std::function<int()>& runSteps) {
  platform::DesktopWindowOptions options;
  options.title = scripted ? "BrivanKit 演示（脚本）" : "BrivanKit 演示";
  auto opened = platform::DesktopWindow::open(options);
  if (!opened.ok()) {
    std::fprintf(stderr, "brivan-demo: cannot open a window: %s\n", opened.error().description.c_str());
    return 2;
  }
  auto screen = opened.value();
  if (scripted) {
    // The steps make their own windows key; the desktop window shows each as it goes.
    int rc = runSteps();
    screen->close();
    return rc;
  }
  Services services;
  auto window = platform::Window::create();
  auto nav = platform::NavigationController::createWithRootViewController(HomeController::create(services));
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  screen->setCloseHandler([] { platform::RunLoop::main().stop(); });
  std::printf("brivan-demo: the window is open; close it to quit\n");
  platform::RunLoop::main().run();
  return 0;
}

}  // namespace demo
