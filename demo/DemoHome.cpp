/*
 * Builds a column of job buttons, each of which runs a HomeController method through a weak
 * reference. A job that calls the kit first passes through services(), because the kit's addresses
 * and app registration must be in place before it is used; a failed start ends in an alert and the
 * next tap tries again. The kit answers through callbacks that hold weak references and report in
 * an alert, so a closed screen is simply left alone. With simulated devices a timer runs beside
 * all this, polling the presented screens and swapping the camera scenes to match.
 */
#include "DemoHome.h"

#include <cstdio>
#include <optional>
#include <string>

#include "DemoVerificationService.h"
#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKOrder.h"
#include "platform/core/Timer.h"
#include "platform/foundation/Settings.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Window.h"
#include "services/flow/FlowServices.h"
#include "verification/VC/YVCardCapBaseViewController.h"
#include "verification/VC/YVFaceCardCapViewController.h"
#include "verification/YVSDK.h"

namespace demo {

namespace {

using namespace platform;
namespace scenes = platform::testing::scenes;

// ensure() adds this order to the card service and queryOrder() asks for it, so both must use the
// same id.
constexpr const char* kDemoOrder = "DEMO20261218001";

// Anything but exactly "system" counts as simulated. The setting is read anew at each call: the
// constructor uses it to create the helpers, viewDidLoad to show the note.
bool simulatedDevices() { return Settings::shared().get(settings::kMediaDevices) != "system"; }

// The reference services, started together on first need: the open-card flow's face verification
// uses the verification service too, and the kit keeps the verification host it first used.
struct Services {
  brivan::service::FlowServices flow;
  std::unique_ptr<brivan::services::VerificationService> verification;
  bool started = false;
  std::string why;

  // Safe to call before each job: after one success it returns at once. `started` is set last, so
  // a failure at any earlier step leaves it false and the next call begins again, with the reason
  // for the alert in `why`.
  bool ensure() {
    if (started) return true;
    auto& settings = Settings::shared();
    settings.set(settings::kExtraTrustAnchors, brivan::service::testPKIDirectory() + "/ca.pem");
    brivan::service::FlowPagesOptions options;
    options.auditDelaySeconds = 1;
    if (!flow.start(options, &why)) return false;
    brivan::services::VerificationServiceOptions verificationOptions;
    verification = startVerificationService(verificationOptions, AddressChoice::FreeLoopback, &why);
    // Undo the half that did start, so that a retry does not meet a card service and pay pages
    // left over from this attempt. The prefix tells the person which service failed.
    if (!verification) {
      why = "verification service: " + why;
      flow.card.reset();  // the card service first: its payment check calls the pay pages
      flow.pay.reset();
      return false;
    }
    flow.card->registerApp("demo-app", "demo-app-key");
    flow.card->addOrder("demo-app", kDemoOrder,
                        {{"phone", "13800138000"}, {"money", "59.00"}, {"cityName", "杭州"},
                         {"packageName", "畅享套餐"}, {"reached", 3}});
    // The addresses are known once the services have started, and the kit must have them before a
    // job makes its first request.
    settings.set(settings::kServiceBaseURL, flow.card->baseURL());
    settings.set(settings::kWeChatPayHost, flow.pay->hostAndPort());
    // The same id and key pair as given to the card service above; change one and the other must
    // follow.
    brivan::BrivanKit::registerApp_appKey(std::string("demo-app"), std::string("demo-app-key"));
    started = true;
    return true;
  }
};

// What the simulated cameras look at follows the screen on top: the card's front or back before the
// back camera, a face or a person holding a card before
// the front one.
class Scenery {
 public:
  Scenery() {
    testing::SimulatedMicrophone::setBackgroundNoise(-55);
    // The timer is a member: it cannot outlive the object it calls.
    m_timer = Timer::scheduled(seconds(0.05), true, [this] { look(); });
    look();
  }
  // The timer's callback holds a plain `this`, so the repeating timer is stopped before the
  // members go away.
  ~Scenery() { m_timer->invalidate(); }
  // A copy would share the timer, and destroying that copy would stop the original's timer too.
  Scenery(const Scenery&) = delete;
  Scenery& operator=(const Scenery&) = delete;

 private:
  enum class Back { None, CardFront, CardBack };
  enum class Front { None, Face, HandHeldCard };

