// Movie playback with playbin: frames into an app sink in real time (the latest one kept for the
// screen), sound to the configured output.
//
// Nothing here blocks the main thread: the pipeline is built, opened and changed in state on one
// queue of the players, and a movie from the network is fetched whole by the URL session (its
// certificate checks, its answer cap, its redirects that never leave https) into an anonymous
// in-memory file before it plays. Either way the pipeline reads an open descriptor through
// /proc/self/fd, so what plays is the regular file that was checked, never whatever a name points
// to later (a FIFO whose open() would wait for a writer, a device).
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../GStreamerSupport.h"
#include "MoviePlayback.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/media/Asset.h"
#include "platform/net/URLSession.h"

namespace platform {

struct MoviePlayerViewController::Playback {
  std::function<void(std::optional<Error>)> onEnd;
  bool closed = false;
  bool ended = false;
  // What the queue and the streaming threads use; they never hold the playback itself.
  struct Shared {
    std::mutex mutex;
    Bitmap::Ptr frame;
    std::atomic<bool> closed{false};
    std::atomic<GstElement*> pipeline{nullptr};  // set once on the queue; read anywhere
    // Queue only.
    int fd = -1;
    bool wantsPlaying = false;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::shared_ptr<URLSessionDataTask> download;
  std::weak_ptr<Playback> self;

  ~Playback();
};

namespace media {

namespace {

using Playback = MoviePlayerViewController::Playback;

// Never destroyed: a queue's destruction waits for its thread, and playbacks end at any time.
DispatchQueue& playbackQueue() {
  static auto* queue = new std::shared_ptr<DispatchQueue>(DispatchQueue::createSerial("MoviePlayback"));
  return **queue;
}

Error unplayable(const std::string& why) {
  return Error::make(kAVFoundationErrorDomain, kAVErrorContentIsUnavailable, "the movie cannot be played: " + why);
}

// The playback's end with an error, told on the main thread (once, and not after closing).
void failOnMain(const std::weak_ptr<Playback>& weak, Error error) {
  RunLoop::main().async([weak, error] {
    auto p = weak.lock();
    if (!p || p->closed || p->ended) return;
    p->ended = true;
    if (p->onEnd) p->onEnd(error);
  });
}

struct Context {
  std::weak_ptr<Playback> playback;
  std::shared_ptr<Playback::Shared> shared;
  std::shared_ptr<gst::VideoGuardVerdict> verdict;
};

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
    auto bitmap = Bitmap::copy(GST_VIDEO_FRAME_WIDTH(&frame), h, stride, PixelFormat::bgrx(),
                               static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                               stride * static_cast<std::size_t>(h));
    gst_video_frame_unmap(&frame);
    std::lock_guard<std::mutex> lock(context->shared->mutex);
    context->shared->frame = std::move(bitmap);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  const auto type = GST_MESSAGE_TYPE(message);
  if (type != GST_MESSAGE_EOS && type != GST_MESSAGE_ERROR) return GST_BUS_DROP;
  auto* context = static_cast<Context*>(data);
  if (context->shared->closed) return GST_BUS_DROP;
  std::optional<Error> error;
  if (type == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(message, &e, nullptr);
    // A refused video stops its stream, which other elements may report first.
    const std::string refused = context->verdict ? context->verdict->refusal() : std::string();
    error = unplayable(!refused.empty() ? refused : e ? e->message : "unknown error");
    if (e) g_error_free(e);
  }
  RunLoop::main().async([weak = context->playback, error] {
    auto p = weak.lock();
    if (!p || p->closed || p->ended) return;
    p->ended = true;
    if (p->onEnd) p->onEnd(error);
  });
  return GST_BUS_DROP;
}

GstElement* makeAudioSink() {
  const std::string output = Settings::shared().get(settings::kAudioOutput);
  if (output == "null" || output.empty()) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink) g_object_set(sink, "sync", TRUE, nullptr);
    return sink;
  }
  return gst_element_factory_make(output == "default" ? "autoaudiosink" : output.c_str(), nullptr);
}

// A descriptor of the local file, when it is a regular file. O_NONBLOCK: opening a FIFO would
// otherwise wait for a writer.
Result<int> openRegularFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return unplayable("“" + path.filename().string() + "” cannot be opened: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unplayable("“" + path.filename().string() + "” is not a regular file");
  }
  return fd;
}

// The fetched movie in an anonymous file that only this process can reach, sealed against change.
Result<int> holdInMemory(const Data& bytes) {
  const int fd = ::memfd_create("brivan-movie", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return unplayable(std::string("no room for the movie: ") + std::strerror(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? std::strerror(errno) : "nothing written";
      ::close(fd);
      return unplayable("the movie could not be kept: " + why);
    }
    written += static_cast<std::size_t>(n);
  }
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

// On the queue: the pipeline that reads `fd` (owned from now on), in the state last asked for.
void startPipeline(const std::shared_ptr<Playback::Shared>& shared, const std::weak_ptr<Playback>& weak, int fd) {
  if (shared->closed) {
    ::close(fd);
    return;
  }
  shared->fd = fd;
  if (auto started = gst::ensureInitialized(); !started.ok()) return failOnMain(weak, started.error());
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* audio = makeAudioSink();
  GstElement* video = gst_parse_bin_from_description(
      "videoconvert ! video/x-raw,format=BGRx ! appsink name=frames sync=true max-buffers=2 drop=true", TRUE, nullptr);
  if (!playbin || !audio || !video) {
    for (GstElement* e : {playbin, audio, video})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return failOnMain(weak, Error::make(kAVFoundationErrorDomain, kAVErrorUnknown, "the movie player's elements are not installed"));
  }
  auto verdict = gst::guardVideoDecoders(playbin);
  verdict->setListener([weak](const std::string& why) { failOnMain(weak, unplayable(why)); });
  const std::string uri = "file:///proc/self/fd/" + std::to_string(fd);
  g_object_set(playbin, "uri", uri.c_str(), "audio-sink", audio, "video-sink", video, nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(video), "frames");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new Context{weak, shared, nullptr},
                             [](gpointer d) { delete static_cast<Context*>(d); });
  gst_object_unref(sink);
  GstBus* bus = gst_element_get_bus(playbin);
  gst_bus_set_sync_handler(bus, onBusMessage, new Context{weak, shared, verdict}, [](gpointer d) { delete static_cast<Context*>(d); });
  gst_object_unref(bus);
  shared->pipeline = playbin;
  const GstState state = shared->wantsPlaying ? GST_STATE_PLAYING : GST_STATE_PAUSED;
  if (gst_element_set_state(playbin, state) == GST_STATE_CHANGE_FAILURE)
    failOnMain(weak, unplayable(gst::takeBusError(playbin)));
}

}  // namespace

