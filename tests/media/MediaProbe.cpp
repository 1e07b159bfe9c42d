/*
 * Uses GStreamer to turn a media file back into figures a test can compare. discover asks the
 * discoverer for duration, size and codecs, while decodeSound and decodeFrames each describe a
 * pipeline and leave pull to run it to its end on the calling thread, collecting samples through a
 * lambda. windowLevels is plain arithmetic on what decodeSound returned. PipelineTally stands
 * apart: it keeps a reference to the leaks tracer and turns its checkpoints into a running count.
 * Failures show as an error text, an empty or shorter vector, or an absent value.
 */
#include "MediaProbe.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace media_probe {

namespace {
std::string uriOf(const std::filesystem::path& file) {
  // A file URI needs an absolute path. On failure the result is null, which becomes an empty
  // string here, and g_free accepts null.
  gchar* uri = gst_filename_to_uri(std::filesystem::absolute(file).c_str(), nullptr);
  std::string u = uri ? uri : "";
  g_free(uri);
  return u;
}

// Runs `description` (its appsink named "sink") and hands every sample to `take`; at most 20 s.
template <typename Take>
void pull(const std::string& description, const std::filesystem::path& file, Take take) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  // The parser can set an error and still return a partly built pipeline, so both are released.
  if (error) {
    g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  // The path is set as a property, not pasted into the description, so spaces or quotes in it need
  // no escaping.
  g_object_set(src, "location", file.c_str(), nullptr);
  gst_object_unref(src);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  // Each pull waits at most 50 ms, so the bus and the deadline are looked at even when no samples
  // come. On an error or at the deadline the caller keeps what was taken so far.
  while (g_get_monotonic_time() < deadline) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 50 * GST_MSECOND);
    if (sample) {
      // The sample is released right after this call, so `take` must copy whatever it wants to
      // keep.
      take(sample);
      gst_sample_unref(sample);
    } else if (gst_app_sink_is_eos(GST_APP_SINK(sink))) {
      break;
    }
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      gst_message_unref(m);
      break;
    }
  }
  gst_object_unref(bus);
  // An element must be back in the NULL state before its last reference goes; this also stops the
  // streaming threads that feed the sink.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}
}  // namespace

Discovered discover(const std::filesystem::path& file) {
  gst_init(nullptr, nullptr);
  Discovered d;
  GError* error = nullptr;
  GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, &error);
  if (!discoverer) {
    d.error = error ? error->message : "no discoverer";
    if (error) g_error_free(error);
    return d;
  }
  GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uriOf(file).c_str(), &error);
  // An error and an info object can come back together, so each is checked on its own. The
  // specific message wins, and the general one below is used only when there is none.
  if (error) {
    d.error = error->message;
    g_error_free(error);
  }
  if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
    // Durations are in nanoseconds: 2,400,000,000 divided by GST_SECOND gives 2.4.
    d.durationSeconds = double(gst_discoverer_info_get_duration(info)) / GST_SECOND;
    GList* videos = gst_discoverer_info_get_video_streams(info);
    if (videos) {
      // Only the first video stream is described. It belongs to the list, so it is read before the
      // list is freed.
      auto* v = GST_DISCOVERER_VIDEO_INFO(videos->data);
      d.width = int(gst_discoverer_video_info_get_width(v));
      d.height = int(gst_discoverer_video_info_get_height(v));
      if (GstCaps* caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(v))) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        // The name is owned by the caps; assigning it to a std::string copies it before the caps
        // are released.
        d.videoCodec = gst_structure_get_name(s);
        if (const gchar* profile = gst_structure_get_string(s, "profile")) d.videoProfile = profile;
        gst_caps_unref(caps);
      }
    }
    gst_discoverer_stream_info_list_free(videos);
    GList* audios = gst_discoverer_info_get_audio_streams(info);
    if (audios) {
      auto* a = GST_DISCOVERER_AUDIO_INFO(audios->data);
      d.audioRate = int(gst_discoverer_audio_info_get_sample_rate(a));
      d.audioChannels = int(gst_discoverer_audio_info_get_channels(a));
      if (GstCaps* caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(a))) {
        d.audioCodec = gst_structure_get_name(gst_caps_get_structure(caps, 0));
        gst_caps_unref(caps);
      }
    }
    gst_discoverer_stream_info_list_free(audios);
  } else if (d.error.empty()) {
    d.error = "not a readable media file";
  }
  if (info) gst_discoverer_info_unref(info);
  g_object_unref(discoverer);
  return d;
}

std::vector<std::int16_t> decodeSound(const std::filesystem::path& file, int rate) {
  std::vector<std::int16_t> out;
  // The caps filter forces mono 16-bit at `rate` whatever the file holds, and sync=false delivers
  // sound as fast as it decodes instead of at playing speed.
  pull("filesrc name=src ! decodebin ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=" +
           std::to_string(rate) + " ! appsink name=sink sync=false",
       file, [&](GstSample* sample) {
         GstBuffer* b = gst_sample_get_buffer(sample);
         GstMapInfo map;
         if (gst_buffer_map(b, &map, GST_MAP_READ)) {
           auto* v = reinterpret_cast<const std::int16_t*>(map.data);
           // The size is in bytes, two to a sample: 2048 bytes add 1024 samples.
           out.insert(out.end(), v, v + map.size / 2);
           gst_buffer_unmap(b, &map);
         }
       });
  return out;
}

