// Movie playback with playbin: frames into an app sink in real time (the latest one kept for the
// screen), sound to the configured output, HTTPS with certificate checks against the system's and
// the kit's extra trust anchors.
#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include "GStreamerSupport.h"
#include "MoviePlayback.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/media/Asset.h"

namespace platform {

// One opened movie. It owns the pipeline, and its own two flags belong to the main thread; what
// the streaming threads need lies in Shared, which can outlive it.
struct MoviePlayerViewController::Playback {
  GstElement* pipeline = nullptr;
  std::function<void(std::optional<Error>)> onEnd;
  bool closed = false;
  bool ended = false;
  // Shared with the streaming threads, which never hold the playback itself.
  struct Shared {
    // Guards frame, which a streaming thread replaces while any other thread may read it.
    std::mutex mutex;
    Bitmap::Ptr frame;
    // The closed flag as the bus handler sees it; atomic because that handler runs on whichever
    // thread posts the message.
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  ~Playback() {
    if (pipeline) {
      // An element must be back in the NULL state before its last reference goes; this also stops
      // the streaming threads.
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }
};

namespace media {

namespace {

using Playback = MoviePlayerViewController::Playback;

// What a GStreamer callback gets as its data. The pipeline owns it through the destroy function
// given with the callback, so a strong pointer to the playback would form a cycle and neither
// would ever be freed.
struct Context {
  std::weak_ptr<Playback> playback;
  std::shared_ptr<Playback::Shared> shared;
};

// Runs on a streaming thread for each new frame. A sample that cannot be read leaves the previous
// picture in place, and the answer is still OK so that the stream goes on.
GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
  auto* context = static_cast<Context*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoFrame frame;
  if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
    const auto stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    const int h = GST_VIDEO_FRAME_HEIGHT(&frame);
    // The pixels are copied because the mapped memory may not be used after the unmap below. The
    // stride goes along, as rows can be longer than width × 4 bytes.
    auto bitmap = Bitmap::copy(GST_VIDEO_FRAME_WIDTH(&frame), h, stride, PixelFormat::bgrx(),
                               static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                               stride * static_cast<std::size_t>(h));
    gst_video_frame_unmap(&frame);
    // Taken only after the copy, so a reader never waits for the pixels to be copied.
    std::lock_guard<std::mutex> lock(context->shared->mutex);
    context->shared->frame = std::move(bitmap);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Called at once on the posting thread, often a streaming one. Nothing reads the bus later, so no
// message is left on it; only the end of the stream and errors are passed on.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  const auto type = GST_MESSAGE_TYPE(message);
  if (type != GST_MESSAGE_EOS && type != GST_MESSAGE_ERROR) return GST_BUS_DROP;
  auto* context = static_cast<Context*>(data);
  if (context->shared->closed) return GST_BUS_DROP;
  std::optional<Error> error;
  if (type == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(message, &e, nullptr);
    error = Error::make(kAVFoundationErrorDomain, kAVErrorContentIsUnavailable,
                        std::string("the movie cannot be played: ") + (e ? e->message : "unknown error"));
    if (e) g_error_free(e);
  }
  // The end is handled on the main thread, since a handler may close the movie, and a streaming
  // thread that set its own pipeline to NULL would wait for itself. Only the weak pointer is
  // copied here: locking it on this thread could make it the last owner and run the destructor
  // here.
  RunLoop::main().async([weak = context->playback, error] {
    auto p = weak.lock();
    // Checked again because closeMovie() may have run after this job was queued. The ended flag
    // lets one report through for each run, for instance when an end follows an error, and p keeps
    // the playback alive while onEnd runs.
    if (!p || p->closed || p->ended) return;
    p->ended = true;
    if (p->onEnd) p->onEnd(error);
  });
  return GST_BUS_DROP;
}

// The system's anchors and the kit's extra ones in one file, made again when the setting changes.
GTlsDatabase* trustDatabase() {
  static std::mutex mutex;
  static std::string madeFor;
  static GTlsDatabase* database = nullptr;
  const std::string extra = Settings::shared().get(settings::kExtraTrustAnchors);
  std::lock_guard<std::mutex> lock(mutex);
  // Both start out empty, so without extra anchors the first call already returns null here.
  if (extra == madeFor) return database;
  if (database) g_object_unref(database);
  database = nullptr;
  // Noted before loading, so a file that fails to load gives null and is not tried again until the
  // setting changes.
  madeFor = extra;
  if (extra.empty()) return nullptr;  // the system's anchors, as the source has them by default
  std::ostringstream pem;
  for (const char* file : {"/etc/ssl/certs/ca-certificates.crt", extra.c_str()}) {
    std::ifstream in(file, std::ios::binary);
    if (in) pem << in.rdbuf() << "\n";
  }
  const std::string path = std::string(g_get_tmp_dir()) + "/brivan-movie-anchors-" + std::to_string(getpid()) + ".pem";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << pem.str();
  GError* error = nullptr;
  database = g_tls_file_database_new(path.c_str(), &error);
  if (error) g_error_free(error);
  return database;
}

// playbin emits this when it has made its source, before the source connects. The properties are
// looked up first because a file source has neither. With a null database the source keeps its own
// default.
void onSourceSetup(GstElement*, GstElement* source, gpointer) {
  GObjectClass* klass = G_OBJECT_GET_CLASS(source);
  if (g_object_class_find_property(klass, "ssl-strict")) g_object_set(source, "ssl-strict", TRUE, nullptr);
  if (g_object_class_find_property(klass, "tls-database"))
    if (GTlsDatabase* db = trustDatabase()) g_object_set(source, "tls-database", db, nullptr);
}

// May return null when the element is not installed; openMovie() checks for that. Any setting
// other than null, empty or default is taken as the name of a GStreamer element.
GstElement* makeAudioSink() {
  const std::string output = Settings::shared().get(settings::kAudioOutput);
  if (output == "null" || output.empty()) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // fakesink does not follow the clock by itself; with sync the silent sound track still runs in
    // real time.
    if (sink) g_object_set(sink, "sync", TRUE, nullptr);
    return sink;
  }
  return gst_element_factory_make(output == "default" ? "autoaudiosink" : output.c_str(), nullptr);
}

}  // namespace

// Builds the pipeline but does not start it: nothing is loaded until playMovie(). Problems with
// the address or the network therefore arrive later through onEnd, not as this result.
Result<std::shared_ptr<Playback>> openMovie(const Url& url, std::function<void(std::optional<Error>)> onEnd) {
  if (auto started = gst::ensureInitialized(); !started.ok()) return started.error();
  const std::string& scheme = url.scheme();
  if (scheme != "file" && scheme != "https" && scheme != "http")
    return Error::make(kURLErrorDomain, kURLErrorBadURL, "the movie address is not a file or web address");
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* audio = makeAudioSink();
  // TRUE gives the bin a pad of its own, so playbin can use it as one sink. BGRx is the layout
  // onSample() copies. With two buffers and drop, a late reader loses old frames instead of
  // holding up the stream.
  GstElement* video = gst_parse_bin_from_description(
      "videoconvert ! video/x-raw,format=BGRx ! appsink name=frames sync=true max-buffers=2 drop=true", TRUE, nullptr);
  if (!playbin || !audio || !video) {
    // New elements carry a floating reference; sinking it first makes it an ordinary one that the
    // unref can release.
    for (GstElement* e : {playbin, audio, video})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return Error::make(kAVFoundationErrorDomain, kAVErrorUnknown, "the movie player's elements are not installed");
  }
  auto playback = std::make_shared<Playback>();
  playback->pipeline = playbin;
  playback->onEnd = std::move(onEnd);
  // playbin takes over both sinks here, so they are not released separately from now on.
  g_object_set(playbin, "uri", url.absoluteString().c_str(), "audio-sink", audio, "video-sink", video, nullptr);
  g_signal_connect(playbin, "source-setup", G_CALLBACK(onSourceSetup), nullptr);

  // The lookup returns a new reference, hence the unref once the callbacks are set.
  GstElement* sink = gst_bin_get_by_name(GST_BIN(video), "frames");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new Context{playback, playback->shared},
                             [](gpointer d) { delete static_cast<Context*>(d); });
  gst_object_unref(sink);
  GstBus* bus = gst_element_get_bus(playbin);
  gst_bus_set_sync_handler(bus, onBusMessage, new Context{playback, playback->shared},
                           [](gpointer d) { delete static_cast<Context*>(d); });
  gst_object_unref(bus);
  return playback;
}

// The flags go first, so that an end or error posted while the pipeline shuts down, or already
// queued for the main thread, is not told. The pipeline object stays until the destructor, so
// position and duration may still be asked.
void closeMovie(Playback& p) {
  p.closed = true;
  p.shared->closed = true;
  gst_element_set_state(p.pipeline, GST_STATE_NULL);
}

// True means only that the change of state was accepted; a later failure comes through onEnd.
bool playMovie(Playback& p) {
  if (p.closed) return false;
  if (p.ended) {
    p.ended = false;
    gst_element_set_state(p.pipeline, GST_STATE_PAUSED);
    // A seek needs a pipeline that has reached PAUSED, so this waits for it, at most two seconds,
    // on the calling thread. The flushing seek then clears the end of stream and goes back to
    // zero.
    gst_element_get_state(p.pipeline, nullptr, nullptr, 2 * GST_SECOND);
    gst_element_seek_simple(p.pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0);
  }
  // Asynchronous: the frames and the end arrive while the run loop runs.
  return gst_element_set_state(p.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void pauseMovie(Playback& p) {
  if (!p.closed) gst_element_set_state(p.pipeline, GST_STATE_PAUSED);
}

Bitmap::Ptr latestMovieFrame(const Playback& p) {
  std::lock_guard<std::mutex> lock(p.shared->mutex);
  return p.shared->frame;
}

// Zero while the length is unknown. GStreamer counts nanoseconds: 2,500,000,000 gives 2.5.
double movieDuration(const Playback& p) {
  gint64 d = 0;
  return gst_element_query_duration(p.pipeline, GST_FORMAT_TIME, &d) && d > 0 ? static_cast<double>(d) / GST_SECOND : 0;
}

double moviePosition(const Playback& p) {
  gint64 d = 0;
  return gst_element_query_position(p.pipeline, GST_FORMAT_TIME, &d) && d > 0 ? static_cast<double>(d) / GST_SECOND : 0;
}

}  // namespace media
}  // namespace platform
