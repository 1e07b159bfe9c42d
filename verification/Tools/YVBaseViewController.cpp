#include "verification/Tools/YVBaseViewController.h"

#include "platform/core/DispatchQueue.h"

#include <regex>
#include <set>
#include <thread>

#include "platform/device/Device.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Image.h"
#include "platform/storage/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressHUD.h"
#include "platform/ui/Window.h"

#include "verification/Models/YVNetModel.h"

namespace brivan {

namespace {
constexpr const char* kTag = "YVBaseViewController";
constexpr const char* kResourceFolder = "YVSDK.bundle";

// A screen without its images still works (a button with no image is invisible but can be tapped),
// so the first image that is missing is told, once per main bundle: the whole folder, or the image.
void warnMissingImage(const platform::Bundle& bundle, const std::string& name) {
  static std::set<std::string> told;
  const std::string folder = bundle.bundlePath().string();
  if (!bundle.pathForResource(kResourceFolder, "")) {
    if (told.insert(folder).second)
      platform::log::warning(kTag, std::string(kResourceFolder) + " is missing from " + platform::log::excerpt(folder, 300) +
                                       ": the screens show no images");
    return;
  }
  if (told.insert(folder + "\n" + name).second)
    platform::log::warning(kTag, "no image " + platform::log::excerpt(name, 100) + " in " + kResourceFolder);
}

}  // namespace

// init() runs only once the shared_ptr exists, so shared_from_this() and weak_from_this() already
// work inside it and in setPropertyInit(); in the constructor they would not.
std::shared_ptr<YVBaseViewController> YVBaseViewController::create() {
  auto vc = std::shared_ptr<YVBaseViewController>(new YVBaseViewController());
  vc->init();
  return vc;
}

void YVBaseViewController::init() {
  platform::ViewController::init();
  // Armed before the hook runs, so setPropertyInit() sees the flag set and may still clear it.
  m_onceDown = true;
  setPropertyInit();
}

YVBaseViewController::~YVBaseViewController() {
  deleteTimer();
  stopSpeech();
  m_audioPlayer.reset();
  if (m_operationQueue) {
    m_operationQueue->cancelAllOperations();
    // Releasing the queue waits for an operation that is running; that wait must not hold up the
    // main thread, where the operation may be handing its result. One serial queue for the whole
    // process does the releasing, rather than a thread per screen.
    static const auto releaser = new std::shared_ptr<platform::DispatchQueue>(
        platform::DispatchQueue::createSerial("YVOperationQueueRelease"));  // never destroyed: used at exit
    (*releaser)->async([queue = std::move(m_operationQueue)]() mutable { queue.reset(); });
  }
}

void YVBaseViewController::viewDidLoad() {
  platform::ViewController::viewDidLoad();
  createMyView();
}

void YVBaseViewController::viewWillAppear(bool animated) { platform::ViewController::viewWillAppear(animated); }

void YVBaseViewController::viewDidAppear(bool animated) {
  platform::ViewController::viewDidAppear(animated);
  // The flag drops before the hook is called, so an appearance triggered from within the hook does
  // not run it twice. setOnceDown(true) arms it again for the next appearance.
  if (m_onceDown) {
    m_onceDown = false;
    doOnceAfterViewDidAppear();
  }
}

void YVBaseViewController::viewWillDisappear(bool animated) {
  platform::ViewController::viewWillDisappear(animated);
  // The player itself is kept, so a screen that comes back can play its next prompt without
  // creating a new one.
  stopSpeech();
}

void YVBaseViewController::didReceiveMemoryWarning() { platform::ViewController::didReceiveMemoryWarning(); }

// --- Timer.

std::shared_ptr<platform::Timer> YVBaseViewController::timer() {
  if (!m_timer) {
    std::weak_ptr<platform::ViewController> weak = weak_from_this();
    // A period of zero or less means a tenth of a millisecond, as callers written for phone timers expect.
    double period = m_timeInterval > 0 ? m_timeInterval : 0.0001;
    // The callback holds the screen weakly: the repeating timer does not keep it alive, and a tick
    // that finds it gone does nothing. The period is fixed here, at creation.
    m_timer = platform::Timer::scheduled(platform::seconds(period), true, [weak] {
      if (auto self = std::static_pointer_cast<YVBaseViewController>(weak.lock())) self->timerHandler();
    });
    m_timerIndex = 0;
  }
  return m_timer;
}

// The interval must be stored before timer() is called, because timer() reads it when it creates
// the timer. The fire date in the distant past makes the first tick due at once instead of after a
// full period.
void YVBaseViewController::startTimer(double seconds) {
  m_timeInterval = seconds;
  timer()->setFireDate(platform::distantPast());
}

// Resumes a paused timer with a tick due now; the index carries on from where it stood. Without a
// timer this does nothing, unlike startTimer(), which creates one.
void YVBaseViewController::playTimer() {
  if (m_timer) m_timer->setFireDate(platform::RunLoop::main().now());
}

// The timer stays scheduled but its next tick is put off indefinitely, so playTimer() can pick it
// up again with the same index.
void YVBaseViewController::pauseTimer() {
  if (m_timer) m_timer->setFireDate(platform::distantFuture());
}

void YVBaseViewController::deleteTimer() {
  if (m_timer && m_timer->isValid()) {
    m_timer->invalidate();
    m_timer.reset();
  }
}

// The value returned by timerRun() steers the sequence: at index 4, returning 4 leads to 5,
// returning 3 repeats 4, and returning -1 starts over at 0.
void YVBaseViewController::timerHandler() { m_timerIndex = timerRun(m_timerIndex) + 1; }

// --- Loading callbacks.

void YVBaseViewController::loadingBegin_forTag(const std::shared_ptr<YVNetModel>& /*model*/, std::int64_t tag) {
  // A negative tag asks for no overlay; loadingFinish_forTag_isSuccess_code skips the removal for
  // it in the same way.
  if (tag < 0) return;
  auto host = view();
  auto hud = platform::ProgressHUD::createWithView(host);
  // The offset must match the one used when the overlay is removed: request tag 5 is stored as 105
  // and looked up as 105.
  hud->setTag(static_cast<long>(tag + 100));
  hud->label()->setText(std::string());
  host->addSubview(hud);
  hud->showAnimated(true);
}

void YVBaseViewController::loadingFinish_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>& model,
                                                               std::int64_t tag, bool isSuccess,
                                                               const std::optional<std::string>& code) {
  if (tag >= 0 && isViewLoaded()) {
    // A copy of the list, so that removing overlays from the view does not disturb the loop. All
    // overlays with this tag go, not just the first.
    auto subs = view()->subviews();
    for (auto& v : subs)
      if (std::dynamic_pointer_cast<platform::ProgressHUD>(v) && v->tag() == tag + 100) v->removeFromSuperview();
  }
  // Passed on for negative tags and unloaded views too; only the overlay removal depends on them.
  loadingBack_forTag_isSuccess_code(model, tag, isSuccess, code);
}