std::vector<double> windowLevels(const std::vector<std::int16_t>& samples, int rate, double windowSeconds) {
  std::vector<double> levels;
  const std::size_t n = std::size_t(rate * windowSeconds);
  // A window of zero samples would never advance, so `n` guards the loop. A shorter tail is
  // dropped: 38,500 samples at 16,000 Hz in 0.1 s windows of 1600 give 24 levels.
  for (std::size_t i = 0; n && i + n <= samples.size(); i += n) {
    double sum = 0;
    for (std::size_t k = i; k < i + n; ++k) sum += double(samples[k]) * samples[k];
    const double rms = std::sqrt(sum / double(n));
    // The logarithm of zero is minus infinity, so silence is set to the −160 floor. An RMS of
    // 3276.8 is a tenth of full scale and gives −20.
    levels.push_back(rms > 0 ? std::max(-160.0, 20 * std::log10(rms / 32768.0)) : -160.0);
  }
  return levels;
}

std::vector<Frame> decodeFrames(const std::filesystem::path& file) {
  std::vector<Frame> frames;
  pull("filesrc name=src ! decodebin ! videoconvert ! video/x-raw,format=BGRA ! appsink name=sink sync=false", file,
       [&](GstSample* sample) {
         GstBuffer* b = gst_sample_get_buffer(sample);
         GstVideoInfo info;
         if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return;
         Frame f;
         f.width = GST_VIDEO_INFO_WIDTH(&info);
         f.height = GST_VIDEO_INFO_HEIGHT(&info);
         const GstSegment* segment = gst_sample_get_segment(sample);
         // The segment maps the buffer's timestamp to a position in the movie, since raw
         // timestamps need not start at zero.
         f.time = double(gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(b))) / GST_SECOND;
         GstMapInfo map;
         if (gst_buffer_map(b, &map, GST_MAP_READ)) {
           const std::size_t row = std::size_t(f.width) * 4, stride = std::size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
           f.bgra.resize(row * std::size_t(f.height));
           // Decoded rows may be padded to a stride, so they are copied one by one; a 288-pixel
           // row keeps 1152 bytes.
           for (int y = 0; y < f.height; ++y) std::memcpy(f.bgra.data() + row * std::size_t(y), map.data + stride * std::size_t(y), row);
           gst_buffer_unmap(b, &map);
         }
         frames.push_back(std::move(f));
       });
  return frames;
}

PipelineTally::PipelineTally() {
  gst_init(nullptr, nullptr);
  // The list holds its own references, so the tracer takes one more to outlive it. Without the
  // tracer m_tracer stays null, and the other methods check for that.
  GList* tracers = gst_tracing_get_active_tracers();
  for (GList* it = tracers; it; it = it->next)
    if (!m_tracer && std::string(G_OBJECT_TYPE_NAME(it->data)) == "GstLeaksTracer") m_tracer = gst_object_ref(it->data);
  g_list_free_full(tracers, gst_object_unref);
  if (m_tracer) g_signal_emit_by_name(m_tracer, "activity-start-tracking");
}

PipelineTally::~PipelineTally() {
  if (!m_tracer) return;
  g_signal_emit_by_name(m_tracer, "activity-stop-tracking");
  gst_object_unref(m_tracer);
}

std::optional<long> PipelineTally::live() {
  if (!m_tracer) return std::nullopt;
  // Each checkpoint lists what was made and freed since the one before. Only objects made since the
  // tally began count: one made before and freed late (a pipeline of the last case, taken down on a
  // streaming thread) is not ours to subtract.
  GstStructure* checkpoint = nullptr;
  g_signal_emit_by_name(m_tracer, "activity-get-checkpoint", &checkpoint);
  if (!checkpoint) return std::nullopt;
  auto addresses = [&](const char* list, auto&& each) {
    const GValue* values = gst_structure_get_value(checkpoint, list);
    for (guint i = 0; values && i < gst_value_list_get_size(values); ++i) {
      const GstStructure* object = gst_value_get_structure(gst_value_list_get_value(values, i));
      const char* address = object ? gst_structure_get_string(object, "address") : nullptr;
      if (address) each(std::string(address));
    }
  };
  // Created objects go in before removed ones come out, so a pipeline made and freed between two
  // checkpoints leaves no entry. With A and B made and A freed, the count is 1.
  addresses("objects-created-list", [&](const std::string& a) { m_made.insert(a); });
  addresses("objects-removed-list", [&](const std::string& a) { m_made.erase(a); });
  gst_structure_free(checkpoint);
  return static_cast<long>(m_made.size());
}

}  // namespace media_probe
