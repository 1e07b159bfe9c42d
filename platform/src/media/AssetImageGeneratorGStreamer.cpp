// Frames at given times: a paused decoding pipeline kept open per generator, an accurate flushing
// seek per request and the prerolled frame taken from an app sink.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>

#include "AssetProbe.h"
#include "GStreamerSupport.h"
#include "platform/media/AssetImageGenerator.h"

namespace platform {

namespace {

// Produces still frames from a video by seeking a paused GStreamer pipeline. The public copy
// method checks the time and the asset, takes the lock, opens the decoder on first use and asks it
// for the frame at that time. Each seek makes the pipeline preroll again, and the prerolled sample
// is copied into a Bitmap along with the frame's real start time. A time at or past the asset's
// end, or one that yields no frame, falls back to the video's last frame, which is searched for
// once and kept with the decoder.
constexpr Duration kStateTimeout = seconds(5);

Error noImage(const std::string& why) { return Error::make(kAVFoundationErrorDomain, kAVErrorNoImageAtTime, why); }

}  // namespace

struct AssetImageGenerator::Decoder {
  // Both pointers are owned references: looking up the sink by name returns a new one, so it is
  // released separately from the pipeline.
  GstElement* pipeline = nullptr;
  GstElement* sink = nullptr;
  // Says that the search has finished, not that it found something: lastFrame may still be null.
  bool haveLastFrame = false;
  Bitmap::Ptr lastFrame;
  MediaTime lastFrameTime = MediaTime::invalid();

  // An element must be in the NULL state before its last reference goes. This also cleans up when
  // open fails after the pipeline was built.
  ~Decoder() {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (sink) gst_object_unref(sink);
  }

  // The transform and the maximum size become part of the pipeline description, so changing either
  // takes a new decoder.
  static Result<std::unique_ptr<Decoder>> open(const Asset& asset, bool applyTransform, Size maximumSize) {
    auto video = asset.tracksWithMediaType(kMediaTypeVideo);
    if (!asset.isReadable()) return *asset.loadError();
    if (video.empty()) return noImage("the asset has no video track");
    const auto& track = *video.front();
    int width = static_cast<int>(track.naturalSize().width), height = static_cast<int>(track.naturalSize().height);
    const char* flip = applyTransform ? media::videoDirectionForTransform(track.preferredTransform()) : nullptr;
    // Every direction except 180 is treated as a quarter turn, so the sides are swapped before the
    // size limit is applied.
    if (flip && std::string(flip) != "180") std::swap(width, height);
    if (maximumSize.width > 0 && maximumSize.height > 0 &&
        (width > maximumSize.width || height > maximumSize.height)) {
      // Only ever shrinks, keeping the proportions: 1920 × 1080 within 640 × 640 gives a scale of
      // 1/3 and 640 × 360. The lower bound of 1 keeps a very thin picture from rounding to no
      // pixels.
      const double s = std::min(maximumSize.width / width, maximumSize.height / height);
      width = std::max(1, static_cast<int>(std::lround(width * s)));
      height = std::max(1, static_cast<int>(std::lround(height * s)));
    }
    std::string description =
        "uridecodebin name=src ! videoconvert ! ";
    // Placed before the scaler, because the width and height in the caps are those of the turned
    // picture.
    if (flip) description += std::string("videoflip video-direction=") + flip + " ! ";
    // BGRx is the layout toBitmap expects. Without sync the sink does not wait for the clock, and
    // with one buffer and no dropping it holds the decoder back instead of losing frames.
    description += "videoscale ! video/x-raw,format=BGRx,pixel-aspect-ratio=1/1,width=" + std::to_string(width) +
                   ",height=" + std::to_string(height) + " ! appsink name=sink sync=false max-buffers=1 drop=false";
    auto pipeline = gst::parseLaunch(description);
    if (!pipeline.ok()) return pipeline.error();
    auto decoder = std::make_unique<Decoder>();
    decoder->pipeline = pipeline.value();
    GstElement* src = gst_bin_get_by_name(GST_BIN(decoder->pipeline), "src");
    // The URI is a property, never part of the description: a file name cannot change the pipeline.
    g_object_set(src, "uri", fileURLStringForPath(asset.filePath()).c_str(), nullptr);
    gst_object_unref(src);
    decoder->sink = gst_bin_get_by_name(GST_BIN(decoder->pipeline), "sink");
    // Reaching PAUSED means a first frame has been decoded, so an undecodable video fails here and
    // no decoder is kept.
    if (auto paused = gst::setStateAndWait(decoder->pipeline, GST_STATE_PAUSED, kStateTimeout); !paused.ok())
      return noImage("the video cannot be decoded: " + paused.error().description);
    return decoder;
  }

