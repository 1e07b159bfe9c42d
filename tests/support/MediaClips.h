// Small video clips made on the spot with GStreamer, for media tests and benchmarks.
//   Coded: every frame tells its index in eight black or white blocks across its middle (read back
//          with codedFrameIndex()), on an orange-brown ground (R 160, G 80, B 20), with a white
//          32 × 32 marker at the top left, so that exact frames and turns can be checked.
//   Busy:  noise, which compresses badly (more detail than a camera gives: a worst case for export).
// Both carry a sine tone when `audio` is set. `rotation` (90, 180, 270) writes that clockwise turn
// into the video track's matrix, as a phone's recorder does.
#pragma once

#include <filesystem>
#include <string>

#include "platform/graphics/Image.h"

namespace brivan::testing {

struct ClipOptions {
  enum class Picture { Coded, Busy };
  double seconds = 2;
  int width = 352, height = 288, fps = 25;
  bool audio = true;
  Picture picture = Picture::Coded;
  int rotation = 0;
};

// Empty on success, else what failed.
std::string makeClip(const std::filesystem::path& path, const ClipOptions& options);
// A video-only clip of one plain colour, cheap to make at any size: `frames` frames at `fps`, with the
// chroma layout given ("I420", or "Y444" for x264's High 4:4:4). Small files whatever their size.
// H.264 in MP4, or motion JPEG in a QuickTime file.
enum class PlainCodec { H264, MotionJPEG };
std::string makePlainClip(const std::filesystem::path& path, int width, int height, int fps, int frames,
                          const std::string& chroma = "I420", PlainCodec codec = PlainCodec::H264);
// The frame index a coded frame carries, −1 if it is not one (upright frames only).
int codedFrameIndex(const platform::Bitmap& frame);
// Whether the box "moov" comes before "mdat" among the file's top-level boxes.
bool moovBeforeMdat(const std::filesystem::path& path);

}  // namespace brivan::testing
