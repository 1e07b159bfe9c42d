// The file media without GStreamer: assets are unreadable, nothing decodes, exports fail and the
// audio player only checks its files (it plays nothing and never ends by itself).
#include "assets/AssetExport.h"
#include "assets/AssetProbe.h"
#include "playback/AudioPlayerBackend.h"
#include "platform/media/AssetImageGenerator.h"

namespace platform {

namespace {
// Shared by image generation, probing, export and movies, so each reports the same code and text.
Error noMedia() {
  return Error::make(kAVFoundationErrorDomain, kAVErrorUnknown, "this build has no media framework (GStreamer)");
}
}  // namespace

// These empty definitions complete nested types that are only declared elsewhere, so that objects
// of them can be created and destroyed here, as openSound() does with make_shared.
struct AssetImageGenerator::Decoder {};
struct AudioPlayer::Backend {};

std::shared_ptr<AssetImageGenerator> AssetImageGenerator::assetImageGeneratorWithAsset(std::shared_ptr<Asset> asset) {
  return std::shared_ptr<AssetImageGenerator>(new AssetImageGenerator(std::move(asset)));
}
AssetImageGenerator::AssetImageGenerator(std::shared_ptr<Asset> asset) : m_asset(std::move(asset)) {}
AssetImageGenerator::~AssetImageGenerator() = default;
void AssetImageGenerator::resetDecoder() { m_decoder.reset(); }
// The caller's time is set to invalid although the call fails, so no stale value is read; a null
// pointer is allowed.
Result<Bitmap::Ptr> AssetImageGenerator::copyCGImageAtTime_actualTime_error(MediaTime, MediaTime* actualTime) {
  if (actualTime) *actualTime = MediaTime::invalid();
  return noMedia();
}

namespace media {

Result<ProbedFile> probeFile(const std::filesystem::path&) { return noMedia(); }
bool canExport() { return false; }
// Fails at once, in line with canExport(), which answers false.
Status runExport(const Asset&, const ExportRequest&, const std::atomic<bool>&) { return noMedia(); }

// Succeeds without looking at the path and drops the callback, so it never runs; the position
// stays at 0 and playSound() still answers true.
Result<OpenedSound> openSound(const std::filesystem::path&, double, std::function<void(bool)>) {
  return OpenedSound{std::make_shared<AudioPlayer::Backend>(), 0};
}
void closeSound(AudioPlayer::Backend&) {}
bool playSound(AudioPlayer::Backend&) { return true; }
void pauseSound(AudioPlayer::Backend&) {}
void stopSound(AudioPlayer::Backend&) {}
void setSoundVolume(AudioPlayer::Backend&, double) {}
double soundPosition(const AudioPlayer::Backend&) { return 0; }

}  // namespace media
}  // namespace platform

#include "playback/MoviePlayback.h"

namespace platform {
struct MoviePlayerViewController::Playback {};
namespace media {
// Unlike openSound() this fails, so no Playback is made here and the callback never runs; the
// functions below answer with false, null or 0 without looking at their argument.
Result<std::shared_ptr<MoviePlayerViewController::Playback>> openMovie(const Url&, std::function<void(std::optional<Error>)>) {
  return noMedia();
}
void closeMovie(MoviePlayerViewController::Playback&) {}
bool playMovie(MoviePlayerViewController::Playback&) { return false; }
void pauseMovie(MoviePlayerViewController::Playback&) {}
Bitmap::Ptr latestMovieFrame(const MoviePlayerViewController::Playback&) { return nullptr; }
double movieDuration(const MoviePlayerViewController::Playback&) { return 0; }
double moviePosition(const MoviePlayerViewController::Playback&) { return 0; }
}  // namespace media
}  // namespace platform
