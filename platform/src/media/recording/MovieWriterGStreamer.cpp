/*
 * Encodes pushed frames and sound into an MP4 through a GStreamer pipeline; a build without
 * GStreamer answers with errors instead. create() checks the settings, builds the pipeline, makes
 * a private temporary file and starts playing; the appends then push timestamped buffers into the
 * app sources. Streaming threads report errors through a bus handler into Impl::failure, which
 * later appends and finish() return. finish() drains the pipeline and renames the temporary file
 * into place, while cancel() stops and deletes it. Whichever of the two sets `ended` first decides
 * the outcome.
 */
#include "MovieWriter.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>

#include "platform/storage/FileManager.h"

#ifdef BRIVAN_HAS_GSTREAMER
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "../GStreamerSupport.h"
#endif

namespace platform {

namespace {
constexpr const char* kDomain = "PlatformMediaErrorDomain";

// Stays in the target's own folder, so that the final rename does not cross file systems. Process
// id, counter and random number keep simultaneous recordings apart: clip.mp4 in process 812 may
// first get .clip.mp4.812-0-40417.part.
[[maybe_unused]] std::filesystem::path temporaryNameFor(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return path.parent_path() / ("." + path.filename().string() + "." + std::to_string(getpid()) + "-" +
                               std::to_string(counter++) + "-" + std::to_string(random() % 100000) + ".part");
}
}  // namespace

#ifdef BRIVAN_HAS_GSTREAMER

// State shared by the callers' threads and the pipeline's streaming threads. The settings and
// element pointers are set in create() before playback starts and only read until destruction; the
// fields that change during a recording are written under `mutex`.
struct MovieWriter::Impl {
  Settings settings;
  // Each of these three pointers owns a reference that the destructor drops; audioSource stays
  // null for a movie without sound.
  GstElement* pipeline = nullptr;
  GstElement* videoSource = nullptr;
  GstElement* audioSource = nullptr;
  mutable std::mutex mutex;
  std::optional<Error> failure;
  bool ended = false;  // finish() or cancel() ran
  bool audioEnded = false;  // endAudio() ran
  // Unset until the first frame is accepted, which is how finish() recognises an empty movie.
  std::optional<Duration> lastVideoTime;
  Duration recorded{0};
  Duration audioOffset{0};
  std::uint64_t audioFramesPushed = 0;
  std::optional<std::uint64_t> audioFirstFrame;  // in the chunks' clock, frames

  // The first error wins. This takes the mutex, which is not recursive, so code already holding it
  // must read `failure` directly, as the appends do.
  void noteFailure(Error e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) failure = std::move(e);
  }
  std::optional<Error> failureSoFar() const {
    std::lock_guard<std::mutex> lock(mutex);
    return failure;
  }

  // Errors are caught as the streaming threads post them, so that appends fail from then on.
  static GstBusSyncReply onMessage(GstBus*, GstMessage* message, gpointer data) {
    gst::StreamingCallback callback(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      static_cast<Impl*>(data)->noteFailure(Error::make(
          kDomain, 30, std::string("The recording failed: ") + (error ? error->message : "unknown error")));
      if (error) g_error_free(error);
    }
    // Passing the message on keeps it in the bus queue for whoever reads the bus; the handler only
    // takes a note of errors.
    return GST_BUS_PASS;
  }

  // The order matters: going to NULL stops the streaming threads, then the handler that points at
  // this object is removed, and only then are the references dropped.
  ~Impl() {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      GstBus* bus = gst_element_get_bus(pipeline);
      gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
      gst_object_unref(bus);
    }
    if (videoSource) gst_object_unref(videoSource);
    if (audioSource) gst_object_unref(audioSource);
    if (pipeline) gst_object_unref(pipeline);
    // Pairs with handToStreamingThreads() in create() and comes last, when the pipeline no longer
    // uses this object.
    gst::takeBackFromStreamingThreads(this);
  }
};

