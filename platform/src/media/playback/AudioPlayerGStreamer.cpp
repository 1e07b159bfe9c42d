// Prompt sounds through GStreamer's playbin, to the output the settings name. End of stream and
// errors are taken from the bus on the streaming threads and handed to the main thread.
#include <gst/gst.h>

#include <atomic>

#include "AudioPlayerBackend.h"
#include "../GStreamerSupport.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/media/Asset.h"

namespace platform {

struct AudioPlayer::Backend {
  GstElement* pipeline = nullptr;
  std::function<void(bool)> onEnd;
  // Bumped by every stop, pause, play and close, so that an end told for an earlier playback is dropped.
  std::shared_ptr<std::atomic<unsigned>> generation = std::make_shared<std::atomic<unsigned>>(0);
  bool closed = false;

  ~Backend() {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }
};

namespace media {

namespace {

constexpr Duration kPrerollTimeout = seconds(5);

GstElement* makeAudioSink() {
  const std::string output = Settings::shared().get(settings::kAudioOutput);
  GstElement* sink = nullptr;
  if (output == "null" || output.empty()) {
    sink = gst_element_factory_make("fakesink", nullptr);
    if (sink) g_object_set(sink, "sync", TRUE, nullptr);  // real time, as a sound card would take it
  } else if (output == "default") {
    sink = gst_element_factory_make("autoaudiosink", nullptr);
  } else {
    sink = gst_element_factory_make(output.c_str(), nullptr);
  }
  return sink;
}

// The streaming threads never hold the backend itself: its last owner must let go on the main
// thread, since stopping a pipeline from one of its own threads would deadlock.
struct BusContext {
  std::weak_ptr<AudioPlayer::Backend> backend;
  std::shared_ptr<std::atomic<unsigned>> generation;
};

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  const auto type = GST_MESSAGE_TYPE(message);
  if (type != GST_MESSAGE_EOS && type != GST_MESSAGE_ERROR) return GST_BUS_DROP;
  auto* context = static_cast<BusContext*>(data);
  auto weak = context->backend;
  const unsigned generation = context->generation->load();
  const bool ok = type == GST_MESSAGE_EOS;
  RunLoop::main().async([weak, generation, ok] {
    auto b = weak.lock();
    if (!b || b->closed || b->generation->load() != generation) return;
    gst_element_set_state(b->pipeline, GST_STATE_PAUSED);
    gst_element_seek_simple(b->pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0);
    if (b->onEnd) b->onEnd(ok);
  });
  return GST_BUS_DROP;
}

}  // namespace

Result<OpenedSound> openSound(const std::filesystem::path& file, double volume, std::function<void(bool)> onEnd) {
  const std::string name = file.filename().string();
  auto undecodable = [&](const std::string& why) {
    return Error::make("NSOSStatusErrorDomain", 1954115647, "The file “" + name + "” cannot be played: " + why);
  };
  if (auto started = gst::ensureInitialized(); !started.ok()) return started.error();
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* audioSink = makeAudioSink();
  GstElement* videoSink = gst_element_factory_make("fakesink", nullptr);
  if (!playbin || !audioSink || !videoSink) {
    for (GstElement* e : {playbin, audioSink, videoSink})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return undecodable("the sound output “" + Settings::shared().get(settings::kAudioOutput) + "” is not available");
  }
  g_object_set(playbin, "uri", fileURLStringForPath(file).c_str(), "audio-sink", audioSink, "video-sink", videoSink,
               "volume", volume, nullptr);
  auto backend = std::make_shared<AudioPlayer::Backend>();
  backend->pipeline = playbin;
  backend->onEnd = std::move(onEnd);

  // Preroll now, so that an undecodable file is refused at load time rather than when it starts to play.
  if (auto paused = gst::setStateAndWait(playbin, GST_STATE_PAUSED, kPrerollTimeout); !paused.ok())
    return undecodable(paused.error().description);
  gint n_audio = 0;
  g_object_get(playbin, "n-audio", &n_audio, nullptr);
  if (n_audio < 1) return undecodable("it holds no sound");
  gint64 duration = 0;
  OpenedSound opened;
  if (gst_element_query_duration(playbin, GST_FORMAT_TIME, &duration) && duration > 0)
    opened.duration = static_cast<double>(duration) / GST_SECOND;

  GstBus* bus = gst_element_get_bus(playbin);
  gst_bus_set_sync_handler(bus, onBusMessage, new BusContext{backend, backend->generation},
                           [](gpointer data) { delete static_cast<BusContext*>(data); });
  gst_object_unref(bus);
  opened.backend = std::move(backend);
  return opened;
}

void closeSound(AudioPlayer::Backend& backend) {
  backend.closed = true;
  ++*backend.generation;
  gst_element_set_state(backend.pipeline, GST_STATE_NULL);
}

bool playSound(AudioPlayer::Backend& backend) {
  ++*backend.generation;
  return gst_element_set_state(backend.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void pauseSound(AudioPlayer::Backend& backend) {
  ++*backend.generation;
  gst_element_set_state(backend.pipeline, GST_STATE_PAUSED);
}

void stopSound(AudioPlayer::Backend& backend) {
  ++*backend.generation;
  gst_element_set_state(backend.pipeline, GST_STATE_PAUSED);
  gst_element_get_state(backend.pipeline, nullptr, nullptr, 2 * GST_SECOND);
  gst_element_seek_simple(backend.pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0);
}

void setSoundVolume(AudioPlayer::Backend& backend, double volume) {
  g_object_set(backend.pipeline, "volume", volume, nullptr);
}

double soundPosition(const AudioPlayer::Backend& backend) {
  gint64 position = 0;
  if (!gst_element_query_position(backend.pipeline, GST_FORMAT_TIME, &position) || position < 0) return 0;
  return static_cast<double>(position) / GST_SECOND;
}

}  // namespace media
}  // namespace platform