  // The frame shown at `t`, or null when the video has ended before it.
  Result<Bitmap::Ptr> frameAt(std::int64_t nanoseconds, MediaTime* actual) {
    // The flush discards the frame prerolled before and starts a new preroll; the accurate flag
    // lands on the requested time and not on a nearby key frame.
    if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                 nanoseconds))
      return noImage("the video cannot seek");
    // A flushing seek completes asynchronously. Waiting for the state to settle ensures that the
    // sample pulled below belongs to this seek.
    GstStateChangeReturn r =
        gst_element_get_state(pipeline, nullptr, nullptr, static_cast<GstClockTime>(toNanoseconds(kStateTimeout).count()));
    if (r == GST_STATE_CHANGE_FAILURE) return noImage("the video cannot be decoded: " + gst::takeBusError(pipeline));
    if (r == GST_STATE_CHANGE_ASYNC) return noImage("the frame was not decoded in time");
    // No wait is needed: after the state change the preroll is either there or the stream has
    // ended.
    GstSample* sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), 0);
    if (!sample) return Bitmap::Ptr();  // end of stream: no frame at or after this time
    Result<Bitmap::Ptr> out = toBitmap(sample, actual);
    gst_sample_unref(sample);
    return out;
  }

  static Result<Bitmap::Ptr> toBitmap(GstSample* sample, MediaTime* actual) {
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return noImage("the frame has no picture");
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return noImage("the frame cannot be read");
    const int w = GST_VIDEO_FRAME_WIDTH(&frame), h = GST_VIDEO_FRAME_HEIGHT(&frame);
    const auto stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    const auto* pixels = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    // The row stride comes from the mapped frame, since it may exceed width × 4. The copy is made
    // before the unmap, after which the pixel pointer is no longer valid.
    auto bitmap = Bitmap::copy(w, h, stride, PixelFormat::bgrx(), pixels, stride * static_cast<std::size_t>(h));
    gst_video_frame_unmap(&frame);
    if (!bitmap) return noImage("the frame has an unsupported size");
    if (actual) {
      const GstSegment* segment = gst_sample_get_segment(sample);
      guint64 pts = GST_BUFFER_PTS(buffer);
      // An accurate seek clips the frame that holds the requested time so that it seems to start
      // there; its end is unclipped, so its real start is one frame duration before that.
      const guint64 duration = GST_BUFFER_DURATION(buffer);
      if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(duration) && info.fps_n > 0 && info.fps_d > 0) {
        const guint64 one = gst_util_uint64_scale(GST_SECOND, static_cast<guint64>(info.fps_d), static_cast<guint64>(info.fps_n));
        // At 30 frames a second one frame lasts 33,333,333 ns. A seek to 50,000,000 leaves a
        // duration of 16,666,666, and 50,000,000 + 16,666,666 - 33,333,333 gives the real start,
        // 33,333,333. The second test keeps the unsigned subtraction from wrapping.
        if (duration < one && pts + duration >= one) pts = pts + duration - one;
      }
      if (segment && GST_CLOCK_TIME_IS_VALID(pts)) {
        guint64 stream = 0;
        // The start may lie before the segment (the clipped frame): the signed form allows that.
        const int sign = gst_segment_to_stream_time_full(segment, GST_FORMAT_TIME, pts, &stream);
        // A negative stream time becomes 0, and a failed conversion gives an invalid time. The
        // result is cut to whole microseconds below, so 33,333,333 ns is reported as 33,333 µs.
        pts = sign > 0 ? stream : (sign < 0 ? 0 : GST_CLOCK_TIME_NONE);
      }
      *actual = GST_CLOCK_TIME_IS_VALID(pts) ? MediaTime::make(static_cast<std::int64_t>(pts / 1000), 1'000'000)
                                             : MediaTime::invalid();
    }
    return bitmap;
  }

  // The video's last frame, found once: the frame shown just before the end, stepping back in case
  // the video track ends before the asset's other tracks.
  Result<Bitmap::Ptr> finalFrame(std::int64_t durationNs, MediaTime* actual) {
    if (!haveLastFrame) {
      // For a 10 s asset this tries 1 ns before the end, then 9.95 s, 9.8 s and so on down to 8 s,
      // stopping at the first frame found.
      for (std::int64_t back : {1LL, 50'000'000LL, 200'000'000LL, 500'000'000LL, 1'000'000'000LL, 2'000'000'000LL}) {
        // The steps grow, so once one falls before zero the later ones would too. An asset of zero
        // length is never searched.
        if (durationNs - back < 0) break;
        MediaTime when = MediaTime::invalid();
        auto frame = frameAt(durationNs - back, &when);
        // An error leaves haveLastFrame unset, so the next request searches again; only an empty
        // result leads to a larger step back.
        if (!frame.ok()) return frame;
        if (frame.value()) {
          lastFrame = frame.value();
          lastFrameTime = when;
          break;
        }
      }
      // Set even when nothing was found, so that a video without frames is not searched at each
      // request.
      haveLastFrame = true;
    }
    if (!lastFrame) return noImage("the video has no frames");
    if (actual) *actual = lastFrameTime;
    return lastFrame;
  }
};

