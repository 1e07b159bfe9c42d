#include "GStreamerSupport.h"

#include <gst/gst.h>

#include <mutex>

namespace platform::gst {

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

Result<GstElement*> parseLaunch(const std::string& description) {
  if (auto started = ensureInitialized(); !started.ok()) return started.error();
  GError* error = nullptr;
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
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, static_cast<GstClockTime>(toNanoseconds(timeout).count()),
      static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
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
