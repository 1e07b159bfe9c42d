/*
 * Turns a sound file into 16-bit mono samples by running it through a GStreamer pipeline and
 * gathering what arrives at the appsink. The file is checked first, then one loop pulls samples
 * while watching for the end of the stream, an error on the bus and the deadline. The pipeline is
 * taken down after the loop however it ended, and only then is the outcome chosen. Without
 * GStreamer the same file checks run, but decoding ends in an error.
 */
#include "AudioFileDecoder.h"

#include <optional>
#include <system_error>

#ifdef BRIVAN_HAS_GSTREAMER
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>

#include "../GStreamerSupport.h"
#endif

namespace platform::media {

namespace {
Error fileError(long code, const std::filesystem::path& file, const std::string& why) {
  return Error::make(kCocoaErrorDomain, code, "The sound file “" + file.filename().string() + "” " + why);
}
}  // namespace

Result<std::vector<std::int16_t>> decodeAudioFile(const std::filesystem::path& file, int sampleRate,
                                                  Duration timeout) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return fileError(260, file, "does not exist.");
  // When the size cannot be read, file_size returns the largest value rather than 0, so only a
  // truly empty file is refused here.
  if (std::filesystem::file_size(file, ec) == 0) return fileError(259, file, "is empty.");
#ifdef BRIVAN_HAS_GSTREAMER
  // The location is set as a property, never spliced into the description, so no file name can
  // change the pipeline.
  auto built = gst::parseLaunch(
      "filesrc name=src ! decodebin ! audioconvert ! audioresample ! "
      "audio/x-raw,format=S16LE,layout=interleaved,channels=1,rate=" + std::to_string(sampleRate) +
      " ! appsink name=sink sync=false");
  if (!built.ok()) return built.error();
  GstElement* pipeline = built.value();
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  // This reference is kept until after the loop, which pulls from the sink; the source's is
  // dropped once its location is set.
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  g_object_set(src, "location", file.c_str(), nullptr);
  gst_object_unref(src);

  std::vector<std::int16_t> samples;
  std::optional<Error> failure;
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  const auto deadline = std::chrono::steady_clock::now() + toNanoseconds(timeout);
  for (;;) {
    // Waiting at most 20 ms a round keeps the error and deadline checks below running even when no
    // sound arrives.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_MSECOND);
    if (sample) {
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        auto* values = reinterpret_cast<const std::int16_t*>(map.data);
        // The caps fix one channel of two-byte samples, so a 4096-byte buffer adds 2048 values.
        samples.insert(samples.end(), values, values + map.size / sizeof(std::int16_t));
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    } else if (gst_app_sink_is_eos(GST_APP_SINK(sink))) {
      break;
    }
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* error = nullptr;
      gst_message_parse_error(m, &error, nullptr);
      failure = fileError(4, file, std::string("could not be decoded: ") + (error ? error->message : "unknown"));
      if (error) g_error_free(error);
      gst_message_unref(m);
      break;
    }
    // Checked after successful pulls too, so the timeout bounds the whole decoding and not just a
    // silent wait.
    if (std::chrono::steady_clock::now() > deadline) {
      failure = fileError(3, file, "took too long to decode.");
      break;
    }
  }
  gst_object_unref(bus);
  // An element must be in the NULL state before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  // A failure discards the samples gathered before it; a partly decoded file is not returned.
  if (failure) return *failure;
  if (samples.empty()) return fileError(4, file, "holds no sound.");
  return samples;
#else
  (void)sampleRate;
  (void)timeout;
  return fileError(4, file, "cannot be decoded: this build has no media backend.");
#endif
}

}  // namespace platform::media