// The default looks at the code alone, whatever isSuccess says. A subclass that overrides this
// handles the result itself and gets the notice only by calling defaultResolveErrorCode().
void YVBaseViewController::loadingBack_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>& /*model*/,
                                                             std::int64_t /*tag*/, bool /*isSuccess*/,
                                                             const std::optional<std::string>& code) {
  defaultResolveErrorCode(code);
}

bool YVBaseViewController::defaultResolveErrorCode(const std::optional<std::string>& code) {
  showShortNotice_afterDelayHide(YVNetModel::getCodeDescription(code), 2.0);
  return true;
}

void YVBaseViewController::showShortNotice_afterDelayHide(const std::optional<std::string>& text, double seconds) {
  // A code without a description ends here, so no empty box is shown.
  if (!text || text->empty()) return;
  auto hud = platform::ProgressHUD::showHUDAddedTo_animated(view(), true);
  hud->setMode(platform::ProgressHUDMode::Text);
  hud->detailsLabel()->setText(*text);
  hud->detailsLabel()->setFont(platform::Font::systemFont(13));
  // Without this, each hidden notice would stay behind as a subview of the screen.
  hud->setRemoveFromSuperViewOnHide(true);
  hud->setNeedsLayout();
  hud->layoutIfNeeded();
  hud->hideAnimated_afterDelay(true, seconds);
}