Result<std::shared_ptr<MovieWriter>> MovieWriter::create(const std::filesystem::path& path, const Settings& settings) {
  // 4:2:0 video stores colour at half the width and height, hence the even sides.
  if (settings.width < 16 || settings.height < 16 || settings.width > 4096 || settings.height > 4096 ||
      settings.width % 2 || settings.height % 2)
    return Error::make(kDomain, 31, "A movie needs an even size between 16 and 4096 pixels.");
  if (settings.framesPerSecond < 1 || settings.framesPerSecond > 120)
    return Error::make(kDomain, 31, "A movie needs a frame rate between 1 and 120.");
  if (settings.audio && (settings.audio->channels < 1 || settings.audio->channels > 2 ||
                         settings.audio->sampleRate < 8000 || settings.audio->sampleRate > 96000))
    return Error::make(kDomain, 31, "A movie's sound needs 1 or 2 channels at 8 to 96 kHz.");
  if (path.empty() || path.filename().empty()) return Error::make(kDomain, 32, "A movie needs a file name.");
  std::error_code ec;
  // A bare file name has an empty parent path; the current folder is checked in its place.
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (!std::filesystem::is_directory(folder, ec))
    return Error::make(kCocoaErrorDomain, 4, "The folder “" + folder.string() + "” does not exist.");
  if (auto started = gst::ensureInitialized(); !started.ok()) return started.error();
  // avenc_aac is preferred and voaacenc is the fallback, whose presence is checked below only when
  // sound is wanted.
  const char* aac = gst::hasElement("avenc_aac") ? "avenc_aac" : "voaacenc";
  for (const char* needed : {"x264enc", "mp4mux", "h264parse", "appsrc"})
    if (!gst::hasElement(needed)) return Error::make(kDomain, 33, std::string("The media element ") + needed + " is missing.");
  if (settings.audio && !gst::hasElement(aac)) return Error::make(kDomain, 33, "No AAC encoder is installed.");

  // In kbit/s, growing with the picture's area but never under 300: 352x288 gives 811, while
  // 160x120 would give 153 and is raised to 300.
  const int bitrate = settings.videoBitRate > 0
                          ? settings.videoBitRate
                          : std::max(300, int(double(settings.width) * settings.height * 8.0 / 1000.0));
  // The sources neither block nor limit their bytes, so a push does not hold up the camera or
  // microphone thread; the price is memory when encoding falls behind. The unlimited queues before
  // the muxer keep one track from stalling while the muxer waits for the other. Key frames are at
  // most two seconds apart, 50 frames at 25 per second.
  std::string description =
      "appsrc name=vsrc format=time is-live=false block=false max-bytes=0 caps=video/x-raw,format=BGRA,width=" +
      std::to_string(settings.width) + ",height=" + std::to_string(settings.height) + ",framerate=" +
      std::to_string(settings.framesPerSecond) + "/1" +
      " ! videoconvert ! video/x-raw,format=I420 ! x264enc bitrate=" + std::to_string(bitrate) +
      " speed-preset=veryfast tune=zerolatency key-int-max=" + std::to_string(settings.framesPerSecond * 2) +
      " ! video/x-h264,profile=main ! h264parse ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0"
      " ! mp4mux name=mux faststart=true ! filesink name=out";
  // The closing "mux." links this branch to the muxer named in the video branch. Sound is
  // resampled to 44100 Hz whatever rate comes in.
  if (settings.audio)
    description += " appsrc name=asrc format=time is-live=false block=false max-bytes=0 caps=audio/x-raw,format=S16LE,"
                   "layout=interleaved,rate=" + std::to_string(settings.audio->sampleRate) +
                   ",channels=" + std::to_string(settings.audio->channels) +
                   " ! audioconvert ! audioresample ! audio/x-raw,rate=44100 ! " + aac +
                   " bitrate=64000 ! aacparse ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! mux.";
  auto built = gst::parseLaunch(description);
  if (!built.ok()) return built.error();

  // From here on Impl owns the pipeline, so an early return releases it too.
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->pipeline = built.value();
  impl->videoSource = gst_bin_get_by_name(GST_BIN(impl->pipeline), "vsrc");
  if (settings.audio) impl->audioSource = gst_bin_get_by_name(GST_BIN(impl->pipeline), "asrc");
  const auto temporary = temporaryNameFor(path);
  // Made here, new and private; the sink then writes into this file.
  auto created = files::createPrivateFile(temporary);
  if (!created.ok()) return created.error();
  ::close(created.value());
  GstElement* out = gst_bin_get_by_name(GST_BIN(impl->pipeline), "out");
  // Set as a property, the path needs no quoting as it would in the launch text. It must be set
  // before the pipeline starts, because the sink opens its file then.
  g_object_set(out, "location", temporary.c_str(), nullptr);
  gst_object_unref(out);
  GstBus* bus = gst_element_get_bus(impl->pipeline);
  // The handler receives a bare Impl pointer, so it is installed before playback can post errors
  // and removed before Impl is gone.
  gst_bus_set_sync_handler(bus, &Impl::onMessage, impl.get(), nullptr);
  gst_object_unref(bus);

  gst::handToStreamingThreads(impl.get());
  // The bus handler notes failures from the streaming threads, which are running from here on.
  const bool started = gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  // The state change may still be going on when the call returns, so an error already posted
  // counts as a failed start too.
  if (auto failed = impl->failureSoFar(); !started || failed) {
    Error e = failed.value_or(Error::make(kDomain, 34, "The movie file could not be opened."));
    // Impl goes first: its destructor stops the pipeline, which closes the file before it is
    // removed.
    impl.reset();
    std::filesystem::remove(temporary, ec);
    return e;
  }
  return std::shared_ptr<MovieWriter>(new MovieWriter(path, temporary, std::move(impl)));
}

