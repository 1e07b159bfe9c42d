// The machine's microphone through GStreamer: PulseAudio or ALSA, chosen by the "SystemMicrophone"
// setting, converted to 16-bit mono at 44.1 kHz. The setting picks one of a fixed set of sources; it
// never reaches the pipeline description as text.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "AudioInputBackend.h"
#include "platform/foundation/Settings.h"

#ifdef BRIVAN_HAS_GSTREAMER
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "GStreamerSupport.h"
#endif

namespace platform::media {

namespace {

// Has to match the rate written out in start()'s caps text, since sampleRate() reports this one
// and the samples follow that text.
constexpr int kRate = 44100;

struct SourceChoice {
  const char* factory;      // element that must exist
  const char* description;  // the source part of the pipeline
  bool needsDevice;         // whether a device must be listed by the device monitor
};

// Matches exactly; any other text gives no source, so isAvailable() says no and start() fails with
// code 21.
[[maybe_unused]] std::optional<SourceChoice> sourceFor(const std::string& setting) {
  if (setting == "auto") return SourceChoice{"autoaudiosrc", "autoaudiosrc", true};
  if (setting == "pulse") return SourceChoice{"pulsesrc", "pulsesrc", true};
  if (setting == "alsa") return SourceChoice{"alsasrc", "alsasrc", true};
  if (setting == "test-tone") return SourceChoice{"audiotestsrc", "audiotestsrc is-live=true wave=sine freq=440 volume=0.5", false};
  return std::nullopt;
}

#ifdef BRIVAN_HAS_GSTREAMER

// A monitor that fails to start counts as no device. GStreamer has to be running already, which
// isAvailable() ensures by asking gst::hasElement first.
bool hasAudioSourceDevice() {
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  bool found = false;
  if (gst_device_monitor_start(monitor)) {
    GList* devices = gst_device_monitor_get_devices(monitor);
    found = devices != nullptr;
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
  }
  gst_object_unref(monitor);
  return found;
}

// start() builds and owns a pipeline whose app sink calls onSample() on a streaming thread.
// m_mutex orders start, stop and destruction. onSample() does not take it, because teardown waits
// for the streaming thread while the mutex is held; the flags it shares with stop() are atomic
// instead, and m_deliver is replaced before the new pipeline runs.
class SystemAudioInput final : public AudioInputBackend {
 public:
  ~SystemAudioInput() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Joined before the members go, because destroying a std::thread that is still joinable ends
    // the process.
    collect();
    teardown(m_pipeline);
    m_pipeline = nullptr;
  }

  bool isAvailable() const override {
    auto choice = sourceFor(Settings::shared().get(settings::kSystemMicrophone));
    if (!choice || !gst::hasElement(choice->factory)) return false;
    return !choice->needsDevice || hasAudioSourceDevice();
  }
  int sampleRate() const override { return kRate; }
  int channelCount() const override { return 1; }

  Status start(Deliver deliver) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    collect();
    auto choice = sourceFor(Settings::shared().get(settings::kSystemMicrophone));
    if (!choice) return Error::make(gst::kMediaErrorDomain, 21, "The microphone setting names no known source.");
    auto built = gst::parseLaunch(std::string(choice->description) +
                                  " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,layout=interleaved,"
                                  "channels=1,rate=44100 ! appsink name=sink sync=false");
    if (!built.ok()) return built.error();
    GstElement* pipeline = built.value();
    // Set before the pipeline plays, as the first chunk can arrive before the state wait below
    // returns.
    m_deliver = std::move(deliver);
    m_delivering = true;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer self) -> GstFlowReturn {
      return static_cast<SystemAudioInput*>(self)->onSample(appsink);
    };
    // The backend outlives its pipeline (teardown happens in stop or the destructor), so `this` is safe.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstState state = GST_STATE_NULL;
    GstStateChangeReturn change = gst_element_get_state(pipeline, &state, nullptr, 3 * GST_SECOND);
    // Still ASYNC after three seconds counts as a failed start, as does a refused change; the bus
    // is then checked for a reason to add to the text.
    if (change == GST_STATE_CHANGE_FAILURE || change == GST_STATE_CHANGE_ASYNC) {
      std::string why = "the microphone did not start";
      GstBus* bus = gst_element_get_bus(pipeline);
      if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* error = nullptr;
        gst_message_parse_error(m, &error, nullptr);
        if (error) why += std::string(": ") + error->message, g_error_free(error);
        gst_message_unref(m);
      }
      gst_object_unref(bus);
      m_delivering = false;
      teardown(pipeline);
      return Error::make(gst::kMediaErrorDomain, 22, why);
    }
    m_pipeline = pipeline;
    return Ok{};
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared first, so chunks that arrive while the pipeline winds down are pulled and dropped.
    m_delivering = false;
    GstElement* pipeline = m_pipeline;
    m_pipeline = nullptr;
    if (!pipeline) return;
    // A pipeline cannot be stopped from its own streaming thread: a helper does it, collected later.
    if (m_inCallback == std::this_thread::get_id()) {
      // An earlier helper is joined first: assigning to a std::thread that is still joinable ends
      // the process. The new one captures the pipeline alone and uses no member, so it needs no
      // lock.
      collect();
      m_stopper = std::thread([pipeline] { teardown(pipeline); });
      return;
    }
    teardown(pipeline);
  }

 private:
  static void teardown(GstElement* pipeline) {
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  void collect() {
    if (m_stopper.joinable()) m_stopper.join();
  }

  GstFlowReturn onSample(GstAppSink* appsink) {
    // Pulled even when delivery is off, so that samples do not pile up in the sink.
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_EOS;
    if (m_delivering) {
      if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
          m_inCallback = std::this_thread::get_id();
          // With one channel a frame is one sample: 882 bytes are 441 frames, 10 ms at 44.1 kHz.
          // More channels would need a further division.
          m_deliver(reinterpret_cast<const std::int16_t*>(map.data), map.size / sizeof(std::int16_t));
          m_inCallback = std::thread::id();
          gst_buffer_unmap(buffer, &map);
        }
      }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  std::mutex m_mutex;
  GstElement* m_pipeline = nullptr;
  Deliver m_deliver;
  std::atomic<bool> m_delivering{false};
  // The thread inside m_deliver, or between chunks the default id, which no running thread has;
  // stop() compares with it to learn whether it was called from the callback.
  std::atomic<std::thread::id> m_inCallback{};
  std::thread m_stopper;
};

#else

// Keeps makeSystemAudioInput() usable in builds without GStreamer: rate and channel count are the
// same, but start() fails with code 21.
class SystemAudioInput final : public AudioInputBackend {
 public:
  bool isAvailable() const override { return false; }
  int sampleRate() const override { return kRate; }
  int channelCount() const override { return 1; }
  Status start(Deliver) override {
    return Error::make("PlatformMediaErrorDomain", 21, "This build has no media backend for the microphone.");
  }
  void stop() override {}
};

#endif

}  // namespace

std::unique_ptr<AudioInputBackend> makeSystemAudioInput() { return std::make_unique<SystemAudioInput>(); }

}  // namespace platform::media