// --- Sounds.

std::optional<std::filesystem::path> YVBaseViewController::yvResourcePath(const std::string& fileName) {
  return platform::Bundle::main()->pathForResource(std::string(kResourceFolder) + "/" + fileName, "");
}

std::shared_ptr<platform::Image> YVBaseViewController::yvImageNamed(const std::string& name) {
  auto bundle = platform::Bundle::main();
  auto image = platform::Image::named(std::string(kResourceFolder) + "/" + name, *bundle,
                                      platform::device::mainScreenScale());
  if (!image) warnMissingImage(*bundle, name);
  return image;
}

bool YVBaseViewController::playSpeech(const std::string& resourceName) {
  // A missing resource becomes an empty path, so it is reported through the same status as a file
  // the player cannot load.
  auto path = yvResourcePath(resourceName).value_or(std::filesystem::path());
  platform::Status status = platform::Ok{};
  // The first prompt creates the player, later ones load their file into it. If creation fails the
  // member stays null, and the next call tries to create it again.
  if (!m_audioPlayer) {
    auto player = platform::AudioPlayer::createWithContentsOfFile(path);
    if (player.ok()) {
      m_audioPlayer = player.value();
      m_audioPlayer->prepareToPlay();
      m_audioPlayer->setVolume(1.0);
      // shared_from_this() gives a ViewController pointer, and AudioPlayerDelegate is a separate
      // base of this class, so the cast across has to be a dynamic one.
      m_audioPlayer->setDelegate(std::dynamic_pointer_cast<platform::AudioPlayerDelegate>(shared_from_this()));
    } else {
      status = player.error();
    }
  } else {
    // One prompt at a time: a new one cuts off the one playing.
    if (m_audioPlayer->isPlaying()) m_audioPlayer->stop();
    status = m_audioPlayer->loadContentsOfFile(path);
  }
  if (!status.ok()) {
    // A warning, so that the line reaches the console without debug logging turned on.
    platform::log::warning(kTag, "初始化播放器过程发生错误,错误信息:" + status.error().description);
    return false;
  }
  m_audioPlayer->play();
  return true;
}

void YVBaseViewController::stopSpeech() {
  if (m_audioPlayer && m_audioPlayer->isPlaying()) m_audioPlayer->stop();
}

// --- Other.

void YVBaseViewController::dismissWithPresentedAnimated_completion(bool animated, std::function<void()> completion) {
  // Asked of this screen, a dismissal would take away only what it presents.
  if (auto presenter = presentingViewController())
    presenter->dismissViewControllerAnimated_completion(animated, std::move(completion));
  else
    dismissViewControllerAnimated_completion(animated, std::move(completion));
}

std::shared_ptr<platform::OperationQueue> YVBaseViewController::getNSOperationQueue() {
  if (!m_operationQueue) m_operationQueue = platform::OperationQueue::create();
  return m_operationQueue;
}

std::shared_ptr<platform::ViewController> YVBaseViewController::appHeadViewController() {
  auto window = platform::Application::shared().keyWindow();
  auto vc = window ? window->rootViewController() : nullptr;
  if (!vc) {
    platform::log::warning(kTag, window ? "the key window has no root view controller: nothing can be presented"
                                        : "there is no key window: nothing can be presented");
    return nullptr;
  }
  while (vc->presentedViewController()) vc = vc->presentedViewController();
  vc->setModalPresentationStyle(platform::ModalPresentationStyle::CurrentContext);
  return vc;
}

