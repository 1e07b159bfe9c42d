// Interface files: classes, properties, outlets, actions and awakeFromNib.
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/ui/Button.h"
#include "platform/ui/InterfaceFile.h"
#include "platform/ui/Label.h"

using namespace platform;

namespace {

// A view the loader can build by name. It knows one outlet and one action and stores what reaches
// them, so the tests can read the result from its fields.
class Panel : public View {
 public:
  static std::shared_ptr<Panel> create() { return std::shared_ptr<Panel>(new Panel()); }
  std::string className() const override { return "TestPanel"; }
  // Unknown names answer false. For "caption" the answer is true whatever the cast gives, so a
  // view that is not a Label leaves the weak pointer empty.
  bool setOutlet(const std::string& name, const std::shared_ptr<View>& v) override {
    if (name != "caption") return false;
    caption = std::dynamic_pointer_cast<Label>(v);
    return true;
  }
  // An empty function means that the selector is unknown. The returned handler holds a plain
  // `this`, so it must not be called after the panel is gone.
  std::function<void(const std::shared_ptr<View>&)> actionNamed(const std::string& s) override {
    if (s != "onPress:") return {};
    return [this](const std::shared_ptr<View>& sender) { pressedTag = sender->tag(); };
  }
  // Copies the caption's text at the moment of waking; "(none)" would show that the outlet was
  // still unconnected then.
  void awakeFromNib() override { captionAtWake = caption.lock() ? caption.lock()->text().value_or("") : "(none)"; }
  std::weak_ptr<Label> caption;
  long pressedTag = 0;
  std::string captionAtWake;

 private:
  Panel() : View(Rect{}) {}
};

// Runs during static initialization, before the tests start. The name must equal the "class" value
// in kFile.
const InterfaceClassRegistration registration("TestPanel", [] { return Panel::create(); });

// The owner of the loaded file: it receives the outlets and actions that are not addressed to
// another object in the file.
class Screen : public ViewController {
 public:
  static std::shared_ptr<Screen> create() {
    auto s = std::shared_ptr<Screen>(new Screen());
    // init() runs on the finished object, already held by a shared_ptr, so virtual calls inside it
    // reach this class.
    s->init();
    return s;
  }
  bool setOutlet(const std::string& name, const std::shared_ptr<View>& v) override {
    // The comma operator assigns the outlet and then returns true. Other names, such as "view", go
    // to the base class.
    if (name == "panel") return panel = std::dynamic_pointer_cast<Panel>(v), true;
    return ViewController::setOutlet(name, v);
  }
  std::function<void(const std::shared_ptr<View>&)> actionNamed(const std::string& s) override {
    if (s == "onClose:") return [this](const std::shared_ptr<View>&) { ++closed; };
    return {};
  }
  std::weak_ptr<Panel> panel;
  int closed = 0;
};

// An "outlet" inside a view entry is set on the owner, while "connections" link objects by id. The
// onClose: entry has no "to" and no "event": it goes to the owner and fires on a tap.
const char* kFile = R"({
  "views": [ { "class": "View", "id": "root", "outlet": "view", "properties": { "backgroundColor": "#f0f0f0" },
    "subviews": [
      { "class": "TestPanel", "id": "panel", "outlet": "panel", "properties": { "frame": [0, 100, 375, 200], "tag": 5 },
        "subviews": [
          { "class": "Label", "id": "caption", "properties": { "text": "请将人像面放到框内", "font": { "system": 15 }, "frame": [0, 0, 375, 40] } },
          { "class": "Button", "id": "choice", "properties": { "title": "自动", "selectedTitle": "自动✓", "tag": 101, "frame": [0, 50, 80, 40] } } ] },
      { "class": "SystemButton", "id": "close", "properties": { "title": "关闭", "frame": [0, 20, 60, 40] } } ] } ],
  "connections": [
    { "outlet": "caption", "from": "panel", "to": "caption" },
    { "action": "onPress:", "from": "choice", "event": "touchUpInside", "to": "panel" },
    { "action": "onClose:", "from": "close" } ] })";

class UiInterfaceFileTest : public uitest::UiTest {};

TEST_F(UiInterfaceFileTest, BuildsTreeConnectsOutletsAndActionsThenWakes) {
  auto screen = Screen::create();
  auto result = InterfaceFile::loadJson(Json::parse(kFile), InterfaceOwner{screen, nullptr});
  ASSERT_TRUE(result.ok()) << result.error().description;
  ASSERT_EQ(result.value().size(), 1u);
  EXPECT_EQ(screen->view(), result.value()[0]);
  auto panel = screen->panel.lock();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->tag(), 5);
  EXPECT_EQ(panel->frame(), Rect::make(0, 100, 375, 200));
  EXPECT_EQ(panel->captionAtWake, "请将人像面放到框内");  // outlets are connected before waking
  // The screen has to be in the window before the user's taps can find its buttons.
  window->setRootViewController(screen);
  platform::testing::ScriptedUser user;
  ASSERT_TRUE(user.tapText("自动"));
  EXPECT_EQ(panel->pressedTag, 101);
  ASSERT_TRUE(user.tapText("关闭"));
  EXPECT_EQ(screen->closed, 1);
  auto choice = std::dynamic_pointer_cast<Button>(panel->viewWithTag(101));
  choice->setSelected(true);
  EXPECT_EQ(choice->currentTitle(), std::optional<std::string>("自动✓"));
}

// Each file holds one mistake, and the error text must contain the word that identifies it. In the
// last case a Label is the source of an action, which only a control can be.
TEST_F(UiInterfaceFileTest, ReportsWhatItCannotBuild) {
  struct Case {
    const char* file;
    const char* names;
  } cases[] = {
      {R"({"views":[{"class":"NoSuchView"}]})", "NoSuchView"},
      {R"({"views":[{"class":"Label","properties":{"colour":"#fff"}}]})", "colour"},
      {R"({"views":[{"class":"Label","id":"a","outlet":"nothing"}]})", "nothing"},
      {R"({"views":[{"class":"Button","id":"b"}],"connections":[{"action":"missing:","from":"b"}]})", "missing:"},
      {R"({"views":[{"class":"Label","id":"l"}],"connections":[{"action":"onClose:","from":"l"}]})", "control"},
  };
  for (const auto& c : cases) {
    // A fresh owner for each case keeps outlets set by one file out of the next.
    auto screen = Screen::create();
    auto result = InterfaceFile::loadJson(Json::parse(c.file), InterfaceOwner{screen, nullptr});
    ASSERT_FALSE(result.ok()) << c.file;
    EXPECT_NE(result.error().description.find(c.names), std::string::npos) << result.error().description;
  }
}

}  // namespace