Result<std::shared_ptr<Playback>> openMovie(const Url& url, std::function<void(std::optional<Error>)> onEnd) {
  const std::string& scheme = url.scheme();
  const bool local = scheme == "file" && (url.host().empty() || url.host() == "localhost");
  if (!local && scheme != "https")
    return Error::make(kURLErrorDomain, kURLErrorBadURL, "the movie address is not a local file or an https address");
  auto playback = std::make_shared<Playback>();
  playback->onEnd = std::move(onEnd);
  std::weak_ptr<Playback> weak = playback;
  playback->self = weak;
  auto shared = playback->shared;
  if (local) {
    playbackQueue().async([shared, weak, path = std::filesystem::path(percentDecode(url.path()))] {
      if (shared->closed) return;
      auto fd = openRegularFile(path);
      if (!fd.ok()) return failOnMain(weak, fd.error());
      startPipeline(shared, weak, fd.value());
    });
    return playback;
  }
  auto session = URLSession::sessionWithConfiguration_delegate_delegateQueue(
      URLSessionConfiguration::ephemeralSessionConfiguration(), nullptr, nullptr);
  playback->download = session->dataTaskWithRequest_completionHandler(
      URLRequest(url.absoluteString()),
      [shared, weak](std::optional<Data> data, std::optional<HTTPURLResponse> response, std::optional<Error> error) {
        if (shared->closed) return;
        if (error) return failOnMain(weak, unplayable(error->description));
        if (!response || response->statusCode() < 200 || response->statusCode() > 299)
          return failOnMain(weak, unplayable("the server answered " + std::to_string(response ? response->statusCode() : 0)));
        if (!data || data->empty()) return failOnMain(weak, unplayable("the server sent no movie"));
        playbackQueue().async([shared, weak, bytes = std::make_shared<Data>(std::move(*data))] {
          if (shared->closed) return;
          auto fd = holdInMemory(*bytes);
          Data().swap(*bytes);  // the memfd holds it now
          if (!fd.ok()) return failOnMain(weak, fd.error());
          startPipeline(shared, weak, fd.value());
        });
      });
  playback->download->resume();
  session->finishTasksAndInvalidate();
  return playback;
}

void closeMovie(Playback& p) {
  p.closed = true;
  p.shared->closed = true;
  if (p.download) p.download->cancel();
  playbackQueue().async([shared = p.shared] {
    if (GstElement* pipeline = shared->pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
  });
}

bool playMovie(Playback& p) {
  if (p.closed) return false;
  const bool again = p.ended;
  p.ended = false;
  // Asynchronous: the frames and the end arrive while the run loop runs; a failure ends the playback.
  playbackQueue().async([shared = p.shared, again, weak = p.self] {
    shared->wantsPlaying = true;
    GstElement* pipeline = shared->pipeline;
    if (!pipeline || shared->closed) return;
    if (again) {
      gst_element_set_state(pipeline, GST_STATE_PAUSED);
      gst_element_get_state(pipeline, nullptr, nullptr, 2 * GST_SECOND);
      gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0);
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      failOnMain(weak, unplayable(gst::takeBusError(pipeline)));
  });
  return true;
}

void pauseMovie(Playback& p) {
  if (p.closed) return;
  playbackQueue().async([shared = p.shared] {
    shared->wantsPlaying = false;
    if (GstElement* pipeline = shared->pipeline; pipeline && !shared->closed)
      gst_element_set_state(pipeline, GST_STATE_PAUSED);
  });
}

Bitmap::Ptr latestMovieFrame(const Playback& p) {
  std::lock_guard<std::mutex> lock(p.shared->mutex);
  return p.shared->frame;
}

double movieDuration(const Playback& p) {
  GstElement* pipeline = p.shared->pipeline;
  gint64 d = 0;
  return pipeline && gst_element_query_duration(pipeline, GST_FORMAT_TIME, &d) && d > 0 ? static_cast<double>(d) / GST_SECOND : 0;
}

double moviePosition(const Playback& p) {
  GstElement* pipeline = p.shared->pipeline;
  gint64 d = 0;
  return pipeline && gst_element_query_position(pipeline, GST_FORMAT_TIME, &d) && d > 0 ? static_cast<double>(d) / GST_SECOND : 0;
}

}  // namespace media

MoviePlayerViewController::Playback::~Playback() {
  shared->closed = true;
  if (download) download->cancel();
  // Stopping waits for the streaming threads: on the queue, never here.
  media::playbackQueue().async([shared = shared] {
    if (GstElement* pipeline = shared->pipeline.exchange(nullptr)) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (shared->fd >= 0) ::close(shared->fd);
    shared->fd = -1;
  });
}

}  // namespace platform
