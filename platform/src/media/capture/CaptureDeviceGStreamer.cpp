// The machine's cameras through GStreamer: video sources found by the device monitor (V4L2 devices,
// or PipeWire's), each frame converted and scaled to BGRA at the session's size in an appsink.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>

#include "CameraSource.h"
#include "../GStreamerSupport.h"
#include "platform/foundation/Log.h"
#include "platform/testing/SimulatedMedia.h"

namespace platform::media_detail {

namespace {

Error cameraError(long code, std::string description) {
  return Error::make(kCaptureErrorDomain, code, std::move(description));
}

// A running camera pipeline. It owns one reference to the pipeline and one to the sink, both
// handed over at construction.
class GStreamerStream final : public CameraStream {
 public:
  GStreamerStream(GstElement* pipeline, GstElement* sink, int width, int height)
      : m_pipeline(pipeline), m_sink(sink), m_width(width), m_height(height),
        m_start(std::chrono::steady_clock::now()) {}
  ~GStreamerStream() override {
    // Going to NULL stops the streaming threads and releases the camera; it has to come before the
    // references are dropped.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_sink);
    gst_object_unref(m_pipeline);
  }

  // Each round looks for a stop, then a bus error, then the deadline, and only then waits for a
  // sample. A deadline already past therefore gives an empty frame without a pull, and a stop
  // gives one even if a frame is ready.
  Result<CameraFrame> nextFrame(SteadyTime deadline, const std::stop_token& stop) override {
    // Short slices, so that a stop or a pipeline error is seen promptly.
    while (!stop.stop_requested()) {
      if (auto failure = busError()) return *failure;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return CameraFrame{};
      // With 120 ms left the waits are about 50, 50 and 20 ms, so the last one does not overrun
      // the deadline.
      const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(50));
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(m_sink), GstClockTime(slice.count()));
      if (!sample) {
        // A camera is not expected to end, so the end of its stream is reported as a
        // disconnection; otherwise the slice just ran out and the loop goes on.
        if (gst_app_sink_is_eos(GST_APP_SINK(m_sink)))
          return cameraError(kCaptureErrorDeviceWasDisconnected, "the camera's stream ended");
        continue;
      }
      // toFrame copies the pixels, so the sample can be released before the frame is returned.
      auto frame = toFrame(sample);
      gst_sample_unref(sample);
      return frame;
    }
    return CameraFrame{};
  }

 private:
  // Takes one waiting error off the bus, if there is one, without blocking. Messages of other
  // kinds ahead of it are discarded on the way, which also keeps them from piling up while frames
  // are pulled.
  std::optional<Error> busError() {
    GstBus* bus = gst_element_get_bus(m_pipeline);
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!message) return std::nullopt;
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    Error e = cameraError(kCaptureErrorDeviceWasDisconnected,
                          std::string("the camera failed: ") + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
    gst_message_unref(message);
    return e;
  }

  // Copies a sample into a new pixel buffer of the stream's size. Differing dimensions are an
  // error because the copy below counts its rows and bytes by m_width and m_height.
  Result<CameraFrame> toFrame(GstSample* sample) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps) || GST_VIDEO_INFO_WIDTH(&info) != m_width ||
        GST_VIDEO_INFO_HEIGHT(&info) != m_height)
      return cameraError(kCaptureErrorUnknown, "the camera delivered a frame of another size");
    GstVideoFrame vframe;
    if (!gst_video_frame_map(&vframe, &info, buffer, GST_MAP_READ))
      return cameraError(kCaptureErrorUnknown, "a camera frame could not be read");
    auto created = PixelBuffer::create(PixelBuffer::Format::BGRA32, m_width, m_height);
    if (!created.ok()) {
      // Once mapped, the frame has to be unmapped on every way out, this one included.
      gst_video_frame_unmap(&vframe);
      return created.error();
    }
    auto pixels = created.value();
    const auto* src = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vframe, 0));
    const std::size_t stride = std::size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&vframe, 0));
    // Rows are copied one at a time because either side may pad its rows differently. At 352
    // pixels a row carries 352 × 4 = 1408 bytes, whatever the two strides are.
    for (int y = 0; y < m_height; ++y)
      std::memcpy(pixels->mutableBaseAddress(0) + std::size_t(y) * pixels->bytesPerRow(0), src + std::size_t(y) * stride,
                  std::size_t(m_width) * 4);
    gst_video_frame_unmap(&vframe);
    // The time is taken when the copy is done, on the steady clock; the buffer's own timestamp is
    // not used.
    return CameraFrame{std::move(pixels),
                       std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - m_start)};
  }

  GstElement* m_pipeline;
  GstElement* m_sink;
  int m_width, m_height;
  // Set at construction, before startPipeline sets the pipeline playing, so frame times include
  // the camera's start-up.
  SteadyTime m_start;
};

