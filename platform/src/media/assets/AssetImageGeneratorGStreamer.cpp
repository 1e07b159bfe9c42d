// Frames at given times from one decoding pipeline kept open per generator. The pipeline plays into
// an app sink as fast as frames are taken from it, so a time a few frames ahead of the last frame
// taken (the first frame, or the end of the video) is reached by reading on. Any other time is reached
// with an accurate flushing seek: it decodes again from the key frame before the time, but the frames
// before the time are dropped undrawn, which makes it cheaper than reading on beyond a few frames.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "AssetProbe.h"
#include "../GStreamerSupport.h"
#include "platform/media/AssetImageGenerator.h"

namespace platform {

namespace {

constexpr Duration kStateTimeout = seconds(5);
// How far reading on beats a seek (measured on 30 fps recordings with a key frame every 2 s).
constexpr std::int64_t kReadOnNanoseconds = 500'000'000;
constexpr double kOneThreadPixels = 640 * 480;
constexpr GstClockTime kPullSlice = 50 * GST_MSECOND;
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

Error noImage(const std::string& why) { return Error::make(kAVFoundationErrorDomain, kAVErrorNoImageAtTime, why); }

}  // namespace

struct AssetImageGenerator::Decoder {
  GstElement* pipeline = nullptr;
  GstElement* sink = nullptr;
  std::shared_ptr<gst::VideoGuardVerdict> verdict;
  // The last frame taken: shown from its start until the next one's.
  GstSample* current = nullptr;
  std::int64_t currentStart = kNoTime;
  Bitmap::Ptr currentBitmap;  // made once, so that asking twice gives the same frame
  // The frame after it, taken to learn where `current` ends; null when not yet taken.
  GstSample* ahead = nullptr;
  bool atEnd = false;  // no frame follows `current` (or there is no frame at all)
  bool haveLastFrame = false;
  Bitmap::Ptr lastFrame;
  MediaTime lastFrameTime = MediaTime::invalid();

  ~Decoder() {
    dropFrames();
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (sink) gst_object_unref(sink);
  }

  void dropFrames() {
    if (current) gst_sample_unref(current);
    if (ahead) gst_sample_unref(ahead);
    current = ahead = nullptr;
    currentStart = kNoTime;
    currentBitmap.reset();
    atEnd = false;
  }

  static Result<std::unique_ptr<Decoder>> open(const Asset& asset, bool applyTransform, Size maximumSize) {
    auto video = asset.tracksWithMediaType(kMediaTypeVideo);
    if (!asset.isReadable()) return *asset.loadError();
    if (video.empty()) return noImage("the asset has no video track");
    const auto& track = *video.front();
    int width = static_cast<int>(track.naturalSize().width), height = static_cast<int>(track.naturalSize().height);
    const char* flip = applyTransform ? media::videoDirectionForTransform(track.preferredTransform()) : nullptr;
    if (flip && std::string(flip) != "180") std::swap(width, height);
    if (maximumSize.width > 0 && maximumSize.height > 0 &&
        (width > maximumSize.width || height > maximumSize.height)) {
      const double s = std::min(maximumSize.width / width, maximumSize.height / height);
      width = std::max(1, static_cast<int>(std::lround(width * s)));
      height = std::max(1, static_cast<int>(std::lround(height * s)));
    }
    std::string description =
        "uridecodebin name=src ! videoconvert ! ";
    if (flip) description += std::string("videoflip video-direction=") + flip + " ! ";
    description += "videoscale ! video/x-raw,format=BGRx,pixel-aspect-ratio=1/1,width=" + std::to_string(width) +
                   ",height=" + std::to_string(height) + " ! appsink name=sink sync=false max-buffers=2 drop=false";
    auto pipeline = gst::parseLaunch(description);
    if (!pipeline.ok()) return pipeline.error();
    auto decoder = std::make_unique<Decoder>();
    decoder->pipeline = pipeline.value();
    GstElement* src = gst_bin_get_by_name(GST_BIN(decoder->pipeline), "src");
    // The URI is a property, never part of the description: a file name cannot change the pipeline.
    g_object_set(src, "uri", fileURLStringForPath(asset.filePath()).c_str(), nullptr);
    gst_object_unref(src);
    decoder->sink = gst_bin_get_by_name(GST_BIN(decoder->pipeline), "sink");
    // Frame threads make every seek wait until several frames are in flight again; a small video
    // decodes faster on one thread than that wait lasts. A video beyond the kit's sizes is refused
    // before its first frame.
    decoder->verdict = gst::guardVideoDecoders(
        decoder->pipeline, track.naturalSize().width * track.naturalSize().height <= kOneThreadPixels ? 1 : 0);
    if (auto paused = gst::setStateAndWait(decoder->pipeline, GST_STATE_PAUSED, kStateTimeout); !paused.ok())
      return noImage("the video cannot be decoded: " + paused.error().description);
    if (auto playing = gst::setStateAndWait(decoder->pipeline, GST_STATE_PLAYING, kStateTimeout); !playing.ok())
      return noImage("the video cannot be decoded: " + playing.error().description);
    // The first frame (the prerolled one) is where reading starts.
    if (auto first = decoder->takeFirst(); !first.ok()) return first.error();
    return decoder;
  }

