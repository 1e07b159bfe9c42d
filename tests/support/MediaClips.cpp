#include "MediaClips.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

namespace brivan::testing {

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void putBe32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Writes the turn into the matrix of the track header whose size is the video's.
std::string writeRotation(const std::filesystem::path& path, int rotation, int w, int h) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), {});
  in.close();
  // Sizes and matrix entries are 16.16 fixed point: 0x10000 is 1.0, 0xFFFF0000 is -1.0 in two's
  // complement, and a width of 352 becomes 0x01600000.
  const std::uint32_t one = 0x10000, minusOne = 0xFFFF0000u, fw = static_cast<std::uint32_t>(w) << 16,
                      fh = static_cast<std::uint32_t>(h) << 16;
  // Starts as the identity; the last entry is 2.30 fixed point, where 0x40000000 is 1.0.
  std::uint32_t m[9] = {one, 0, 0, 0, one, 0, 0, 0, 0x40000000};
  // Maps (x, y) to (h - y, x). With a height of 288 the top left corner (0, 0) lands at (288, 0),
  // the top right; the offset keeps the turned picture at positive coordinates.
  if (rotation == 90) m[0] = 0, m[1] = one, m[3] = minusOne, m[4] = 0, m[6] = fh;
  if (rotation == 180) m[0] = minusOne, m[4] = minusOne, m[6] = fw, m[7] = fh;
  if (rotation == 270) m[0] = 0, m[1] = minusOne, m[3] = one, m[4] = 0, m[7] = fw;
  for (std::size_t i = 4; i + 4 + 84 <= d.size(); ++i) {
    if (std::memcmp(&d[i], "tkhd", 4) != 0 || d[i + 4] != 0) continue;  // version 0 only
    unsigned char* body = &d[i + 4];
    // In a version 0 header the matrix starts 40 bytes into the body and the size follows at 76
    // and 80. Comparing the size passes over the audio track's header.
    if (be32(body + 76) != fw || be32(body + 80) != fh) continue;
    // Overwrites 36 bytes in place, so box sizes and the offsets to the media data stay valid.
    for (int k = 0; k < 9; ++k) putBe32(body + 40 + 4 * k, m[k]);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(d.data()),
                                                                  static_cast<std::streamsize>(d.size()));
    return {};
  }
  return "no video track header found";
}

// Starts the pipeline `description`, whose element "sink" is a file sink, writing into `path`.
// Empty on success (the pipeline is playing), else what failed.
std::string startWritingTo(const std::string& description, const std::filesystem::path& path, GstElement** pipeline) {
  GError* error = nullptr;
  GstElement* p = gst_parse_launch(description.c_str(), &error);
  if (error) {
    std::string why = error->message;
    g_error_free(error);
    if (p) gst_object_unref(p);
    return why;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  g_object_set(sink, "location", path.c_str(), nullptr);
  gst_object_unref(sink);
  gst_element_set_state(p, GST_STATE_PLAYING);
  *pipeline = p;
  return {};
}

// Waits up to `seconds` for the pipeline's end and takes it down. Empty when the file was written.
std::string finishWriting(GstElement* p, int seconds) {
  GstBus* bus = gst_element_get_bus(p);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, seconds * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  std::string result = m ? (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS ? "" : "clip pipeline failed") : "clip timed out";
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  return result;
}

}  // namespace