namespace {

// Unicode spaces and line breaks, tested per UTF-16 unit; 0x09 to 0x0D covers tab to carriage
// return, 0x3000 is the ideographic space.
bool isTrimmed(char16_t c) {
  return c == u' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The integer value of the text's start, as a string's intValue reads it.
int intValue(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 100000000000LL) v = v * 10 + (s[i++] - '0');
  return static_cast<int>(negative ? -v : v);
}

const char* const kRegions[] = {"11", "12", "13", "14", "15", "21", "22", "23", "31", "32", "33", "34",
                                "35", "36", "37", "41", "42", "43", "44", "45", "46", "50", "51", "52",
                                "53", "54", "61", "62", "63", "64", "65", "71", "81", "82", "91"};

// The leap variants differ only in allowing 29 February. The patterns are local statics because
// building a regex is costly: the first call builds all four, later calls only pick one.
const std::regex& pattern(bool eighteen, bool leap) {
  static const std::regex p18Common(
      "^[1-9][0-9]{5}19[0-9]{2}((01|03|05|07|08|10|12)(0[1-9]|[1-2][0-9]|3[0-1])|(04|06|09|11)(0[1-9]|[1-2][0-9]|30)|02(0[1-9]|1[0-9]|2[0-8]))[0-9]{3}[0-9Xx]$",
      std::regex::ECMAScript | std::regex::icase);
  static const std::regex p18Leap(
      "^[1-9][0-9]{5}19[0-9]{2}((01|03|05|07|08|10|12)(0[1-9]|[1-2][0-9]|3[0-1])|(04|06|09|11)(0[1-9]|[1-2][0-9]|30)|02(0[1-9]|[1-2][0-9]))[0-9]{3}[0-9Xx]$",
      std::regex::ECMAScript | std::regex::icase);
  static const std::regex p15Common(
      "^[1-9][0-9]{5}[0-9]{2}((01|03|05|07|08|10|12)(0[1-9]|[1-2][0-9]|3[0-1])|(04|06|09|11)(0[1-9]|[1-2][0-9]|30)|02(0[1-9]|1[0-9]|2[0-8]))[0-9]{3}$",
      std::regex::ECMAScript | std::regex::icase);
  static const std::regex p15Leap(
      "^[1-9][0-9]{5}[0-9]{2}((01|03|05|07|08|10|12)(0[1-9]|[1-2][0-9]|3[0-1])|(04|06|09|11)(0[1-9]|[1-2][0-9]|30)|02(0[1-9]|[1-2][0-9]))[0-9]{3}$",
      std::regex::ECMAScript | std::regex::icase);
  if (eighteen) return leap ? p18Leap : p18Common;
  return leap ? p15Leap : p15Common;
}

}  // namespace

// Cheap tests come first: length, then region, then the date pattern, and for 18 characters the
// check character last. Surrounding white space is tolerated, inner white space is not.
bool YVBaseViewController::validateIDCardNumber(const std::optional<std::string>& number) {
  if (!number) return false;
  std::u16string u = platform::text::toUtf16(*number);
  size_t begin = 0, end = u.size();
  while (begin < end && isTrimmed(u[begin])) ++begin;
  while (end > begin && isTrimmed(u[end - 1])) --end;
  u = u.substr(begin, end - begin);
  // Counted in UTF-16 units, not bytes; the byte count is compared afterwards to rule out
  // non-ASCII text.
  if (u.size() != 18 && u.size() != 15) return false;
  std::string value = platform::text::fromUtf16(u);
  // Only ASCII can match from here on; a multi-byte character fails the region or the pattern.
  if (value.size() != u.size()) return false;
  std::string region = value.substr(0, 2);
  bool known = false;
  for (const char* r : kRegions) known = known || region == r;
  if (!known) return false;
  if (u.size() == 18) {
    // Characters 6 to 9 hold the year. They may still be non-digits here; the pattern chosen with
    // the result rejects those.
    int year = intValue(value.substr(6, 4));
    bool leap = year % 4 == 0;
    if (!std::regex_match(value, pattern(true, leap))) return false;
    static const int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
    int sum = 0;
    // The pattern has already matched, so these 17 characters are digits and each difference lies
    // in 0 to 9.
    for (int i = 0; i < 17; ++i) sum += (value[static_cast<size_t>(i)] - '0') * weights[i];
    static const char checks[] = "10X98765432";
    // The remainder picks the expected last character: a sum of 97 leaves 9 and calls for '3', a
    // remainder of 2 calls for 'X'.
    return value[17] == checks[sum % 11];
  }
  // The short form has a two-digit year and no check character, so the pattern decides alone: "88"
  // is divisible by 4 and admits 0229.
  int year = intValue(value.substr(6, 2));
  bool leap = year % 4 == 0;
  return std::regex_match(value, pattern(false, leap));
}

}  // namespace brivan
