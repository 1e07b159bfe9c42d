// What the audio player needs from its backend. The backend tells the end of a sound by calling
// `onEnd` on the main thread (never after close()).
// Threading: main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/core/Error.h"
#include "platform/media/AudioPlayer.h"

namespace platform::media {

struct OpenedSound {
  std::shared_ptr<AudioPlayer::Backend> backend;
  double duration = 0;
};

Result<OpenedSound> openSound(const std::filesystem::path& file, double volume, std::function<void(bool)> onEnd);
void closeSound(AudioPlayer::Backend& backend);
bool playSound(AudioPlayer::Backend& backend);
void pauseSound(AudioPlayer::Backend& backend);
void stopSound(AudioPlayer::Backend& backend);  // and rewind
void setSoundVolume(AudioPlayer::Backend& backend, double volume);
double soundPosition(const AudioPlayer::Backend& backend);

}  // namespace platform::media
