// The movie player's backend: one playback of a URL, its latest frame, and its end told on the
// main thread through `onEnd` (never after closeMovie()).
// Threading: main thread only, except latestMovieFrame() (any thread).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/core/Error.h"
#include "platform/foundation/Url.h"
#include "platform/graphics/Image.h"
#include "platform/media/MoviePlayerViewController.h"

namespace platform::media {

// onEnd(none) at the end of the movie, onEnd(error) when it cannot go on.
Result<std::shared_ptr<MoviePlayerViewController::Playback>> openMovie(const Url& url,
                                                                       std::function<void(std::optional<Error>)> onEnd);
void closeMovie(MoviePlayerViewController::Playback& playback);
bool playMovie(MoviePlayerViewController::Playback& playback);
void pauseMovie(MoviePlayerViewController::Playback& playback);
Bitmap::Ptr latestMovieFrame(const MoviePlayerViewController::Playback& playback);
double movieDuration(const MoviePlayerViewController::Playback& playback);
double moviePosition(const MoviePlayerViewController::Playback& playback);

}  // namespace platform::media