MovieWriter::MovieWriter(std::filesystem::path path, std::filesystem::path temporaryPath, std::unique_ptr<Impl> impl)
    : m_path(std::move(path)), m_temporaryPath(std::move(temporaryPath)), m_impl(std::move(impl)) {}

// Does nothing after finish() or an earlier cancel(), because `ended` is set by then.
MovieWriter::~MovieWriter() { cancel(); }

Status MovieWriter::appendVideoFrame(const PixelBuffer& frame, Duration presentationTime) {
  Impl& d = *m_impl;
  std::shared_ptr<PixelBuffer> converted;
  // Points at the caller's frame or at the copy held by `converted`. Conversion happens before the
  // lock is taken, so that it does not hold up the sound or the bus handler.
  const PixelBuffer* bgra = &frame;
  if (frame.width() != d.settings.width || frame.height() != d.settings.height)
    return Error::make(kDomain, 35, "The frame's size is not the movie's.");
  if (frame.format() != PixelBuffer::Format::BGRA32) {
    auto c = frame.convertedToBGRA();
    if (!c.ok()) return c.error();
    converted = c.value();
    bgra = converted.get();
  }
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.failure) return *d.failure;
  if (d.ended) return Error::make(kDomain, 36, "The movie is already finished.");
  // A dropped frame still counts as success: after a frame at 0.04 s, another at 0.04 is ignored
  // and one at 0.08 is taken.
  if (presentationTime < Duration(0) || (d.lastVideoTime && presentationTime <= *d.lastVideoTime)) return Ok{};
  const std::size_t row = std::size_t(d.settings.width) * 4;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, row * std::size_t(d.settings.height), nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  // Copied row by row because the source may pad its rows, while the movie's are packed: 1408
  // bytes for a width of 352.
  for (int y = 0; y < d.settings.height; ++y)
    std::memcpy(map.data + row * std::size_t(y), bgra->baseAddress(0) + bgra->bytesPerRow(0) * std::size_t(y), row);
  gst_buffer_unmap(buffer, &map);
  const Duration frameLength(1.0 / d.settings.framesPerSecond);
  GST_BUFFER_PTS(buffer) = GstClockTime(toNanoseconds(presentationTime).count());
  GST_BUFFER_DURATION(buffer) = GstClockTime(toNanoseconds(frameLength).count());
  d.lastVideoTime = presentationTime;
  // The last frame counts at full length: at 25 frames per second, one shown at 1.00 s makes the
  // movie 1.04 s long.
  d.recorded = presentationTime + frameLength;
  // The push takes over the buffer even when it fails, so it is not released here.
  if (gst_app_src_push_buffer(GST_APP_SRC(d.videoSource), buffer) != GST_FLOW_OK)
    return d.failure.value_or(Error::make(kDomain, 30, "The recording failed."));
  return Ok{};
}

