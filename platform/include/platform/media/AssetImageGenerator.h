// Frames of a video asset as bitmaps, at requested times.
//
//   auto generator = platform::AssetImageGenerator::assetImageGeneratorWithAsset(asset);
//   generator->setAppliesPreferredTrackTransform(true);
//   platform::MediaTime actual;
//   auto frame = generator->copyCGImageAtTime_actualTime_error(platform::MediaTime::make(25, 13), &actual);
//
// Which frame a time gives: the frame shown at that time (the last one whose start is not after
// it), decoded exactly whatever the tolerances (an exact frame satisfies every tolerance); the actual
// time is that frame's start.
//
// Times past the end: the last frame is shown from its start until the end of the video and, as a
// frame request is answered with the nearest frame its tolerances allow, a time after the end gives
// the last frame when the tolerance before the time reaches back to it (always with the default
// infinite tolerance) and the error kAVErrorNoImageAtTime otherwise. So ten frames asked for up to
// 17 s into a 6 s recording give four frames from inside it and six copies of its last frame: a face
// seen through the recording passes a six-in-ten test, one that has left by its end does not.
// A negative or invalid time, an asset without video or an unreadable file is an error; nothing
// waits longer than a few seconds.
//
// Threading: any thread; calls on one generator are serialised (the decoder is kept open between
// calls, which makes later frames cheap).
#pragma once

#include <memory>
#include <mutex>

#include "platform/core/Error.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/media/Asset.h"
#include "platform/media/MediaTime.h"

namespace platform {

class AssetImageGenerator {
 public:
  static std::shared_ptr<AssetImageGenerator> assetImageGeneratorWithAsset(std::shared_ptr<Asset> asset);
  ~AssetImageGenerator();
  AssetImageGenerator(const AssetImageGenerator&) = delete;
  AssetImageGenerator& operator=(const AssetImageGenerator&) = delete;

  const std::shared_ptr<Asset>& asset() const { return m_asset; }
  // Turn frames by the video track's preferred transform (a rotated recording comes out upright).
  bool appliesPreferredTrackTransform() const;
  void setAppliesPreferredTrackTransform(bool applies);
  // Frames larger than this are scaled down to fit it, keeping their aspect ratio; zero: no limit.
  Size maximumSize() const;
  void setMaximumSize(Size size);
  MediaTime requestedTimeToleranceBefore() const;
  void setRequestedTimeToleranceBefore(MediaTime tolerance);
  MediaTime requestedTimeToleranceAfter() const;
  void setRequestedTimeToleranceAfter(MediaTime tolerance);

  // A bitmap of opaque B, G, R, x pixels, or the error. `actualTime` (optional) receives the frame's
  // time, or an invalid time on error.
  Result<Bitmap::Ptr> copyCGImageAtTime_actualTime_error(MediaTime requestedTime, MediaTime* actualTime = nullptr);

  struct Decoder;

 private:
  explicit AssetImageGenerator(std::shared_ptr<Asset> asset);
  void resetDecoder();  // with m_mutex held
  std::shared_ptr<Asset> m_asset;
  mutable std::mutex m_mutex;
  bool m_appliesTransform = false;
  Size m_maximumSize;
  MediaTime m_toleranceBefore = MediaTime::positiveInfinity();
  MediaTime m_toleranceAfter = MediaTime::positiveInfinity();
  std::unique_ptr<Decoder> m_decoder;
};

}  // namespace platform
