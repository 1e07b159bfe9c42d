/*
 * Builds GStreamer pipelines from text, changes their state and waits on their buses, turning
 * failures into media error codes, and limits what video decoders may take in. The limit works by
 * following elements as a bin gains them: a picture decoder gets probes on its pads, the probes
 * judge the caps, and a refusal goes into a verdict shared with the caller and onto the bus as an
 * error. The guard has to be connected before the bin plugs its decoders, since elements already
 * inside are not examined.
 */
#include "GStreamerSupport.h"

#include "assets/AssetProbe.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace platform::gst {

// gst_init_check reports a failure where gst_init would end the process. A failed start is kept in
// `result`, so later calls get the same error and no second attempt is made.
Status ensureInitialized() {
  static std::once_flag once;
  static Status result = Ok{};
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      result = Error::make(kMediaErrorDomain, 1, std::string("GStreamer did not start: ") +
                                                     (error ? error->message : "unknown reason"));
      if (error) g_error_free(error);
    }
  });
  return result;
}

bool hasElement(const std::string& factoryName) {
  if (!ensureInitialized().ok()) return false;
  GstElementFactory* factory = gst_element_factory_find(factoryName.c_str());
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

// On success the caller owns the pipeline and has to set it to the NULL state before dropping the
// last reference.
Result<GstElement*> parseLaunch(const std::string& description) {
  if (auto started = ensureInitialized(); !started.ok()) return started.error();
  GError* error = nullptr;
  // Without the fatal flag, a faulty description can give a partial pipeline. Any error is a
  // failure here, so a pipeline that came with one is released.
  GstElement* pipeline = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return Error::make(kMediaErrorDomain, 2, "media pipeline could not be built: " + message);
  }
  return pipeline;
}

Status waitForEndOfStream(GstElement* pipeline, Duration timeout) {
  return waitForEndOfStream(pipeline, timeout, {});
}

Status waitForEndOfStream(GstElement* pipeline, Duration timeout, const std::function<bool()>& stop) {
  GstBus* bus = gst_element_get_bus(pipeline);
  // g_get_monotonic_time counts microseconds, so 2.5 seconds adds 2,500,000; the fixed deadline
  // bounds the total wait however many slices the loop takes.
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout.count() * 1e6);
  GstMessage* message = nullptr;
  bool stopped = false;
  while (!message) {
    const gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0) break;
    if (stop && stop()) {
      stopped = true;
      break;
    }
    // With a stop function the wait is cut into slices: 120,000 µs left gives 50,000, 50,000 and
    // about 20,000, with `stop` asked before each. Without one, a single wait covers all that is
    // left.
    const gint64 slice = stop ? std::min<gint64>(left, 50'000) : left;
    message = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(slice) * GST_USECOND,
                                         static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  }
  gst_object_unref(bus);
  if (stopped) return Error::make(kMediaErrorDomain, 5, "media pipeline stopped");
  if (!message) return Error::make(kMediaErrorDomain, 3, "media pipeline did not finish in time");
  Status status = Ok{};
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    status = Error::make(kMediaErrorDomain, 4, std::string("media pipeline failed: ") + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
  }
  gst_message_unref(message);
  return status;
}

}  // namespace platform::gst

namespace platform::gst {

std::string takeBusError(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (!message) return {};
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  gst_message_unref(message);
  return text;
}

Status setStateAndWait(GstElement* pipeline, GstState state, Duration timeout) {
  GstStateChangeReturn change = gst_element_set_state(pipeline, state);
  // Only an asynchronous change needs the wait. Still ASYNC afterwards means the timeout ran out
  // (code 3), while NO_PREROLL, the answer of live sources, counts as success.
  if (change == GST_STATE_CHANGE_ASYNC)
    change = gst_element_get_state(pipeline, nullptr, nullptr,
                                   static_cast<GstClockTime>(toNanoseconds(timeout).count()));
  if (change == GST_STATE_CHANGE_FAILURE) {
    std::string why = takeBusError(pipeline);
    return Error::make(kMediaErrorDomain, 4, "media pipeline failed: " + (why.empty() ? std::string("state change refused") : why));
  }
  if (change == GST_STATE_CHANGE_ASYNC) return Error::make(kMediaErrorDomain, 3, "media pipeline did not start in time");
  return Ok{};
}

}  // namespace platform::gst