void MovieWriter::setAudioTimeOffset(Duration offset) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->audioOffset = offset;
}

Status MovieWriter::appendAudioChunk(const AudioChunk& chunk) {
  Impl& d = *m_impl;
  if (!d.settings.audio) return Error::make(kDomain, 37, "This movie has no sound track.");
  if (chunk.sampleRate != d.settings.audio->sampleRate || chunk.channels != d.settings.audio->channels)
    return Error::make(kDomain, 37, "The sound's format is not the movie's.");
  if (!chunk.samples && chunk.frameCount) return Error::make(kDomain, 37, "The sound chunk has no samples.");
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.failure) return *d.failure;
  if (d.ended) return Error::make(kDomain, 36, "The movie is already finished.");
  // Late sound is dropped as a success, so that a chunk arriving after endAudio() does not end the
  // recording.
  if (d.audioEnded) return Ok{};
  const double rate = chunk.sampleRate;
  // Samples are placed by the microphone's clock relative to the movie's start; a chunk that began
  // before the start loses its early part.
  const double startFrame = (chunk.sinceStart - d.audioOffset).count() * rate;
  // At 16000 Hz, a chunk of 4800 frames with sinceStart 1.0 and offset 1.25 has a startFrame of
  // -4000: 4000 frames are skipped and 800 are kept, stamped at zero. A chunk lying wholly before
  // zero is skipped with success.
  std::size_t skip = 0;
  if (startFrame < 0) skip = std::size_t(std::min<double>(-startFrame, double(chunk.frameCount)));
  if (skip >= chunk.frameCount) return Ok{};
  const std::size_t frames = chunk.frameCount - skip;
  const std::size_t bytes = frames * std::size_t(chunk.channels) * sizeof(std::int16_t);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  // Samples are interleaved, so skipping a frame moves the pointer by one sample per channel.
  gst_buffer_fill(buffer, 0, chunk.samples + skip * std::size_t(chunk.channels), bytes);
  const double first = std::max(0.0, startFrame);
  // Rounds to the nearest frame, then scales in integers without overflowing in between: frame
  // 22050 at 44100 Hz becomes 500000000 ns.
  GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(std::uint64_t(first + 0.5), GST_SECOND, std::uint64_t(rate));
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(frames, GST_SECOND, std::uint64_t(rate));
  d.audioFramesPushed += frames;
  if (gst_app_src_push_buffer(GST_APP_SRC(d.audioSource), buffer) != GST_FLOW_OK)
    return d.failure.value_or(Error::make(kDomain, 30, "The recording failed."));
  return Ok{};
}

void MovieWriter::endAudio() {
  Impl& d = *m_impl;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.audioSource || d.ended || d.audioEnded) return;
    // Set under the lock before the stream is ended, so that later chunks are turned away and
    // finish() does not end the sound a second time.
    d.audioEnded = true;
  }
  // The muxer stops waiting for sound and goes on with the pictures.
  gst_app_src_end_of_stream(GST_APP_SRC(d.audioSource));
}

