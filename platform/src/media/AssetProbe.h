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

Result<ProbedFile> probeFile(const std::filesystem::path& path);

// The original platform's preferred transform for a clockwise rotation of a width × height frame.
AffineTransform transformForRotation(int degrees, int width, int height);
// GStreamer's video direction ("90r", "180", "90l") that applies a preferred transform; null for
// none (or one that is not a quarter turn).
const char* videoDirectionForTransform(const AffineTransform& transform);

}  // namespace platform::media
