// The movie player screen: a black view with the video's current frame scaled to fit, a done
// control, and the playback's end told once.
#include "platform/media/MoviePlayerViewController.h"

#include "MoviePlayback.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"

namespace platform {

namespace {

// Keeps one backend playback in step with the Stopped, Playing and Paused states. play() opens the
// playback when there is none and reuses it after a pause or an end the backend reported; stop()
// closes and drops it, so the next play() opens the address anew. The video view pulls its picture
// through currentFrame() at each snapshot. Backend ends, failures inside play() and the done
// control all meet in finish(), where m_finished lets one report through per run.
constexpr const char* kTag = "MoviePlayer";

// Shows whatever frame the playback has now; renders and screenshots read it through the snapshot.
class MovieVideoView final : public View {
 public:
  static std::shared_ptr<MovieVideoView> create(std::function<std::shared_ptr<Image>()> frame) {
    auto v = std::shared_ptr<MovieVideoView>(new MovieVideoView());
    v->m_frame = std::move(frame);
    // Keeps the movie's proportions: a 1920x1080 frame in a 375x667 view is about 211 high, with
    // some 228 of black above and below.
    v->setContentMode(ContentMode::ScaleAspectFit);
    return v;
  }
  std::string className() const override { return "MovieVideoView"; }
  std::shared_ptr<Image> snapshotImage() const override { return m_frame ? m_frame() : nullptr; }

