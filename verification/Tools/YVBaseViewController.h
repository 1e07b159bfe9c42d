// The base of every verification screen: a fixed life cycle with three hooks (one runs once,
// after the first appearance), a repeating tick timer, one prompt player, a background operation
// queue, busy overlays per request tag and short notices, the presenting controller, and the
// check of a resident identity number.
//
//   class MyScreen : public brivan::YVBaseViewController {
//     void createMyView() override { ... }
//     void doOnceAfterViewDidAppear() override { startTimer(0.05); }
//     std::int64_t timerRun(std::int64_t index) override { ...; return index; }
//   };
//
// Shared resources live in the host's main bundle, folder "YVSDK.bundle": images by
// yvImageNamed("icon_more"), sounds by file name ("keepsmile.mp3").
// Threading: main thread only; the timer fires on the main run loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/core/OperationQueue.h"
#include "platform/core/Timer.h"
#include "platform/media/AudioPlayer.h"
#include "platform/ui/ViewController.h"
#include "verification/Models/YVModelDelegate.h"

namespace brivan {

class BRIVAN_EXPORT YVBaseViewController : public platform::ViewController,
                                           public YVModelDelegate,
                                           public platform::AudioPlayerDelegate {
 public:
  static std::shared_ptr<YVBaseViewController> create();
  ~YVBaseViewController() override;
  std::string className() const override { return "YVBaseViewController"; }

  // --- Life cycle and hooks.
  void init() override;
  virtual void setPropertyInit() {}
  virtual void createMyView() {}
  virtual void doOnceAfterViewDidAppear() {}
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void didReceiveMemoryWarning() override;
  bool onceDown() const { return m_onceDown; }
  void setOnceDown(bool onceDown) { m_onceDown = onceDown; }

  // --- Tick timer.
  // Created on first use with the period timeInterval(); the tick counter restarts at 0.
  std::shared_ptr<platform::Timer> timer();
  void startTimer(double seconds);
  void playTimer();
  void pauseTimer();
  void deleteTimer();
  void timerHandler();
  // One tick's work; the result plus one is the next index.
  virtual std::int64_t timerRun(std::int64_t index) { return index; }
  std::int64_t timerIndex() const { return m_timerIndex; }
  double timeInterval() const { return m_timeInterval; }
  bool hasTimer() const { return m_timer != nullptr; }

  // --- Loading callbacks of the models.
  void loadingBegin_forTag(const std::shared_ptr<YVNetModel>& model, std::int64_t tag) override;
  void loadingFinish_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>& model, std::int64_t tag, bool isSuccess,
                                           const std::optional<std::string>& code) override;
  virtual void loadingBack_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>& model, std::int64_t tag,
                                                 bool isSuccess, const std::optional<std::string>& code);
  virtual bool defaultResolveErrorCode(const std::optional<std::string>& code);
  void showShortNotice_afterDelayHide(const std::optional<std::string>& text, double seconds);

  // --- Prompt sounds.
  bool playSpeech(const std::string& resourceName);
  void stopSpeech();
  const std::shared_ptr<platform::AudioPlayer>& audioPlayer() const { return m_audioPlayer; }

  // --- Other.
  std::shared_ptr<platform::OperationQueue> getNSOperationQueue();
  static std::shared_ptr<platform::ViewController> appHeadViewController();
  static bool validateIDCardNumber(const std::optional<std::string>& number);
  // "YVSDK.bundle/<name>" of the main bundle.
  static std::shared_ptr<platform::Image> yvImageNamed(const std::string& name);
  static std::optional<std::filesystem::path> yvResourcePath(const std::string& fileName);

 protected:
  YVBaseViewController() = default;
  // Dismisses this screen together with every screen it presents (a capture screen, an alert), as
  // when the screen itself is on top; the completion runs once all of them have gone.
  void dismissWithPresentedAnimated_completion(bool animated, std::function<void()> completion = nullptr);

 private:
  bool m_onceDown = false;
  std::shared_ptr<platform::Timer> m_timer;
  double m_timeInterval = 0;
  std::int64_t m_timerIndex = 0;
  std::shared_ptr<platform::AudioPlayer> m_audioPlayer;
  std::shared_ptr<platform::OperationQueue> m_operationQueue;
};

}  // namespace brivan