  // Walks from the root to the last presented screen and derives both scenes from its type. With
  // no card screen there, the cast gives null and the defaults apply: card front behind, plain
  // face in front. A scene is replaced only when the choice changes; otherwise a fresh one would
  // be created at every tick, twenty times a second.
  void look() {
    auto window = Application::shared().keyWindow();
    auto vc = window ? window->rootViewController() : nullptr;
    while (vc && vc->presentedViewController()) vc = vc->presentedViewController();
    // A card screen that looks for no portrait (the binding's second shot, the host's card photo)
    // wants the card's back: a face in view would turn every frame away.
    auto card = std::dynamic_pointer_cast<brivan::YVCardCapBaseViewController>(vc);
    const Back back = card && !card->useFaceDetect() ? Back::CardBack : Back::CardFront;
    const Front front = std::dynamic_pointer_cast<brivan::YVFaceCardCapViewController>(vc) ? Front::HandHeldCard : Front::Face;
    if (back != m_back) {
      m_back = back;
      testing::SimulatedMedia::setScene(
          CaptureDevicePosition::Back,
          scenes::CardScene::create({.side = back == Back::CardBack ? scenes::CardSide::Back : scenes::CardSide::Front,
                                     .width = 0.9,
                                     .noiseSigma = 2}));
    }
    if (front != m_front) {
      m_front = front;
      if (front == Front::HandHeldCard)
        testing::SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::HandHeldCardScene::create({}));
      else
        testing::SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::FacePhotoScene::create({}));
    }
  }

  std::shared_ptr<Timer> m_timer;
  // None is not a value look() can choose, so its first run differs from both fields and sets both
  // cameras.
  Back m_back = Back::None;
  Front m_front = Front::None;
};

void showAlert(const std::shared_ptr<ViewController>& over, const std::string& title, const std::string& message) {
  auto alert = AlertController::create(title, message, AlertControllerStyle::Alert);
  alert->addAction(AlertAction::create("好的", AlertActionStyle::Default));
  over->presentViewController_animated_completion(alert, true, {});
}

