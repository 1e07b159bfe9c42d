// A media file opened for reading: its duration, its tracks (video with natural size and preferred
// transform, audio) and whether it can be played and read. The file is examined once, when the
// asset is made, with a deadline; a missing, empty or corrupt file gives an asset that is neither
// playable nor readable and carries the reason in loadError().
//
//   auto asset = platform::Asset::assetWithFile(path);
//   if (!asset->isReadable()) report(*asset->loadError());
//   auto video = asset->tracksWithMediaType(platform::kMediaTypeVideo);
//
// Threading: any thread; an asset does not change once made.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/foundation/Url.h"
#include "platform/graphics/Geometry.h"
#include "platform/media/MediaTime.h"

namespace platform {

// Media type names as callers written for the phone media API compare them.
inline constexpr const char* kMediaTypeVideo = "vide";
inline constexpr const char* kMediaTypeAudio = "soun";

// Errors of assets, frame generation and export: the codes callers written for the phone media API
// know, and codes of our own (from -11990) for failures those codes do not cover.
inline constexpr const char* kAVFoundationErrorDomain = "AVFoundationErrorDomain";
enum AVErrorCode : long {
  kAVErrorUnknown = -11800,
  kAVErrorExportFailed = -11820,
  kAVErrorFileAlreadyExists = -11823,
  kAVErrorFileFormatNotRecognized = -11828,
  kAVErrorNoImageAtTime = -11832,
  kAVErrorContentIsUnavailable = -11863,
  kAVErrorFileNotFound = -11990,
  kAVErrorUnknownPreset = -11991,
  kAVErrorExportCancelled = -11992,
  kAVErrorTimedOut = -11993,
};

class AssetTrack {
 public:
  const std::string& mediaType() const { return m_mediaType; }
  int trackID() const { return m_trackID; }
  // Video: the frames' size in pixels before the preferred transform; zero for audio.
  Size naturalSize() const { return m_naturalSize; }
  // Video: how the frames are to be turned for display (from the file's rotation).
  AffineTransform preferredTransform() const { return m_preferredTransform; }
  // Video: frames per second; audio: 0.
  double nominalFrameRate() const { return m_frameRate; }
  // Audio: sample rate and channels; video: 0.
  int sampleRate() const { return m_sampleRate; }
  int channelCount() const { return m_channels; }
  // The codec as GStreamer names its caps (e.g. "video/x-h264", "audio/mpeg").
  const std::string& codec() const { return m_codec; }

 private:
  friend class Asset;
  std::string m_mediaType;
  int m_trackID = 0;
  Size m_naturalSize;
  AffineTransform m_preferredTransform;
  double m_frameRate = 0;
  int m_sampleRate = 0;
  int m_channels = 0;
  std::string m_codec;
};

class Asset {
 public:
  // A file URL ("file:///…"); other schemes give an asset that is not readable.
  static std::shared_ptr<Asset> URLAssetWithURL(const Url& url);
  static std::shared_ptr<Asset> assetWithFile(const std::filesystem::path& path);
  Asset(const Asset&) = delete;
  Asset& operator=(const Asset&) = delete;

  const std::filesystem::path& filePath() const { return m_path; }
  // Invalid when the file could not be read.
  MediaTime duration() const { return m_duration; }
  const std::vector<std::shared_ptr<AssetTrack>>& tracks() const { return m_tracks; }
  std::vector<std::shared_ptr<AssetTrack>> tracksWithMediaType(const std::string& mediaType) const;
  // Readable: the file was examined and has at least one track this platform decodes. Playable: the
  // same here (nothing is protected).
  bool isReadable() const { return !m_loadError.has_value(); }
  bool isPlayable() const { return isReadable(); }
  // Why the asset is not readable.
  const std::optional<Error>& loadError() const { return m_loadError; }

 private:
  Asset() = default;
  void load();
  std::filesystem::path m_path;
  MediaTime m_duration = MediaTime::invalid();
  std::vector<std::shared_ptr<AssetTrack>> m_tracks;
  std::optional<Error> m_loadError;
};

// "file:///a/b%20c.mp4" for a path (percent-encoded as a URL needs).
std::string fileURLStringForPath(const std::filesystem::path& path);

}  // namespace platform
