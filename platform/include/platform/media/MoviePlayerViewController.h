// A full-screen movie player screen: plays a local file or an HTTPS address, shows the current frame
// (also in renders and screenshots), a "完成" (done) control that stops playback and dismisses the
// screen, and tells when playback has finished. A movie that cannot be played leaves the screen
// black with the notice "无法播放视频" and the done control.
//
//   auto player = platform::MoviePlayerViewController::createWithContentURL(url);
//   player->setControlStyle(platform::MovieControlStyle::Fullscreen);
//   player->setShouldAutoplay(true);
//   presenter->presentViewController_animated_completion(player, true);
//
// The end is posted as kMoviePlayerPlaybackDidFinishNotification (user info: the reason under
// kMoviePlayerPlaybackDidFinishReasonUserInfoKey, an error's description under "error") and given to
// the playback-finished handler, once per playback. Sound goes to the "AudioOutput" output.
// An HTTPS movie is fetched whole by the URL session before it plays: the system's trust anchors plus
// the extra anchors of the settings, certificate checks on, redirects only to https, at most
// "MaxAnswerBytes" bytes. Plain http and remote file addresses are refused; a local address must
// name a regular file (not a FIFO or a device). Opening and every change of playback state happen off
// the main thread. A video larger than 1920 × 1080 (either way round), or of more pixels a second
// than 1920 × 1080 at 60 frames, is refused before a frame of it is decoded.
// Without GStreamer the player shows nothing and finishes at once with an error.
// Threading: main thread only; the handler and the notification come on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/core/Error.h"
#include "platform/foundation/Url.h"
#include "platform/graphics/Image.h"
#include "platform/ui/ViewController.h"

namespace platform {

class Button;
class Label;

inline constexpr const char* kMoviePlayerPlaybackDidFinishNotification = "MPMoviePlayerPlaybackDidFinishNotification";
inline constexpr const char* kMoviePlayerPlaybackDidFinishReasonUserInfoKey = "MPMoviePlayerPlaybackDidFinishReasonUserInfoKey";

// Raw values as callers written for phone movie players expect them.
enum class MovieControlStyle : int { None = 0, Embedded = 1, Fullscreen = 2 };
enum class MoviePlaybackState : int { Stopped = 0, Playing = 1, Paused = 2 };
enum class MovieFinishReason : int { PlaybackEnded = 0, PlaybackError = 1, UserExited = 2 };

class MoviePlayerViewController : public ViewController {
 public:
  static std::shared_ptr<MoviePlayerViewController> createWithContentURL(std::optional<Url> url);
  ~MoviePlayerViewController() override;
  std::string className() const override { return "MoviePlayerViewController"; }

  const std::optional<Url>& contentURL() const { return m_url; }
  void setContentURL(std::optional<Url> url);
  MovieControlStyle controlStyle() const { return m_controlStyle; }
  void setControlStyle(MovieControlStyle style);
  // Start playing when the screen appears (default true).
  bool shouldAutoplay() const { return m_autoplay; }
  void setShouldAutoplay(bool autoplay) { m_autoplay = autoplay; }

  void play();
  void pause();
  void stop();
  MoviePlaybackState playbackState() const { return m_state; }
  // Seconds; 0 while unknown.
  double duration() const;
  double currentPlaybackTime() const;
  // The frame on screen now, or null before the first one.
  std::shared_ptr<Image> currentFrame() const;
  const std::shared_ptr<Button>& doneButton() const { return m_doneButton; }
  // The notice shown when the movie cannot be played (hidden otherwise).
  const std::shared_ptr<Label>& errorLabel() const { return m_errorLabel; }

  using FinishHandler = std::function<void(MovieFinishReason, std::optional<Error>)>;
  void setPlaybackDidFinishHandler(FinishHandler handler) { m_finishHandler = std::move(handler); }

  // Life cycle.
  void loadView() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewWillLayoutSubviews() override;

  struct Playback;

 private:
  MoviePlayerViewController() = default;
  void finish(MovieFinishReason reason, std::optional<Error> error);
  void doneTapped();

  std::optional<Url> m_url;
  MovieControlStyle m_controlStyle = MovieControlStyle::Fullscreen;
  bool m_autoplay = true;
  MoviePlaybackState m_state = MoviePlaybackState::Stopped;
  bool m_finished = false;
  std::shared_ptr<View> m_videoView;
  std::shared_ptr<Button> m_doneButton;
  std::shared_ptr<Label> m_errorLabel;
  FinishHandler m_finishHandler;
  std::shared_ptr<Playback> m_playback;
  std::shared_ptr<Image> m_lastFrame;
};

}  // namespace platform
