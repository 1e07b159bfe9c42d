// Pixel work on camera frames shared by the outputs: turning a frame by an orientation, and the
// centred digital zoom.
// Threading: pure functions, any thread.
#pragma once

#include <memory>

#include "platform/graphics/Image.h"
#include "platform/media/CaptureConnection.h"
#include "platform/media/PixelBuffer.h"

namespace platform::media_detail {

// How a picture taken with the connection's orientation and mirroring is displayed upright, relative
// to the sensor's pixels.
ImageOrientation imageOrientationFor(VideoOrientation orientation, bool mirrored);
// A BGRA copy of `frame` drawn as `orientation` says (the returned buffer is upright); the same buffer
// when the orientation is up.
std::shared_ptr<const PixelBuffer> orientedFrame(const std::shared_ptr<const PixelBuffer>& frame,
                                                 ImageOrientation orientation);
// The centre 1/factor of a BGRA frame scaled back to its size (bilinear); the same buffer for factor ≤ 1.
std::shared_ptr<const PixelBuffer> zoomedFrame(const std::shared_ptr<const PixelBuffer>& frame, double factor);

}  // namespace platform::media_detail