std::string makeClip(const std::filesystem::path& path, const ClipOptions& o) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const int frames = static_cast<int>(std::lround(o.seconds * o.fps));
  const std::string size = "width=" + std::to_string(o.width) + ",height=" + std::to_string(o.height) +
                           ",framerate=" + std::to_string(o.fps) + "/1";
  std::string d = o.picture == ClipOptions::Picture::Coded
                      ? "appsrc name=vsrc format=time caps=video/x-raw,format=BGRx," + size + " ! videoconvert ! "
                      : "videotestsrc pattern=snow num-buffers=" + std::to_string(frames) +
                            " ! video/x-raw," + size + " ! videoconvert ! ";
  d += "video/x-raw,format=I420 ! x264enc bitrate=800 speed-preset=veryfast key-int-max=50 ! video/x-h264,profile=main ! "
       "h264parse ! queue ! mp4mux name=mux faststart=true ! filesink name=sink ";
  if (o.audio)
    d += "audiotestsrc wave=sine freq=440 volume=0.5 samplesperbuffer=441 num-buffers=" +
         std::to_string(static_cast<int>(std::lround(o.seconds * 100))) +
         " ! audioconvert ! audioresample ! audio/x-raw,rate=44100 ! avenc_aac bitrate=64000 ! aacparse ! queue ! mux. ";
  GstElement* p = nullptr;
  if (auto why = startWritingTo(d, path, &p); !why.empty()) return why;
  if (GstElement* src = gst_bin_get_by_name(GST_BIN(p), "vsrc")) {
    const std::size_t stride = static_cast<std::size_t>(o.width) * 4;
    for (int i = 0; i < frames; ++i) {
      GstBuffer* b = gst_buffer_new_allocate(nullptr, stride * o.height, nullptr);
      GstMapInfo map;
      gst_buffer_map(b, &map, GST_MAP_WRITE);
      for (int y = 0; y < o.height; ++y)
        for (int x = 0; x < o.width; ++x) {
          unsigned char* px = map.data + y * stride + 4 * x;
          // Eight blocks across the middle band spell the index in binary, most significant first.
          const bool marker = x < 32 && y < 32;
          const int bit = 7 - x * 8 / o.width;
          const bool band = y >= o.height / 2 - 32 && y < o.height / 2 + 32;
          const bool on = marker || (band && ((i >> bit) & 1));
          const bool off = band && !on;
          px[0] = on ? 255 : off ? 0 : 20;
          px[1] = on ? 255 : off ? 0 : 80;
          px[2] = on ? 255 : off ? 0 : 160;
          px[3] = 255;
        }
      gst_buffer_unmap(b, &map);
      GST_BUFFER_PTS(b) = gst_util_uint64_scale(static_cast<guint64>(i), GST_SECOND, static_cast<guint64>(o.fps));
      GST_BUFFER_DURATION(b) = gst_util_uint64_scale(1, GST_SECOND, static_cast<guint64>(o.fps));
      gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_object_unref(src);
  }
  std::string result = finishWriting(p, 30);
  if (result.empty() && o.rotation) result = writeRotation(path, o.rotation, o.width, o.height);
  return result;
}

std::string makePlainClip(const std::filesystem::path& path, int width, int height, int fps, int frames,
                          const std::string& chroma, PlainCodec codec) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const std::string encoder =
      codec == PlainCodec::MotionJPEG
          ? std::string("jpegenc ! qtmux")
          : "x264enc speed-preset=ultrafast rc-lookahead=0 bframes=0 threads=1 key-int-max=" +
                std::to_string(std::max(1, frames)) + " ! h264parse ! mp4mux";
  const std::string d = "videotestsrc pattern=solid-color foreground-color=0xffa05014 num-buffers=" +
                        std::to_string(frames) + " ! video/x-raw,format=" + chroma + ",width=" + std::to_string(width) +
                        ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) + "/1 ! " + encoder +
                        " ! filesink name=sink";
  GstElement* p = nullptr;
  if (auto why = startWritingTo(d, path, &p); !why.empty()) return why;
  return finishWriting(p, 60);
}

int codedFrameIndex(const platform::Bitmap& frame) {
  const auto background = frame.pixelAt(frame.width() / 2, frame.height() * 7 / 8);
  // The tolerance of 16 absorbs colour conversion and compression losses.
  if (std::abs(background.r - 160) > 16 || std::abs(background.g - 80) > 16) return -1;
  int index = 0;
  for (int bit = 7; bit >= 0; --bit) {
    // Samples the middle of each block, away from blurred edges: x = 22, 66, up to 330 at width
    // 352.
    const int x = (7 - bit) * frame.width() / 8 + frame.width() / 16;
    index = index * 2 + (frame.pixelAt(x, frame.height() / 2).g > 128 ? 1 : 0);
  }
  return index;
}

bool moovBeforeMdat(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), {});
  std::size_t at = 0;
  int moov = -1, mdat = -1, index = 0;
  while (at + 8 <= d.size()) {
    std::uint64_t size = be32(&d[at]);
    // A size of 1 means the real size is in the 64-bit field after the type.
    if (size == 1 && at + 16 <= d.size()) size = (std::uint64_t{be32(&d[at + 8])} << 32) | be32(&d[at + 12]);
    if (std::memcmp(&d[at + 4], "moov", 4) == 0) moov = index;
    if (std::memcmp(&d[at + 4], "mdat", 4) == 0) mdat = index;
    // A size of 0 means the box runs to the end of the file. Its type is already noted, and going
    // on would never advance.
    if (size < 8) break;
    at += size;
    ++index;
  }
  return moov >= 0 && mdat >= 0 && moov < mdat;
}

}  // namespace brivan::testing
