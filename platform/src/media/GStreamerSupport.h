// Shared GStreamer plumbing of the media backends: one initialisation per process, element checks and
// a bus wait with a deadline. Media pipelines run on their own threads; nothing here needs the main
// run loop. Threading: any thread.
#pragma once

#include <functional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Time.h"

#include <gst/gst.h>

namespace platform::gst {

inline constexpr const char* kMediaErrorDomain = "PlatformMediaErrorDomain";

// Initialises GStreamer once (later calls return the first answer).
Status ensureInitialized();
// Whether an element factory of that name is installed.
bool hasElement(const std::string& factoryName);
// Parses a launch description into a pipeline; an error names what failed.
Result<GstElement*> parseLaunch(const std::string& description);
// Waits on the pipeline's bus for end of stream or an error, at most `timeout`.
Status waitForEndOfStream(GstElement* pipeline, Duration timeout);
// The same, checking `stop` every 50 ms; a stop gives the error code 5 ("stopped").
Status waitForEndOfStream(GstElement* pipeline, Duration timeout, const std::function<bool()>& stop);
// Changes the pipeline's state and waits for the change to complete, at most `timeout`; an error
// on the bus or a failed change is reported with its message.
Status setStateAndWait(GstElement* pipeline, GstState state, Duration timeout);
// The first error message waiting on the pipeline's bus, if any (taken off the bus).
std::string takeBusError(GstElement* pipeline);

}  // namespace platform::gst