// What follows a camera's own element: decode whatever it sends (raw or JPEG), convert and scale.
std::string tailFor(int width, int height) {
  // The sink keeps at most two frames and drops the oldest when the reader is slow, so a late
  // reader gets recent pictures rather than a growing backlog. With sync=false frames are handed
  // over as they arrive. The name "sink" is what startPipeline looks for.
  return "decodebin ! videoconvert ! videoscale ! video/x-raw,format=BGRA,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + ",pixel-aspect-ratio=1/1 ! appsink name=sink max-buffers=2 drop=true sync=false";
}

// Takes over the pipeline reference on success and failure alike, so callers must not release it
// afterwards.
Result<std::unique_ptr<CameraStream>> startPipeline(GstElement* pipeline, int width, int height) {
  // The search goes down into nested bins, so the sink is found inside the tail bin that
  // DeviceSource adds as well.
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  if (!sink) {
    gst_object_unref(pipeline);
    return cameraError(kCaptureErrorUnknown, "the camera pipeline has no sink");
  }
  auto stream = std::make_unique<GStreamerStream>(pipeline, sink, width, height);
  // Only an immediate refusal is seen here; a camera that fails later reports on the bus, where
  // nextFrame picks it up. On this return the stream's destructor takes the pipeline down.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return cameraError(kCaptureErrorDeviceIsNotAvailable, "the camera could not be started");
  return std::unique_ptr<CameraStream>(std::move(stream));
}

// A camera the device monitor found.
class DeviceSource final : public CameraSource {
 public:
  // Holds its own reference, since the list the device came from is freed before the camera is
  // opened.
  explicit DeviceSource(GstDevice* device) : m_device(GST_DEVICE(gst_object_ref(device))) {}
  ~DeviceSource() override { gst_object_unref(m_device); }

  // Makes a new source element and pipeline for each call, so the same device can be opened again
  // after an earlier stream has gone.
  Result<std::unique_ptr<CameraStream>> open(int width, int height) override {
    GstElement* source = gst_device_create_element(m_device, nullptr);
    if (!source) return cameraError(kCaptureErrorDeviceIsNotAvailable, "the camera's source could not be made");
    GError* error = nullptr;
    // TRUE exposes the unlinked input of decodebin as a pad of the bin, which is what the source
    // is linked to below.
    GstElement* tail = gst_parse_bin_from_description(tailFor(width, height).c_str(), TRUE, &error);
    if (!tail) {
      // The source is in no bin yet and has to be released by hand; once both parts are added,
      // releasing the pipeline releases them too.
      gst_object_unref(source);
      std::string message = error ? error->message : "unknown";
      if (error) g_error_free(error);
      return cameraError(kCaptureErrorUnknown, "the camera pipeline could not be built: " + message);
    }
    // The parser can return a bin and still set an error for something it recovered from.
    if (error) g_error_free(error);
    gst_object_set_name(GST_OBJECT(tail), "tail");
    GstElement* pipeline = gst_pipeline_new(nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, tail, nullptr);
    if (!gst_element_link(source, tail)) {
      gst_object_unref(pipeline);
      return cameraError(kCaptureErrorUnknown, "the camera's source could not be linked");
    }
    return startPipeline(pipeline, width, height);
  }