std::shared_ptr<AssetImageGenerator> AssetImageGenerator::assetImageGeneratorWithAsset(std::shared_ptr<Asset> asset) {
  return std::shared_ptr<AssetImageGenerator>(new AssetImageGenerator(std::move(asset)));
}

AssetImageGenerator::AssetImageGenerator(std::shared_ptr<Asset> asset) : m_asset(std::move(asset)) {}
AssetImageGenerator::~AssetImageGenerator() = default;
// The next request opens a new pipeline with the settings of that moment; the kept last frame goes
// with the old one.
void AssetImageGenerator::resetDecoder() { m_decoder.reset(); }

Result<Bitmap::Ptr> AssetImageGenerator::copyCGImageAtTime_actualTime_error(MediaTime requestedTime, MediaTime* actualTime) {
  // Cleared first, so that each error return leaves an invalid time behind.
  if (actualTime) *actualTime = MediaTime::invalid();
  if (!requestedTime.isNumeric() || requestedTime < MediaTime::zero())
    return noImage("no frame at an invalid or negative time");
  if (!m_asset || !m_asset->isReadable())
    return m_asset && m_asset->loadError() ? *m_asset->loadError() : noImage("no asset");
  // The pipeline has a single position and a single sink, so one request's seek and pull must not
  // mix with another's. The lock also covers the opening of the decoder.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_decoder) {
    auto decoder = Decoder::open(*m_asset, m_appliesTransform, m_maximumSize);
    // A failed open leaves m_decoder empty, and the next request tries again.
    if (!decoder.ok()) return decoder.error();
    m_decoder = std::move(decoder.value());
  }
  const std::int64_t t = requestedTime.nanoseconds();
  const std::int64_t duration = m_asset->duration().nanoseconds();
  MediaTime when = MediaTime::invalid();
  Bitmap::Ptr frame;
  if (t < duration) {
    auto at = m_decoder->frameAt(t, &when);
    if (!at.ok()) return at.error();
    frame = at.value();
  }
  if (!frame) {
    // After the end (of the asset, or of its video): the last frame, if the tolerance reaches it.
    auto last = m_decoder->finalFrame(duration, &when);
    if (!last.ok()) return last.error();
    // The gap runs from the last frame's start to the requested time. With a last frame at 9.9 s,
    // a request for 10.5 s has a gap of 0.6 s and is refused under a tolerance of 0.5 s.
    if (!m_toleranceBefore.isPositiveInfinity &&
        MediaTime::make(t - when.nanoseconds(), 1'000'000'000) > m_toleranceBefore)
      return noImage("no frame at " + std::to_string(requestedTime.seconds()) + " s: the video ends at " +
                     std::to_string(m_asset->duration().seconds()) + " s");
    frame = last.value();
  }
  if (actualTime) *actualTime = when;
  return frame;
}

}  // namespace platform
