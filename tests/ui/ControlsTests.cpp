// Text views and the keyboard, progress HUDs.
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "platform/core/NotificationCenter.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressHUD.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Application.h"
#include "platform/ui/TextField.h"

using namespace platform;

namespace {

// Drives text views, text fields, progress HUDs and the shared application object the way a user
// and a screen would, and checks the state they settle in. Typed text passes through a delegate
// that may refuse each change, so the tests compare what was asked with what was kept. Keyboard
// notifications and HUD hiding depend on time, and run() moves the clock to just before or just
// past the moment of interest.
class UiControlsTest : public uitest::UiTest {};

// Refuses line breaks and closes the keyboard instead, as the kit's forms do.
struct FormDelegate : TextViewDelegate {
  // Holds each replacement offered, refused ones included.
  std::vector<std::string> asked;
  bool textView_shouldChangeTextInRange_replacementText(TextView& tv, TextRange, const std::string& text) override {
    asked.push_back(text);
    if (text == "\n") {
      // Focus is given up while the question is still being answered; returning false then keeps
      // the line break out of the text.
      tv.resignFirstResponder();
      return false;
    }
    return true;
  }
};

TEST_F(UiControlsTest, TypingAsksTheDelegateAndTheReturnKeyClosesTheKeyboard) {
  auto tv = TextView::create(Rect::make(70, 51, 235, 30));
  window->addSubview(tv);
  auto delegate = std::make_shared<FormDelegate>();
  tv->setDelegate(delegate);
  std::vector<std::pair<std::string, double>> notes;
  // Returns the observer so that the caller can hold it for as long as it wants notifications. A
  // duration of -1 in the notes would mean the notification carried none.
  auto obs = [&](const char* name) {
    return NotificationCenter::defaultCenter().addObserver(name, [&notes, name](const Notification& n) {
      notes.emplace_back(name, n.userInfo.value(kKeyboardAnimationDurationUserInfoKey, -1.0));
    });
  };
  auto o1 = obs(kKeyboardDidShowNotification);
  auto o2 = obs(kKeyboardDidHideNotification);
  platform::testing::ScriptedUser user;
  ASSERT_TRUE(user.type(tv, "张三x\n"));
  EXPECT_EQ(tv->text(), "张三x");
  // One question per character, not per byte: "张" is three bytes in UTF-8 but is asked about once.
  // The line break is asked about too, though it never reaches the text.
  EXPECT_EQ(delegate->asked, (std::vector<std::string>{"张", "三", "x", "\n"}));
  EXPECT_FALSE(tv->isFirstResponder());
  // Both notifications come when the keyboard's animation is over; the show was overtaken.
  EXPECT_TRUE(notes.empty());
  run(TextView::kKeyboardAnimationDuration);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, kKeyboardDidHideNotification);
  EXPECT_EQ(notes[0].second, TextView::kKeyboardAnimationDuration);

  user.tap(tv);
  run(0.3);
  // The list still holds the earlier hide, so the new show is the second entry.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].first, kKeyboardDidShowNotification);
  EXPECT_TRUE(TextView::isKeyboardVisible());
  // Removing the focused view takes the keyboard down.
  tv->removeFromSuperview();
  EXPECT_FALSE(TextView::isKeyboardVisible());
}

TEST_F(UiControlsTest, DelayedHideRemovesTheHUDAfterItsFade) {
  auto host = View::create(window->bounds());
  window->addSubview(host);
  auto hud = ProgressHUD::showHUDAddedTo_animated(host, true);
  hud->setMode(ProgressHUDMode::Text);
  hud->label()->setText("请准备好身份证原件");
  hud->hideAnimated_afterDelay(true, 3.2);
  EXPECT_TRUE(hud->isShown());
  EXPECT_EQ(hud->frame(), host->bounds());
  // 3.19 s stops just short of the 3.2 s delay, and the 0.01 s below reaches it. From then the HUD
  // counts as not shown, but it keeps its superview until the fade has run as well.
  run(3.19);
  EXPECT_TRUE(hud->isShown());
  EXPECT_EQ(hud->superview(), host);
  run(0.01);
  EXPECT_FALSE(hud->isShown());
  run(ProgressHUD::kAnimationDuration);
  EXPECT_EQ(hud->superview(), nullptr);
  EXPECT_EQ(ProgressHUD::HUDForView(host), nullptr);
}

