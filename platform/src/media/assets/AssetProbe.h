// What the media backend tells about a file: its streams and duration. The GStreamer backend asks
// the discoverer; without GStreamer every file is unreadable.
// Threading: any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/graphics/Geometry.h"

namespace platform::media {

struct ProbedStream {
  bool video = false;
  std::string codec;
  int width = 0, height = 0;
  double frameRate = 0;
  int rotation = 0;  // clockwise degrees the frames are to be turned for display: 0, 90, 180, 270
  int sampleRate = 0, channels = 0;
};

struct ProbedFile {
  std::int64_t durationNanoseconds = 0;
  std::vector<ProbedStream> streams;
};

// The largest video the kit has use for: its recordings are 352 × 288 or 1280 × 720, and a phone's
// camera records at most 1920 × 1080 at 60 frames a second. Either orientation.
inline constexpr int kMaxVideoLongSide = 1920;
inline constexpr int kMaxVideoShortSide = 1080;
inline constexpr double kMaxVideoPixelsPerSecond = 1920.0 * 1080.0 * 60.0;
inline constexpr const char* kVideoTooLarge = "the video is larger than this device plays";
// Why a video of that size and rate (0 when unknown) is refused; empty when it is not.
std::string videoSizeRefusal(int width, int height, double framesPerSecond);

Result<ProbedFile> probeFile(const std::filesystem::path& path);

// The preferred transform for a clockwise rotation of a width × height frame: the quarter or half turn,
// then the shift that brings the turned frame back to start at the origin.
AffineTransform transformForRotation(int degrees, int width, int height);
// GStreamer's video direction ("90r", "180", "90l") that applies a preferred transform; null for
// none (or one that is not a quarter turn).
const char* videoDirectionForTransform(const AffineTransform& transform);

}  // namespace platform::media
