// Shared GStreamer plumbing of the media backends: one initialisation per process, element checks and
// a bus wait with a deadline. Media pipelines run on their own threads; nothing here needs the main
// run loop. Threading: any thread.
#pragma once

#include <string>

#include "platform/core/Error.h"
#include "platform/core/Time.h"

typedef struct _GstElement GstElement;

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

}  // namespace platform::gst
