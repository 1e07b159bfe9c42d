// The machine's microphone through GStreamer: PulseAudio or ALSA, chosen by the "SystemMicrophone"
// setting, converted to 16-bit mono at 44.1 kHz. The setting picks one of a fixed set of sources; it
// never reaches the pipeline description as text.
//
// "auto" takes PulseAudio when its server lists a capture device, else ALSA when it does. Whether a
// device is there is asked of that one system's device provider, started and stopped for the
// question: a device monitor over every provider, or a PulseAudio source that cannot reach its server,
// leaves the PulseAudio client's pipes and threads behind on each try.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "AudioInputBackend.h"
#include "platform/foundation/Settings.h"
#include "platform/media/AudioInput.h"

#ifdef BRIVAN_HAS_GSTREAMER
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "../GStreamerSupport.h"
#endif

namespace platform::media {

namespace {

constexpr int kRate = 44100;

struct SourceChoice {
  const char* factory;      // element that must exist
  const char* description;  // the source part of the pipeline; its first element is named "source"
  const char* provider;     // device provider that must list a capture device (none: no device needed)
};

[[maybe_unused]] constexpr SourceChoice kPulse{"pulsesrc", "pulsesrc name=source", "pulsedeviceprovider"};
[[maybe_unused]] constexpr SourceChoice kAlsa{"alsasrc", "alsasrc name=source", "alsadeviceprovider"};
// Stands in for a device on machines without one: a live tone in a format sound servers commonly
// deliver (stereo float at 48 kHz), so that conversion and resampling run as they would for a device.
[[maybe_unused]] constexpr SourceChoice kTestTone{"audiotestsrc",
                                 "audiotestsrc name=source is-live=true wave=sine freq=440 volume=0.5 ! "
                                 "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2",
                                 nullptr};

#ifdef BRIVAN_HAS_GSTREAMER

// Whether the provider (started for the question and stopped again) lists a capture device.
bool providerListsSource(const char* providerName) {
  GstDeviceProvider* provider = gst_device_provider_factory_get_by_name(providerName);
  if (!provider) return false;
  bool found = false;
  if (gst_device_provider_start(provider)) {
    GList* devices = gst_device_provider_get_devices(provider);
    for (GList* it = devices; it && !found; it = it->next) found = gst_device_has_classes(GST_DEVICE(it->data), "Audio/Source");
    g_list_free_full(devices, gst_object_unref);
    gst_device_provider_stop(provider);
  }
  gst_object_unref(provider);
  return found;
}

bool usable(const SourceChoice& choice) {
  if (!gst::hasElement(choice.factory)) return false;
  return !choice.provider || providerListsSource(choice.provider);
}

// The source the setting names, when it can be used now.
std::optional<SourceChoice> usableSourceFor(const std::string& setting) {
  if (setting == "auto") {
    if (usable(kPulse)) return kPulse;
    if (usable(kAlsa)) return kAlsa;
    return std::nullopt;
  }
  const SourceChoice* choice = setting == "pulse"       ? &kPulse
                               : setting == "alsa"      ? &kAlsa
                               : setting == "test-tone" ? &kTestTone
                                                        : nullptr;
  if (!choice || !usable(*choice)) return std::nullopt;
  return *choice;
}

// What one start of the pipeline shares with its streaming threads and its bus handler. It outlives
// its pipeline: it is freed only after the pipeline has been taken down.
struct Run {
  AudioInputBackend::Deliver deliver;
  AudioInputBackend::Ended ended;
  std::atomic<bool> delivering{true};
  std::atomic<std::thread::id> inCallback{};
  std::mutex mutex;  // guards the three below
  bool live = false;  // start() has returned success: an end goes to `ended`
  bool over = false;  // the stream failed or ended
  std::string why;

  void streamOver(std::string reason) {
    delivering = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (over) return;
      over = true;
      why = reason;
      if (!live) return;  // start() reports it
    }
    ended(Error::make(gst::kMediaErrorDomain, kAudioInputStopped, std::move(reason)));
  }

  static GstBusSyncReply onMessage(GstBus*, GstMessage* message, gpointer self) {
    gst::StreamingCallback callback(self);
    auto* run = static_cast<Run*>(self);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      run->streamOver(std::string("the microphone failed: ") + (error ? error->message : "unknown error"));
      if (error) g_error_free(error);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      run->streamOver("the microphone's stream ended");
    }
    return GST_BUS_PASS;
  }

  static GstFlowReturn onSample(GstAppSink* appsink, gpointer self) {
    gst::StreamingCallback callback(self);
    auto* run = static_cast<Run*>(self);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_EOS;
    if (run->delivering) {
      if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
          run->inCallback = std::this_thread::get_id();
          run->deliver(reinterpret_cast<const std::int16_t*>(map.data), map.size / sizeof(std::int16_t));
          run->inCallback = std::thread::id();
          gst_buffer_unmap(buffer, &map);
        }
      }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
};