 private:
  MovieVideoView() : View(Rect{}) {}
  std::function<std::shared_ptr<Image>()> m_frame;
};

}  // namespace

std::shared_ptr<MoviePlayerViewController> MoviePlayerViewController::createWithContentURL(std::optional<Url> url) {
  auto c = std::shared_ptr<MoviePlayerViewController>(new MoviePlayerViewController());
  c->m_url = std::move(url);
  // Runs only once a shared_ptr owns the object, since shared_from_this() does not work inside the
  // constructor. A missing address is accepted here and reported by play().
  c->init();
  return c;
}

// Closes without finish(), so a screen that is merely released calls no handler and posts no
// notification.
MoviePlayerViewController::~MoviePlayerViewController() {
  if (m_playback) media::closeMovie(*m_playback);
}

void MoviePlayerViewController::setContentURL(std::optional<Url> url) {
  stop();
  if (m_playback) media::closeMovie(*m_playback);
  m_playback.reset();
  m_url = std::move(url);
}

void MoviePlayerViewController::setControlStyle(MovieControlStyle style) {
  m_controlStyle = style;
  // Before loadView() there is no button; the stored style is applied when it is made.
  if (m_doneButton) m_doneButton->setHidden(style != MovieControlStyle::Fullscreen);
}

void MoviePlayerViewController::loadView() {
  auto root = View::create(Rect::make(0, 0, 375, 667));
  root->setBackgroundColor(Color::black());
  // Weak, because the controller owns the view and the view owns these closures: a strong
  // reference would keep all of them alive for good.
  std::weak_ptr<MoviePlayerViewController> weak =
      std::static_pointer_cast<MoviePlayerViewController>(shared_from_this());
  m_videoView = MovieVideoView::create([weak]() -> std::shared_ptr<Image> {
    auto self = weak.lock();
    return self ? self->currentFrame() : nullptr;
  });
  root->addSubview(m_videoView);
  m_doneButton = Button::buttonWithType(ButtonType::Custom);
  m_doneButton->setTitle_forState("完成", ControlState::Normal);
  m_doneButton->setTitleColor_forState(Color::whiteColor(), ControlState::Normal);
  m_doneButton->setBackgroundColor(Color::black().withAlpha(0.5));
  m_doneButton->setHidden(m_controlStyle != MovieControlStyle::Fullscreen);
  m_doneButton->addTarget_forControlEvents(
      [weak](Control&) {
        if (auto self = weak.lock()) self->doneTapped();
      },
      ControlEvent::TouchUpInside);
  m_errorLabel = Label::create();
  m_errorLabel->setText("无法播放视频");
  m_errorLabel->setTextColor(Color::whiteColor());
  m_errorLabel->setTextAlignment(TextAlignment::Center);
  m_errorLabel->setHidden(true);
  root->addSubview(m_errorLabel);
  // Added last so that it lies above the video and the error label.
  root->addSubview(m_doneButton);
  setView(root);
}

void MoviePlayerViewController::viewWillLayoutSubviews() {
  const Rect b = view()->bounds();
  m_videoView->setFrame(b);
  m_doneButton->setFrame(Rect::make(10, 24, 60, 32));
  // A 40-high band about the middle: in a view 667 high it runs from 313.5 to 353.5.
  m_errorLabel->setFrame(Rect::make(0, b.size.height / 2 - 20, b.size.width, 40));
}

void MoviePlayerViewController::viewDidAppear(bool animated) {
  ViewController::viewDidAppear(animated);
  // A movie paused by viewWillDisappear() is Paused, not Stopped, so coming back does not resume
  // it; nor does a finished one restart.
  if (m_autoplay && m_state == MoviePlaybackState::Stopped && !m_finished) play();
}

void MoviePlayerViewController::viewWillDisappear(bool animated) {
  ViewController::viewWillDisappear(animated);
  pause();
}

void MoviePlayerViewController::play() {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (m_state == MoviePlaybackState::Playing) return;
  if (!m_url) {
    finish(MovieFinishReason::PlaybackError, Error::make(kURLErrorDomain, kURLErrorBadURL, "the movie player has no address"));
    return;
  }
  if (!m_playback) {
    std::weak_ptr<MoviePlayerViewController> weak =
        std::static_pointer_cast<MoviePlayerViewController>(shared_from_this());
    // Fails at once only for an address of the wrong kind; later trouble comes through the
    // callback, which is queued on the main run loop and so cannot run before m_playback and
    // m_state are set below.
    auto opened = media::openMovie(*m_url, [weak](std::optional<Error> error) {
      auto self = weak.lock();
      if (!self) return;
      // Set before finish(), so a handler that calls play() is not turned away as already playing.
      self->m_state = MoviePlaybackState::Stopped;
      self->finish(error ? MovieFinishReason::PlaybackError : MovieFinishReason::PlaybackEnded, std::move(error));
    });
    if (!opened.ok()) {
      finish(MovieFinishReason::PlaybackError, opened.error());
      return;
    }
    m_playback = opened.value();
  }
  // A new run may report its end again. This comes after the checks above, so repeated calls
  // without an address report just once.
  if (m_state == MoviePlaybackState::Stopped) m_finished = false;
  // True means the request was queued, not that frames are flowing. After an end, the backend
  // rewinds to 0 first.
  if (!media::playMovie(*m_playback)) {
    finish(MovieFinishReason::PlaybackError, Error::make(kURLErrorDomain, kURLErrorUnknown, "the movie cannot be played"));
    return;
  }
  m_state = MoviePlaybackState::Playing;
}

void MoviePlayerViewController::pause() {
  if (m_state != MoviePlaybackState::Playing || !m_playback) return;
  media::pauseMovie(*m_playback);
  m_state = MoviePlaybackState::Paused;
}

// Tells nobody: closing also silences an end already queued for the main thread.
void MoviePlayerViewController::stop() {
  if (m_playback) media::closeMovie(*m_playback);
  m_playback.reset();
  m_state = MoviePlaybackState::Stopped;
}

// 0 also stands for not known yet, as while the pipeline is still being built.
double MoviePlayerViewController::duration() const { return m_playback ? media::movieDuration(*m_playback) : 0; }
double MoviePlayerViewController::currentPlaybackTime() const {
  return m_playback ? media::moviePosition(*m_playback) : 0;
}

std::shared_ptr<Image> MoviePlayerViewController::currentFrame() const {
  if (!m_playback) return m_lastFrame;
  // Until the first frame of a newly opened playback arrives, the picture kept by doneTapped(), if
  // there is one, is shown.
  if (auto bitmap = media::latestMovieFrame(*m_playback)) return Image::create(bitmap);
  return m_lastFrame;
}

void MoviePlayerViewController::doneTapped() {
  // The frame on screen stays while the screen goes away.
  m_lastFrame = currentFrame();
  stop();
  // Does nothing if the end was already reported, but the screen is still dismissed.
  finish(MovieFinishReason::UserExited, std::nullopt);
  dismissViewControllerAnimated_completion(true);
}

void MoviePlayerViewController::finish(MovieFinishReason reason, std::optional<Error> error) {
  if (m_finished) return;
  // Raised before the handler runs, so a finish() reached from inside it is ignored.
  m_finished = true;
  if (error) log::warning(kTag, "movie playback failed: " + error->description);
  if (reason == MovieFinishReason::PlaybackError && m_errorLabel) m_errorLabel->setHidden(false);
  nlohmann::json info = {{kMoviePlayerPlaybackDidFinishReasonUserInfoKey, static_cast<int>(reason)}};
  if (error) info["error"] = error->description;
  // The handler may let go of this screen: keep it until the notification has gone out too.
  auto keep = shared_from_this();
  // A copy, so the handler may replace m_finishHandler without destroying the function that is
  // running.
  auto handler = m_finishHandler;
  if (handler) handler(reason, error);
  NotificationCenter::defaultCenter().post(kMoviePlayerPlaybackDidFinishNotification, info);
}

}  // namespace platform