Status MovieWriter::finish(Duration timeout) {
  Impl& d = *m_impl;
  std::error_code ec;
  bool audioEnded = false;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.ended) return Error::make(kDomain, 36, "The movie is already finished.");
    // From here appends fail, a second finish() returns an error and cancel() does nothing. The
    // lock is released before the wait because the bus handler needs it to note errors while the
    // pipeline drains.
    d.ended = true;
    audioEnded = d.audioEnded;
  }
  Status status = Ok{};
  // Read without the lock: once `ended` is set, no append changes it.
  if (!d.lastVideoTime) status = Error::make(kDomain, 38, "The movie has no frames.");
  if (status.ok() && !failure()) {
    gst_app_src_end_of_stream(GST_APP_SRC(d.videoSource));
    // The muxer completes the file only when its tracks have all ended, so a sound track still
    // open must be ended along with the pictures.
    if (d.audioSource && !audioEnded) gst_app_src_end_of_stream(GST_APP_SRC(d.audioSource));
    status = gst::waitForEndOfStream(d.pipeline, timeout);
  }
  // Also reached after a timeout; it stops the pipeline and closes the file before the rename or
  // removal.
  gst_element_set_state(d.pipeline, GST_STATE_NULL);
  // An error the pipeline reported replaces the result of the wait, as it tells more than a missed
  // deadline.
  if (auto f = failure()) status = *f;
  if (status.ok()) {
    // Renaming in place is what makes the movie visible: a file at `path` is always complete.
    std::filesystem::rename(m_temporaryPath, m_path, ec);
    if (ec)
      status = Error::make(kCocoaErrorDomain, 512, "The movie could not be saved as “" + m_path.filename().string() +
                                                       "”: " + ec.message());
  }
  // Stored so that failure() also reports a timeout, an empty movie or a failed rename; an earlier
  // error is kept.
  if (!status.ok()) {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.failure) d.failure = status.error();
  }
  // After a successful rename nothing is left under the temporary name, and this call has no
  // effect.
  std::filesystem::remove(m_temporaryPath, ec);
  return status;
}

void MovieWriter::cancel() {
  Impl& d = *m_impl;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // Leaves a movie alone once finish() has begun, so destroying the writer does not undo a saved
    // file.
    if (d.ended) return;
    d.ended = true;
  }
  // No end of stream is sent, so nothing is drained; the file is closed here and then removed.
  gst_element_set_state(d.pipeline, GST_STATE_NULL);
  std::error_code ec;
  std::filesystem::remove(m_temporaryPath, ec);
}

std::optional<Error> MovieWriter::failure() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->failure;
}

Duration MovieWriter::recordedDuration() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->recorded;
}

#else

// Empty, as create() only returns an error in this build, but the type must be complete for the
// destructor of the unique_ptr that holds it.
struct MovieWriter::Impl {};

Result<std::shared_ptr<MovieWriter>> MovieWriter::create(const std::filesystem::path&, const Settings&) {
  return Error::make(kDomain, 33, "This build has no media backend for movies.");
}
MovieWriter::MovieWriter(std::filesystem::path path, std::filesystem::path temporaryPath, std::unique_ptr<Impl> impl)
    : m_path(std::move(path)), m_temporaryPath(std::move(temporaryPath)), m_impl(std::move(impl)) {}
MovieWriter::~MovieWriter() = default;
Status MovieWriter::appendVideoFrame(const PixelBuffer&, Duration) { return Error::make(kDomain, 33, "no media backend"); }
Status MovieWriter::appendAudioChunk(const AudioChunk&) { return Error::make(kDomain, 33, "no media backend"); }
void MovieWriter::setAudioTimeOffset(Duration) {}
void MovieWriter::endAudio() {}
Status MovieWriter::finish(Duration) { return Error::make(kDomain, 33, "no media backend"); }
void MovieWriter::cancel() {}
std::optional<Error> MovieWriter::failure() const { return std::nullopt; }
Duration MovieWriter::recordedDuration() const { return Duration(0); }

#endif

}  // namespace platform