 private:
  GstDevice* m_device;
};

// A source description standing in for a device (machines without a camera).
class DescriptionSource final : public CameraSource {
 public:
  explicit DescriptionSource(std::string description) : m_description(std::move(description)) {}
  // Puts the description in front of the common tail and parses the whole as one pipeline, so a
  // mistake in the description shows up only when the camera is opened.
  Result<std::unique_ptr<CameraStream>> open(int width, int height) override {
    auto pipeline = gst::parseLaunch(m_description + " ! " + tailFor(width, height));
    if (!pipeline.ok()) return cameraError(kCaptureErrorDeviceIsNotAvailable, pipeline.error().description);
    return startPipeline(pipeline.value(), width, height);
  }

 private:
  std::string m_description;
};

// Flash and torch are left at the description's defaults. The zoom limit of 4 is what
// CaptureDevice::setVideoZoomFactor later checks against.
CaptureDevice::Description describe(std::string id, std::string name, CaptureDevicePosition position,
                                     std::shared_ptr<CameraSource> source) {
  CaptureDevice::Description d;
  d.uniqueID = std::move(id);
  d.localizedName = std::move(name);
  d.mediaType = MediaType::Video;
  d.position = position;
  d.maxZoom = 4;  // digital zoom on the frames
  d.source = std::move(source);
  return d;
}

// The first camera is the back one; a single camera is offered as the front one too, so that the
// screens that want either find it on a machine with one webcam.
std::vector<CaptureDevice::Description> asBackAndFront(std::vector<std::pair<std::string, std::shared_ptr<CameraSource>>> found,
                                                       const std::string& idPrefix) {
  // Three cameras found give only the first two, numbered 0 and 1. One camera gives two devices,
  // "system-camera-0" at the back and "system-camera-0-front", which share one source but keep
  // separate settings.
  std::vector<CaptureDevice::Description> out;
  for (std::size_t i = 0; i < found.size() && i < 2; ++i)
    out.push_back(describe(idPrefix + std::to_string(i), found[i].first,
                           i == 0 ? CaptureDevicePosition::Back : CaptureDevicePosition::Front, found[i].second));
  if (found.size() == 1)
    out.push_back(describe(idPrefix + "0-front", found[0].first, CaptureDevicePosition::Front, found[0].second));
  return out;
}

}  // namespace

// The order in which the cameras are found decides which is back and which is front. A configured
// test source replaces the search altogether, and a failed initialization or monitor start gives
// an empty list.
std::vector<CaptureDevice::Description> systemCameraDescriptions() {
  if (!gst::ensureInitialized().ok()) return {};
  std::vector<std::pair<std::string, std::shared_ptr<CameraSource>>> found;
  if (auto standIn = testing::SimulatedMedia::systemCameraSourceForTesting(); !standIn.empty()) {
    found.emplace_back("Test Camera", std::make_shared<DescriptionSource>(standIn));
    return asBackAndFront(std::move(found), "system-test-camera-");
  }
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  // Limits the monitor to video sources, so that audio devices and outputs are not offered as
  // cameras.
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  if (!gst_device_monitor_start(monitor)) {
    gst_object_unref(monitor);
    log::warning("media", "the video device monitor did not start: no cameras");
    return {};
  }
  GList* devices = gst_device_monitor_get_devices(monitor);
  for (GList* it = devices; it; it = it->next) {
    GstDevice* device = GST_DEVICE(it->data);
    gchar* name = gst_device_get_display_name(device);
    found.emplace_back(name ? name : "Camera", std::make_shared<DeviceSource>(device));
    // The name was already copied into the list's string; g_free accepts null, as for a device
    // without a name.
    g_free(name);
  }
  // Frees the list along with its references to the devices; each DeviceSource keeps its device
  // alive with its own.
  g_list_free_full(devices, gst_object_unref);
  gst_device_monitor_stop(monitor);
  gst_object_unref(monitor);
  return asBackAndFront(std::move(found), "system-camera-");
}

}  // namespace platform::media_detail
