/*
 * Starts GStreamer, builds pipelines from text and waits on them, turning GStreamer's failures
 * into Status or Result values. hasElement and parseLaunch start the library themselves through
 * ensureInitialized; the other functions take a pipeline that already exists. They read errors
 * from the pipeline's bus, and a message taken off the bus is gone for later readers.
 */
#include "GStreamerSupport.h"

#include <gst/gst.h>

#include <algorithm>
#include <mutex>

namespace platform::gst {

Status ensureInitialized() {
  static std::once_flag once;
  static Status result = Ok{};
  // Threads that arrive during the first call wait here until it ends. A failure is kept too, so a
  // later call does not try again.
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

Result<GstElement*> parseLaunch(const std::string& description) {
  if (auto started = ensureInitialized(); !started.ok()) return started.error();
  GError* error = nullptr;
  // The flag makes recoverable parse errors fail as well, instead of giving back a partly built
  // pipeline.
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
  // The deadline is in microseconds of the monotonic clock, so a change of the system time does
  // not move it. A timeout of 2 seconds adds 2,000,000.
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
    // Short waits let stop be asked again. With 120 ms left the waits are at most 50, 50 and 20
    // ms; without stop a single wait covers the whole time.
    const gint64 slice = stop ? std::min<gint64>(left, 50'000) : left;
    // Messages of other types that come first are dropped from the bus.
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
  // Does not wait. Messages ahead of the error are discarded, and if there is no error the bus is
  // emptied, including a waiting end of stream.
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
  // An asynchronous change finishes on other threads. gst_element_get_state blocks for it and
  // returns ASYNC again when the timeout runs out, which gives error code 3 below.
  if (change == GST_STATE_CHANGE_ASYNC)
    change = gst_element_get_state(pipeline, nullptr, nullptr,
                                   static_cast<GstClockTime>(toNanoseconds(timeout).count()));
  if (change == GST_STATE_CHANGE_FAILURE) {
    // The bus usually holds the real cause, while the failed state change carries no text of its
    // own.
    std::string why = takeBusError(pipeline);
    return Error::make(kMediaErrorDomain, 4, "media pipeline failed: " + (why.empty() ? std::string("state change refused") : why));
  }
  if (change == GST_STATE_CHANGE_ASYNC) return Error::make(kMediaErrorDomain, 3, "media pipeline did not start in time");
  return Ok{};
}

}  // namespace platform::gst