// Gives a JSON string without its quotes and other values as JSON text: "abc" shows as abc, 59 as
// 59, a JSON null as null. A value that is absent shows as a dash.
std::string text(const std::optional<Json>& v) {
  if (!v) return "-";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

class HomeController : public ViewController {
 public:
  static std::shared_ptr<HomeController> create() {
    // init() runs after the shared pointer exists, since shared_from_this(), which viewDidLoad
    // uses, does not work inside a constructor.
    auto c = std::shared_ptr<HomeController>(new HomeController());
    c->init();
    return c;
  }
  std::string className() const override { return "DemoHome"; }

  void viewDidLoad() override {
    auto v = view();
    v->setBackgroundColor(Color::whiteColor());
    navigationItem()->setTitle("BrivanKit 演示");
    const double w = v->bounds().size.width;
    auto intro = Label::create(Rect::make(24, 76, w - 48, 50));
    intro->setText("选择一项业务，在窗口中操作");
    intro->setNumberOfLines(2);
    v->addSubview(intro);
    // Running top edge of the next row. Each job adds 62, a 48 high button and a gap of 14, so
    // five jobs take it from 130 to 440; the simulated-device note moves it on to 500.
    double y = 130;
    std::weak_ptr<HomeController> weak = std::static_pointer_cast<HomeController>(shared_from_this());
    auto job = [&](const std::string& title, void (HomeController::*run)()) {
      // The action is kept by the button, which the controller's own view holds: a strong pointer
      // here would make a cycle that keeps the screen alive. `weak` and `run` are copied because
      // the tap comes long after viewDidLoad has returned.
      addJob(title, y, [weak, run] {
        if (auto self = weak.lock()) (self.get()->*run)();
      });
      y += 62;
    };
    job("开卡", &HomeController::openCard);
    job("查询订单", &HomeController::queryOrder);
    job("实名绑定", &HomeController::bind);
    job("拍摄身份证", &HomeController::takeCard);
    job("演示全部步骤", &HomeController::explainScripted);
    if (simulatedDevices()) {
      // A person at the window cannot hold a card to a simulated camera or speak into a simulated
      // microphone: say who does it for them.
      auto note = Label::create(Rect::make(24, y, w - 48, 54));
      note->setText("模拟设备：摄像头看到生成的身份证和人脸；按住话筒按钮时，由模拟的人读出文字。");
      note->setFont(Font::systemFont(13));
      note->setTextColor(Color::white(0.4));
      note->setNumberOfLines(3);
      v->addSubview(note);
      y += 60;
    }
    // The photo gets what is left below the rows, less a margin of 12: a view 812 high with the
    // note leaves 812 - 500 - 12 = 300. On a short window the height stops at zero instead of
    // going negative.
    m_photo = ImageView::create(Rect::make(24, y, w - 48, std::max(0.0, v->bounds().size.height - y - 12)));
    m_photo->setContentMode(ContentMode::ScaleAspectFit);
    v->addSubview(m_photo);
  }

 private:
  HomeController() {
    if (simulatedDevices()) {
      m_scenery = std::make_unique<Scenery>();
      m_reader = std::make_unique<LivenessReader>();
    }
  }

  void addJob(const std::string& title, double y, std::function<void()> action) {
    const double w = view()->bounds().size.width;
    auto b = Button::create(Rect::make(32, y, w - 64, 48));
    b->setTitle_forState(title, ControlState::Normal);
    b->setTitleColor_forState(Color::whiteColor(), ControlState::Normal);
    b->setBackgroundColor(Color::hex(0x2f6fe4));
    b->layer()->setCornerRadius(8);
    b->addTarget_forControlEvents([a = std::move(action)](Control&) { a(); }, ControlEvent::TouchUpInside);
    view()->addSubview(b);
  }

  // Gate for the jobs: a false result means the person has already been told why, so the caller
  // just returns.
  bool services() {
    if (m_services.ensure()) return true;
    showAlert(shared_from_this(), "服务未启动", m_services.why);
    return false;
  }

  void openCard() {
    if (!services()) return;
    auto nav = navigationController();
    if (!nav) return;
    std::weak_ptr<NavigationController> weakNav = nav;
    auto first = brivan::BrivanKit::starOpenCardWithUserId_completion(
        std::string("demo-user-1"), [weakNav](std::shared_ptr<brivan::BVKOrder> order, std::optional<Json>) {
          // The completion may come after the window's screens are gone, or without an order; in
          // both cases nothing is shown. Otherwise the flow's pages are popped first, so that the
          // alert appears over the home screen.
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
    std::weak_ptr<ViewController> weak = shared_from_this();
    // The order was registered by ensure(), so this query works without going through the
    // open-card flow first.
    brivan::BrivanKit::queryOrderWithOrderId_step_result(
        kDemoOrder, brivan::BVKStepCardPanel, [weak](std::optional<Json> answer, std::optional<Error> error) {
          auto self = weak.lock();
          if (!self) return;
          if (error) return showAlert(self, "查询失败", error->description);
          std::string message = answer ? answer->dump(2) : "-";
          if (message.size() > 400) message = message.substr(0, 400) + "…";
          showAlert(self, std::string("订单 ") + kDemoOrder, message);
        });
  }

  // The form in which the person types name and number; once bound, the result screen.
  void bind() {
    if (!services()) return;
    std::weak_ptr<ViewController> weak = shared_from_this();
    brivan::YVSDK::bindForUid_withMobile_withCallback(
        std::string(kWindowUid), std::string(kWindowMobile),
        [weak](std::int32_t code, const std::optional<std::string>& message) {
          if (auto self = weak.lock())
            showAlert(self, "实名绑定", "结果 " + std::to_string(code) + "：" + message.value_or("-"));
        });
  }

  // The facade's card screen looks for no portrait: the card's back (the emblem side).
  void takeCard() {
    if (!services()) return;
    std::weak_ptr<HomeController> weak = std::static_pointer_cast<HomeController>(shared_from_this());
    brivan::YVSDK::takeCardWithUid_withNotice_withImageCallback(
        std::string(kWindowUid), std::string("请将身份证反面置于框内"),
        [weak](std::int32_t code, const Image::Ptr& image) {
          auto self = weak.lock();
          if (!self) return;
          std::string message = "结果 " + std::to_string(code);
          if (image) {
            self->m_photo->setImage(image);
            message += "：照片 " + std::to_string(image->pixelWidth()) + " × " + std::to_string(image->pixelHeight()) +
                       "，显示在首页下方";
          } else {
            // The code is spelled out only when no image came: code 8 without an image gives "结果
            // 8：没有摄像头权限", and a code not listed here falls through to "没有照片".
            message += code == 1 ? "：已取消" : code == 7 ? "：没有麦克风权限" : code == 8 ? "：没有摄像头权限" : "：没有照片";
          }
          showAlert(self, "拍摄身份证", message);
        });
  }

  // Runs nothing itself, which is why it is the one job that does not call services().
  void explainScripted() { showAlert(shared_from_this(), "演示", "请以 brivan-demo --window --scripted 运行，逐步观看全部步骤"); }

  // Declared first so that the services stop last, after the screens' helpers.
  Services m_services;
  // Both helpers stay null on real devices, where the person and the camera do this work.
  std::unique_ptr<Scenery> m_scenery;
  std::unique_ptr<LivenessReader> m_reader;
  std::shared_ptr<ImageView> m_photo;
};

}  // namespace

std::shared_ptr<ViewController> createHomeScreen() { return HomeController::create(); }

}  // namespace demo