class SystemAudioInput;
std::mutex g_instanceMutex;
SystemAudioInput* g_instance = nullptr;  // the one the shared input made (for the test hook)

class SystemAudioInput final : public AudioInputBackend {
 public:
  SystemAudioInput() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    g_instance = this;
  }
  ~SystemAudioInput() override {
    {
      std::lock_guard<std::mutex> lock(g_instanceMutex);
      if (g_instance == this) g_instance = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    collect();
    teardown(m_pipeline, std::move(m_run));
    m_pipeline = nullptr;
  }

  bool isAvailable() const override {
    return usableSourceFor(Settings::shared().get(settings::kSystemMicrophone)).has_value();
  }
  int sampleRate() const override { return kRate; }
  int channelCount() const override { return 1; }

  Status start(Deliver deliver, Ended ended) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    collect();
    auto choice = usableSourceFor(Settings::shared().get(settings::kSystemMicrophone));
    if (!choice)
      return Error::make(gst::kMediaErrorDomain, kAudioInputUnavailable, "The microphone setting names no usable source.");
    auto built = gst::parseLaunch(std::string(choice->description) +
                                  " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,layout=interleaved,"
                                  "channels=1,rate=44100 ! appsink name=sink sync=false");
    if (!built.ok()) return built.error();
    GstElement* pipeline = built.value();
    auto run = std::make_unique<Run>();
    run->deliver = std::move(deliver);
    run->ended = std::move(ended);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Run::onSample;
    // The run outlives its pipeline (see teardown), so the raw pointers handed out here stay valid.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, run.get(), nullptr);
    gst_object_unref(sink);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, &Run::onMessage, run.get(), nullptr);
    gst_object_unref(bus);

    gst::handToStreamingThreads(run.get());
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstState state = GST_STATE_NULL;
    GstStateChangeReturn change = gst_element_get_state(pipeline, &state, nullptr, 3 * GST_SECOND);
    std::optional<std::string> failed;
    if (change == GST_STATE_CHANGE_FAILURE || change == GST_STATE_CHANGE_ASYNC) failed = "the microphone did not start";
    {
      std::lock_guard<std::mutex> runLock(run->mutex);
      if (run->over) failed = failed ? *failed + ": " + run->why : run->why;
      else if (!failed) run->live = true;
    }
    if (failed) {
      teardown(pipeline, std::move(run));
      return Error::make(gst::kMediaErrorDomain, kAudioInputDidNotStart, *failed);
    }
    m_pipeline = pipeline;
    m_run = std::move(run);
    return Ok{};
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    GstElement* pipeline = m_pipeline;
    m_pipeline = nullptr;
    auto run = std::move(m_run);
    if (!pipeline) return;
    run->delivering = false;
    // A pipeline cannot be stopped from its own streaming thread: a helper does it, collected later.
    if (run->inCallback.load() == std::this_thread::get_id()) {
      collect();
      m_stopper = std::thread([pipeline, run = std::move(run)]() mutable { teardown(pipeline, std::move(run)); });
      return;
    }
    teardown(pipeline, std::move(run));
  }

  // The test hook: an error from the source, as an unplugged device posts it, or the end of its stream.
  bool injectFault(int fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pipeline) return false;
    GstElement* source = gst_bin_get_by_name(GST_BIN(m_pipeline), "source");
    if (!source) return false;
    if (fault == 0) {
      GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "Could not read from the device (unplugged)");
      gst_element_post_message(source, gst_message_new_error(GST_OBJECT(source), error, "injected by a test"));
      g_error_free(error);
    } else {
      gst_element_send_event(source, gst_event_new_eos());
    }
    gst_object_unref(source);
    return true;
  }

 private:
  static void teardown(GstElement* pipeline, std::unique_ptr<Run> run) {
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    gst::takeBackFromStreamingThreads(run.get());
    run.reset();
  }
  void collect() {
    if (m_stopper.joinable()) m_stopper.join();
  }

  std::mutex m_mutex;
  GstElement* m_pipeline = nullptr;
  std::unique_ptr<Run> m_run;
  std::thread m_stopper;
};

#else

class SystemAudioInput final : public AudioInputBackend {
 public:
  bool isAvailable() const override { return false; }
  int sampleRate() const override { return kRate; }
  int channelCount() const override { return 1; }
  Status start(Deliver, Ended) override {
    return Error::make("PlatformMediaErrorDomain", kAudioInputUnavailable, "This build has no media backend for the microphone.");
  }
  void stop() override {}
};

#endif

}  // namespace

std::unique_ptr<AudioInputBackend> makeSystemAudioInput() { return std::make_unique<SystemAudioInput>(); }

bool injectSystemAudioInputFault([[maybe_unused]] int fault) {
#ifdef BRIVAN_HAS_GSTREAMER
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  return g_instance && g_instance->injectFault(fault);
#else
  return false;
#endif
}

}  // namespace platform::media