  // The next frame from the sink, null at the end of the stream; an error when decoding fails or stalls.
  Result<GstSample*> pull() {
    const auto deadline = std::chrono::steady_clock::now() + kStateTimeout;
    for (;;) {
      if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPullSlice)) return sample;
      if (gst_app_sink_is_eos(GST_APP_SINK(sink))) return static_cast<GstSample*>(nullptr);
      if (std::string refused = verdict ? verdict->refusal() : std::string(); !refused.empty()) return noImage(refused);
      if (auto why = gst::takeBusError(pipeline); !why.empty()) return noImage("the video cannot be decoded: " + why);
      if (std::chrono::steady_clock::now() > deadline) return noImage("the frame was not decoded in time");
    }
  }

  void take(GstSample* sample) {
    if (current) gst_sample_unref(current);
    current = sample;
    currentStart = sample ? frameStart(sample) : kNoTime;
    currentBitmap.reset();
  }

  // After opening or a seek: the first frame becomes `current` (none: the stream has ended).
  Status takeFirst() {
    auto first = pull();
    if (!first.ok()) return first.error();
    take(first.value());
    atEnd = first.value() == nullptr;
    return Ok{};
  }

  // Reads on while the next frame starts at or before `t`.
  Status readOnTo(std::int64_t t) {
    while (current && !atEnd) {
      if (!ahead) {
        auto next = pull();
        if (!next.ok()) return next.error();
        if (!next.value()) {
          atEnd = true;
          break;
        }
        ahead = next.value();
      }
      const std::int64_t start = frameStart(ahead);
      if (start != kNoTime && start > t) break;
      take(ahead);
      ahead = nullptr;
    }
    return Ok{};
  }

  Status seekTo(std::int64_t t) {
    dropFrames();
    if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), t))
      return noImage("the video cannot seek");
    return takeFirst();
  }

  // Whether `t` lies after the end of the last frame of the stream.
  bool pastTheLastFrame(std::int64_t t) const {
    if (!atEnd || !current) return atEnd;
    GstBuffer* buffer = gst_sample_get_buffer(current);
    const GstClockTime duration = buffer ? GST_BUFFER_DURATION(buffer) : GST_CLOCK_TIME_NONE;
    return currentStart != kNoTime && GST_CLOCK_TIME_IS_VALID(duration) &&
           t >= currentStart + static_cast<std::int64_t>(duration);
  }

  // The frame shown at `t`, or null when the video has ended before it.
  Result<Bitmap::Ptr> frameAt(std::int64_t t, MediaTime* actual) {
    if (!current || currentStart == kNoTime || t < currentStart || t - currentStart > kReadOnNanoseconds) {
      if (auto sought = seekTo(t); !sought.ok()) return sought.error();
    }
    if (auto on = readOnTo(t); !on.ok()) return on.error();
    if (!current || pastTheLastFrame(t)) return Bitmap::Ptr();
    return currentFrame(actual);
  }

  Result<Bitmap::Ptr> currentFrame(MediaTime* actual) {
    if (!currentBitmap) {
      auto made = toBitmap(current);
      if (!made.ok()) return made.error();
      currentBitmap = made.value();
    }
    if (actual)
      *actual = currentStart != kNoTime ? MediaTime::make(currentStart / 1000, 1'000'000) : MediaTime::invalid();
    return currentBitmap;
  }

  // Where the frame starts in the stream's time (kNoTime when it has no time).
  static std::int64_t frameStart(GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer) return kNoTime;
    guint64 pts = GST_BUFFER_PTS(buffer);
    // An accurate seek clips the frame that holds the requested time so that it seems to start
    // there; its end is unclipped, so its real start is one frame duration before that.
    const guint64 duration = GST_BUFFER_DURATION(buffer);
    GstVideoInfo info;
    if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(duration) &&
        gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && info.fps_n > 0 && info.fps_d > 0) {
      const guint64 one = gst_util_uint64_scale(GST_SECOND, static_cast<guint64>(info.fps_d), static_cast<guint64>(info.fps_n));
      if (duration < one && pts + duration >= one) pts = pts + duration - one;
    }
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (segment && GST_CLOCK_TIME_IS_VALID(pts)) {
      guint64 stream = 0;
      // The start may lie before the segment (the clipped frame): the signed form allows that.
      const int sign = gst_segment_to_stream_time_full(segment, GST_FORMAT_TIME, pts, &stream);
      pts = sign > 0 ? stream : (sign < 0 ? 0 : GST_CLOCK_TIME_NONE);
    }
    return GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<std::int64_t>(pts) : kNoTime;
  }

  static Result<Bitmap::Ptr> toBitmap(GstSample* sample) {
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return noImage("the frame has no picture");
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return noImage("the frame cannot be read");
    const int w = GST_VIDEO_FRAME_WIDTH(&frame), h = GST_VIDEO_FRAME_HEIGHT(&frame);
    const auto stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    const auto* pixels = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    auto bitmap = Bitmap::copy(w, h, stride, PixelFormat::bgrx(), pixels, stride * static_cast<std::size_t>(h));
    gst_video_frame_unmap(&frame);
    if (!bitmap) return noImage("the frame has an unsupported size");
    return bitmap;
  }

  // The video's last frame, found once. Near the end it is read on to; otherwise found with seeks
  // just before the end, stepping back in case the video track ends before the asset's other tracks.
  Result<Bitmap::Ptr> finalFrame(std::int64_t durationNs, MediaTime* actual) {
    if (!haveLastFrame && current && currentStart != kNoTime && durationNs - currentStart <= kReadOnNanoseconds) {
      if (auto on = readOnTo(std::numeric_limits<std::int64_t>::max()); !on.ok()) return on.error();
      if (current && atEnd) {
        auto frame = currentFrame(&lastFrameTime);
        if (!frame.ok()) return frame;
        lastFrame = frame.value();
        haveLastFrame = true;
      }
    }
    if (!haveLastFrame) {
      for (std::int64_t back : {1LL, 50'000'000LL, 200'000'000LL, 500'000'000LL, 1'000'000'000LL, 2'000'000'000LL}) {
        if (durationNs - back < 0) break;
        MediaTime when = MediaTime::invalid();
        auto frame = frameAt(durationNs - back, &when);
        if (!frame.ok()) return frame;
        if (frame.value()) {
          lastFrame = frame.value();
          lastFrameTime = when;
          break;
        }
      }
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
void AssetImageGenerator::resetDecoder() { m_decoder.reset(); }

Result<Bitmap::Ptr> AssetImageGenerator::copyCGImageAtTime_actualTime_error(MediaTime requestedTime, MediaTime* actualTime) {
  if (actualTime) *actualTime = MediaTime::invalid();
  if (!requestedTime.isNumeric() || requestedTime < MediaTime::zero())
    return noImage("no frame at an invalid or negative time");
  if (!m_asset || !m_asset->isReadable())
    return m_asset && m_asset->loadError() ? *m_asset->loadError() : noImage("no asset");
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_decoder) {
    auto decoder = Decoder::open(*m_asset, m_appliesTransform, m_maximumSize);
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