TEST_F(UiControlsTest, ShowingAgainCancelsAPendingHide) {
  auto hud = ProgressHUD::createWithView(window);
  window->addSubview(hud);
  hud->showAnimated(false);
  hud->hideAnimated_afterDelay(false, 1);
  // Showing again must drop the hide due at 1 s; running 2 s goes well past it, so a surviving
  // timer would be noticed.
  hud->showAnimated(true);
  run(2);
  EXPECT_TRUE(hud->isShown());
  EXPECT_EQ(hud->superview(), window);
  // Without remove-on-hide a hidden HUD stays in place, transparent.
  hud->hideAnimated(false);
  EXPECT_EQ(hud->superview(), window);
  EXPECT_EQ(hud->alpha(), 0);
}

TEST_F(UiControlsTest, HUDLaysOutItsTextsInsideTheBezelWithTheMargin) {
  auto hud = ProgressHUD::showHUDAddedTo_animated(window, false);
  hud->setMode(ProgressHUDMode::Text);
  hud->setMargin(10);
  hud->label()->setText("确定");
  // Forces the layout to happen now, so the frames read below reflect the text and margin just
  // set.
  hud->setNeedsLayout();
  hud->layoutIfNeeded();
  Rect bezel = hud->bezelView()->frame();
  Rect label = hud->label()->frame();
  EXPECT_NEAR(label.origin.x, 10, 0.5);
  // The margin counts on both sides: 10 + 10 = 20, so a label 40 wide gives a bezel 60 wide.
  EXPECT_NEAR(bezel.size.width, label.size.width + 20, 0.5);
  EXPECT_NEAR(bezel.midX(), window->bounds().midX(), 0.5);
  // No details text was set, so its label must be hidden.
  EXPECT_TRUE(hud->detailsLabel()->isHidden());
  // The HUD catches touches over everything under it.
  EXPECT_TRUE(window->hitTest({5, 5})->isDescendantOfView(hud));
}

struct FieldDelegate : TextFieldDelegate {
  int returns = 0;
  // Refuses a 9 at offset 3 or later. Typing "1999" offers nines at 1, 2 and 3; the last is turned
  // down and "199" remains.
  bool textField_shouldChangeCharactersInRange_replacementString(TextField&, TextRange range, const std::string& t) override {
    return !(t == "9" && range.location >= 3);  // at most three nines
  }
  bool textFieldShouldReturn(TextField& f) override {
    ++returns;
    f.resignFirstResponder();
    return true;
  }
};

TEST_F(UiControlsTest, TextFieldAsksInItsOwnTermsAndNeverInsertsALineBreak) {
  auto field = TextField::create(Rect::make(10, 10, 200, 30));
  window->addSubview(field);
  auto d = std::make_shared<FieldDelegate>();
  field->setTextFieldDelegate(d);
  platform::testing::ScriptedUser user;
  // The final line break arrives as a return, counted once by the delegate, which then gives up
  // the focus.
  ASSERT_TRUE(user.type(field, "1999\n"));
  EXPECT_EQ(field->text(), "199");
  EXPECT_EQ(d->returns, 1);
  EXPECT_FALSE(field->isFirstResponder());
}

TEST_F(UiControlsTest, ApplicationOpensOnlyRegisteredSchemes) {
  auto& app = Application::shared();
  auto url = Url::parse("weixin://wap/pay?prepayid=1");
  ASSERT_TRUE(url);
  // Before a handler is registered for the scheme, asking and opening both answer false.
  EXPECT_FALSE(app.canOpenURL(*url));
  EXPECT_FALSE(app.openURL(*url));
  std::string opened;
  app.registerURLHandler("weixin", [&](const Url& u) {
    opened = u.absoluteString();
    return true;
  });
  EXPECT_TRUE(app.canOpenURL(*url));
  EXPECT_TRUE(app.openURL(*url));
  EXPECT_EQ(opened, "weixin://wap/pay?prepayid=1");
  EXPECT_EQ(app.keyWindow(), window);
  app.setStatusBarHidden_withAnimation(true, StatusBarAnimation::Slide);
  EXPECT_TRUE(app.isStatusBarHidden());
  EXPECT_EQ(app.lastStatusBarAnimation(), StatusBarAnimation::Slide);
}

}  // namespace
