// A scene that plays a video file in a loop: decoded by GStreamer as the camera asks for frames, the
// frame shown at a moment being the one whose time has come (modulo the file's length).
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <mutex>

#include "../media/GStreamerSupport.h"
#include "SceneDrawing.h"
#include "platform/testing/SimulatedMedia.h"

namespace platform::testing {

namespace {

class VideoFileScene final : public CameraScene {
 public:
  VideoFileScene(GstElement* pipeline, GstElement* sink) : m_pipeline(pipeline), m_sink(sink) {}
  ~VideoFileScene() override {
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    if (m_current) gst_sample_unref(m_current);
    gst_object_unref(m_sink);
    gst_object_unref(m_pipeline);
  }

  void renderFrame(Duration sinceStart, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) override {
    std::lock_guard lock(m_mutex);
    const GstClockTime now = GstClockTime(std::max<long long>(0, toNanoseconds(sinceStart).count()));
    // Pull frames until the current one covers the moment asked for; at the end, start the file again
    // (the loop's start moving on by the file's length).
    for (int guard = 0; guard < 64; ++guard) {
      if (now < m_loopStart) break;  // time went back: keep the frame shown
      const GstClockTime want = now - m_loopStart;
      if (m_current && m_currentTime + m_currentDuration > want) break;
      GstSample* next = gst_app_sink_try_pull_sample(GST_APP_SINK(m_sink), GST_SECOND / 2);
      if (!next) {
        if (!gst_app_sink_is_eos(GST_APP_SINK(m_sink)) || !m_current) break;  // slow decoder, or no pictures
        m_loopStart += m_currentTime + m_currentDuration;
        m_currentTime = m_currentDuration = 0;
        gst_element_seek_simple(m_pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
        continue;
      }
      if (m_current) gst_sample_unref(m_current);
      m_current = next;
      GstBuffer* buffer = gst_sample_get_buffer(next);
      m_currentTime = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : 0;
      m_currentDuration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : GST_SECOND / 30;
    }
    if (!m_current) {
      for (int y = 0; y < height; ++y) std::memset(bgra + std::size_t(y) * bytesPerRow, 0, std::size_t(width) * 4);
      return;
    }
    GstVideoInfo info;
    GstVideoFrame frame;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(m_current)) ||
        !gst_video_frame_map(&frame, &info, gst_sample_get_buffer(m_current), GST_MAP_READ))
      return;
    detail::drawAspectFill(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                           GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                           std::size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)), bgra, width, height, bytesPerRow);
    gst_video_frame_unmap(&frame);
  }

 private:
  std::mutex m_mutex;
  GstElement* m_pipeline;
  GstElement* m_sink;
  GstSample* m_current = nullptr;
  GstClockTime m_currentTime = 0, m_currentDuration = 0, m_loopStart = 0;
};

}  // namespace

std::shared_ptr<CameraScene> makeVideoFileScene(const std::string& videoFile) {
  // The file name is set as a property, never spliced into the pipeline's text.
  auto parsed = gst::parseLaunch(
      "filesrc name=file ! decodebin ! videoconvert ! video/x-raw,format=BGRA ! appsink name=sink sync=false max-buffers=4");
  if (!parsed.ok()) return nullptr;
  GstElement* pipeline = parsed.value();
  GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
  g_object_set(file, "location", videoFile.c_str(), nullptr);
  gst_object_unref(file);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  auto scene = std::make_shared<VideoFileScene>(pipeline, sink);
  // Opened and prerolled now, so that a file without pictures is refused here.
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  GstState state;
  if (gst_element_get_state(pipeline, &state, nullptr, 5 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS) return nullptr;
  GstSample* preroll = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), GST_SECOND);
  if (!preroll) return nullptr;
  gst_sample_unref(preroll);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  return scene;
}

}  // namespace platform::testing
