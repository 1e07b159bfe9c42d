// Shared GStreamer plumbing of the media backends: one initialisation per process, element checks and
// a bus wait with a deadline. Media pipelines run on their own threads; nothing here needs the main
// run loop. Threading: any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Time.h"

#include <gst/gst.h>

#if defined(__SANITIZE_THREAD__)
#define BRIVAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRIVAN_TSAN 1
#endif
#endif
#ifdef BRIVAN_TSAN
#include <sanitizer/tsan_interface.h>
#endif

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

// What a guard of video decoders refused, if anything (any thread).
class VideoGuardVerdict {
 public:
  // The first refusal's reason; empty while nothing was refused.
  std::string refusal() const;
  // Keeps the first reason; true when it was the first (and then tells the listener, if any).
  bool refuse(const std::string& why);
  // Told once, on a streaming thread, of the first refusal: the pipeline's own error may never come
  // (a bin that is trying out its elements drops their errors).
  void setListener(std::function<void(const std::string&)> listener);

 private:
  mutable std::mutex m_mutex;
  std::string m_refusal;
  std::function<void(const std::string&)> m_listener;
};

// Every video decoder that `bin` (a pipeline, playbin, uridecodebin…) plugs from now on decodes on
// at most `threads` threads (0: two) and refuses, at the first caps it is given and before it has
// decoded a frame, a stream beyond media::videoSizeRefusal's sizes: the verdict keeps the reason, the
// pipeline gets an error message with it, and no data reaches the decoder any more. (Other elements
// may report the stopped stream first: read the verdict for the reason.)
std::shared_ptr<VideoGuardVerdict> guardVideoDecoders(GstElement* bin, int threads = 0);

// GStreamer hands the objects we register with it (the user data of app sink callbacks and bus
// handlers) to its streaming threads, and back when a pipeline stops, through GLib's own locks. Those
// wait with futex calls that the thread sanitizer does not see, so it would take the object's set-up,
// read on a streaming thread, or its release after the pipeline stopped, for a race. These mark the
// hand-overs and nothing else: what our code does with the object on either side is still checked.
// They compile to nothing in other builds.
//
// Once the object is set up, before the pipeline may call back with it:
inline void handToStreamingThreads([[maybe_unused]] const void* object) {
#ifdef BRIVAN_TSAN
  __tsan_release(const_cast<void*>(object));
#endif
}
// After the pipeline has stopped (its state set to NULL), before the object is freed:
inline void takeBackFromStreamingThreads([[maybe_unused]] const void* object) {
#ifdef BRIVAN_TSAN
  __tsan_acquire(const_cast<void*>(object));
#endif
}
// For the length of each callback that receives the object.
class StreamingCallback {
 public:
  explicit StreamingCallback(const void* object) : m_object(object) { takeBackFromStreamingThreads(m_object); }
  ~StreamingCallback() { handToStreamingThreads(m_object); }
  StreamingCallback(const StreamingCallback&) = delete;
  StreamingCallback& operator=(const StreamingCallback&) = delete;

 private:
  const void* m_object;
};

}  // namespace platform::gst