namespace platform::gst {

namespace {

constexpr int kMaxDecoderThreads = 2;

struct DecoderGuard {
  int threads = kMaxDecoderThreads;
  std::shared_ptr<VideoGuardVerdict> verdict = std::make_shared<VideoGuardVerdict>();
};

// Shared by the probes of one decoder's two pads (each holds a reference): once refused, nothing
// more is decoded.
struct PadGuard {
  GstElement* decoder = nullptr;  // not owned: the probes go with the decoder's pads
  std::shared_ptr<VideoGuardVerdict> verdict;
  std::atomic<bool> refused{false};
  // Starts at one for onElementAdded itself, so the guard cannot be freed while probes are still
  // being added: with both pads the count goes to 3, then 2 once that function lets go, and the
  // last probe removed deletes it.
  std::atomic<int> references{1};
  static void release(gpointer data) {
    auto* guard = static_cast<PadGuard*>(data);
    if (--guard->references != 0) return;
    takeBackFromStreamingThreads(guard);
    delete guard;
  }
};

// The refusal for caps with a size, or empty (caps without a size are judged at the decoder's output).
std::string refusalForCaps(GstCaps* caps) {
  if (!caps || gst_caps_get_size(caps) == 0) return {};
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  int width = 0, height = 0, num = 0, den = 1;
  if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)) return {};
  double fps = 0;
  // 30000/1001 gives about 29.97; a rate of 0/1, meaning variable, leaves fps at 0 and only the
  // size is judged.
  if (gst_structure_get_fraction(s, "framerate", &num, &den) && den > 0 && num > 0) fps = static_cast<double>(num) / den;
  // Checked here because videoSizeRefusal tests upper limits only.
  if (width <= 0 || height <= 0) return std::string(media::kVideoTooLarge) + ": no size";
  return media::videoSizeRefusal(width, height, fps);
}

GstPadProbeReturn guardProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* guard = static_cast<PadGuard*>(data);
  StreamingCallback hold(guard);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    if (guard->refused) return GST_PAD_PROBE_DROP;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const std::string why = refusalForCaps(caps);
    if (why.empty()) return GST_PAD_PROBE_OK;
    // The verdict is filled before the message goes out, so a bus reader woken by the error finds
    // the reason already there. The exchange lets one message through even when the sink and
    // source probes both refuse.
    guard->verdict->refuse(why);
    if (!guard->refused.exchange(true)) {
      GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, why.c_str());
      gst_element_post_message(guard->decoder, gst_message_new_error(GST_OBJECT(guard->decoder), error, why.c_str()));
      g_error_free(error);
    }
    return GST_PAD_PROBE_DROP;
  }
  if (!guard->refused) return GST_PAD_PROBE_OK;
  // Data after a refusal: the stream stops here with an error, undecoded.
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_ERROR;
  // HANDLED leaves the data to the probe, so it is released here; the flow return set above is
  // what the upstream element gets.
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
  else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
    gst_buffer_list_unref(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  return GST_PAD_PROBE_HANDLED;
}

bool decodesPictures(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  const char* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  // Image decoders too: a motion-JPEG or PNG video track is decoded by them.
  return klass && std::strstr(klass, "Decoder") && (std::strstr(klass, "Video") || std::strstr(klass, "Image"));
}

void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  if (!decodesPictures(element)) return;
  const auto* settings = static_cast<const DecoderGuard*>(data);
  StreamingCallback hold(settings);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
    g_object_set(element, "max-threads", settings->threads, nullptr);
  auto* guard = new PadGuard;
  guard->decoder = element;
  guard->verdict = settings->verdict;
  handToStreamingThreads(guard);
  // The input's caps come from a parser, which reads the size from the stream itself; the output's
  // catch a decoder that was given caps without a size.
  const auto types = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER |
                                                  GST_PAD_PROBE_TYPE_BUFFER_LIST);
  for (const char* name : {"sink", "src"}) {
    GstPad* pad = gst_element_get_static_pad(element, name);
    if (!pad) continue;
    ++guard->references;
    gst_pad_add_probe(pad, types, guardProbe, guard, &PadGuard::release);
    gst_object_unref(pad);
  }
  PadGuard::release(guard);
}

}  // namespace

std::string VideoGuardVerdict::refusal() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_refusal;
}

// An empty m_refusal stands for "nothing refused", so `why` must not be empty. The listener is
// called after the lock is released and can therefore call refusal() itself without a deadlock.
bool VideoGuardVerdict::refuse(const std::string& why) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_refusal.empty()) return false;
    m_refusal = why;
    listener = std::move(m_listener);
  }
  if (listener) listener(why);
  return true;
}

// A listener set after the first refusal is not told of it, so it belongs before the pipeline
// starts.
void VideoGuardVerdict::setListener(std::function<void(const std::string&)> listener) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listener = std::move(listener);
}

std::shared_ptr<VideoGuardVerdict> guardVideoDecoders(GstElement* bin, int threads) {
  auto* settings = new DecoderGuard;
  auto verdict = settings->verdict;
  // A caller can lower the limit but not raise it: 1 gives 1, 8 gives 2, and 0 or less keeps 2.
  if (threads > 0) settings->threads = std::min(threads, kMaxDecoderThreads);
  if (!GST_IS_BIN(bin)) {
    delete settings;
    return verdict;
  }
  handToStreamingThreads(settings);
  // The signal connection owns `settings` from here and frees it when the handler goes, normally
  // with the bin; the verdict is shared, so the caller's copy outlives both.
  g_signal_connect_data(
      bin, "deep-element-added", G_CALLBACK(onElementAdded), settings,
      [](gpointer d, GClosure*) {
        takeBackFromStreamingThreads(d);
        delete static_cast<DecoderGuard*>(d);
      },
      GConnectFlags(0));
  return verdict;
}

}  // namespace platform::gst
