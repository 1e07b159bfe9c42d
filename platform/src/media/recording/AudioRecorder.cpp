/*
 * Records the shared audio input into a linear PCM “.caf” file. The init functions only check
 * settings; prepareToRecord opens a Session (file plus GStreamer converter), and record subscribes
 * that session to the input. From there chunks go from the input's thread through heard into the
 * converter, whose own thread hands the converted bytes to write. Failures on those threads are
 * stored in the session and posted to the main thread, where the recorder finishes and tells its
 * delegate. The subscription must be dropped before the session is completed or destroyed. Without
 * GStreamer no session can be opened.
 */
#include "platform/media/AudioRecorder.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/media/AudioInput.h"
#include "platform/storage/FileManager.h"

#ifdef BRIVAN_HAS_GSTREAMER
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "../GStreamerSupport.h"
#endif

namespace platform {

namespace {

constexpr const char* kDomain = "PlatformMediaErrorDomain";
constexpr double kMeterWindowSeconds = 0.05;

// `why` completes the sentence, so callers pass a phrase such as "at that sample rate".
Error settingsError(const std::string& why) { return Error::make(kDomain, 40, "The recorder cannot record " + why + "."); }

// Level relative to 16-bit full scale: 32768 gives 0 dB, 16384 gives about -6 dB. Zero is handled
// first because its logarithm is minus infinity; -160 stands for silence throughout.
float decibels(double value) {
  if (value <= 0) return -160.f;
  return float(std::clamp(20.0 * std::log10(value / 32768.0), -160.0, 0.0));
}

// Core Audio Format: big-endian header fields, a 'desc' chunk, then a 'data' chunk that runs to the
// end of the file (its size is filled in when the recording completes).
void putBE(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  // Most significant byte first: the value 1 in 2 bytes becomes 00 01.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(std::uint8_t(value >> (8 * i)));
}
// Builds 68 bytes: 8 of file header, 12 + 32 for the 'desc' chunk, 12 for the 'data' chunk's type
// and size, and 4 of edit count. Samples follow directly, so their layout must match what
// gstFormatOf asks of the converter.
std::vector<std::uint8_t> cafHeader(const AudioRecorder::Format& f) {
  std::vector<std::uint8_t> h;
  for (char c : std::string("caff")) h.push_back(std::uint8_t(c));
  putBE(h, 1, 2);  // version
  putBE(h, 0, 2);  // flags
  for (char c : std::string("desc")) h.push_back(std::uint8_t(c));
  // Size of the 'desc' body that follows: 8 for the rate plus six 4-byte fields, 32 in all.
  putBE(h, 32, 8);
  std::uint64_t rateBits = 0;
  const double rate = f.sampleRate;
  // The rate is stored as the bits of a 64-bit float, so they are copied into an integer that
  // putBE can shift. 44100 becomes 40E5888000000000 in hex.
  std::memcpy(&rateBits, &rate, sizeof rate);
  putBE(h, rateBits, 8);
  putBE(h, std::uint64_t(audio_settings::kFormatLinearPCM), 4);
  // Bit 0 marks float samples and bit 1 little-endian ones: little-endian integers give 2,
  // big-endian floats give 1.
  putBE(h, (f.isFloat ? 1u : 0u) | (f.isBigEndian ? 0u : 2u), 4);
  // 16-bit stereo gives 16 / 8 * 2 = 4 bytes. In linear PCM a packet is one frame, so this is also
  // the packet size.
  const std::uint32_t bytesPerFrame = std::uint32_t(f.bitsPerChannel / 8 * f.channels);
  putBE(h, bytesPerFrame, 4);  // bytes per packet
  putBE(h, 1, 4);              // frames per packet
  putBE(h, std::uint32_t(f.channels), 4);
  putBE(h, std::uint32_t(f.bitsPerChannel), 4);
  for (char c : std::string("data")) h.push_back(std::uint8_t(c));
  // The format allows an unknown size on the last chunk, so a file whose header was never
  // completed can still be read to its end.
  putBE(h, ~std::uint64_t(0), 8);  // -1: not yet known
  putBE(h, 0, 4);                  // edit count
  return h;
}
// Where the 'data' chunk's size sits: file header, 'desc' chunk header, 'desc' body, 'data' type,
// so byte 56. It must change together with cafHeader.
constexpr long kDataSizeOffset = 8 + 12 + 32 + 4;

// The caps name of the sample format, such as "S16LE" or "F32BE". "S8" carries no byte order, and
// 24-bit samples are the packed 3-byte kind, which agrees with the bytes per frame in cafHeader.
[[maybe_unused]] std::string gstFormatOf(const AudioRecorder::Format& f) {
  const char* endian = f.isBigEndian ? "BE" : "LE";
  if (f.isFloat) return std::string(f.bitsPerChannel == 64 ? "F64" : "F32") + endian;
  if (f.bitsPerChannel == 8) return "S8";
  return "S" + std::to_string(f.bitsPerChannel) + endian;
}

}  // namespace

// --- One recording: the open file, the converter into its format, and the meter window ---

struct AudioRecorder::Session {
  std::filesystem::path path;
  // Null once the file has been closed; write then drops whatever still arrives.
  std::FILE* file = nullptr;
  int inputRate = 44100;
  int inputChannels = 1;
  // Frames passed to the converter, counted at the input's rate. Atomic because currentTime reads
  // it without the mutex while the input thread adds to it.
  std::atomic<std::uint64_t> framesHeard{0};
  std::mutex mutex;  // guards the members below, touched by the input and converter threads
  // Sample bytes only; the header is not counted.
  std::uint64_t bytesWritten = 0;
  // The first failure stays for the session's life. Once it is set, write and heard pass nothing
  // on and complete removes the file.
  std::optional<Error> failure;
  std::vector<std::int16_t> meterWindow;  // the last 50 ms, interleaved, oldest first
  std::function<void(Error)> onFailure;   // tells the main thread, once
#ifdef BRIVAN_HAS_GSTREAMER
  // The session holds one reference to each of these three; the destructor gives them back.
  GstElement* pipeline = nullptr;
  GstElement* source = nullptr;
  GstElement* sink = nullptr;
#endif

  // Keeps the first failure and reports only that one. The callback is copied under the lock but
  // called after its release, so it may itself use the session's mutex. Callers must not hold the
  // mutex.
  void fail(Error e) {
    std::function<void(Error)> tell;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (failure) return;
      failure = e;
      tell = onFailure;
    }
    if (tell) tell(std::move(e));
  }

  bool failed() {
    std::lock_guard<std::mutex> lock(mutex);
    return failure.has_value();
  }

  // Runs on the converter's thread. A short write counts as a failure, and fail is called only
  // after the inner block has released the mutex, which it takes again.
  void write(const std::uint8_t* data, std::size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (failure || !file) return;
      if (std::fwrite(data, 1, size, file) == size) {
        bytesWritten += size;
        return;
      }
    }
    fail(Error::make(kPOSIXErrorDomain, errno ? errno : EIO,
                     "The recording could not be written to “" + path.filename().string() + "”: " + std::strerror(errno ? errno : EIO)));
  }

  // The microphone stopped in the middle of the recording: what was heard is not the recording that
  // was asked for, so it fails (and the meters fall silent at once).
  void inputStopped(const Error& why) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      meterWindow.clear();
    }
    fail(why);
  }

  void heard(const AudioChunk& chunk) {
    // Samples are interleaved, so 1024 stereo frames are 2048 values.
    const std::size_t values = chunk.frameCount * std::size_t(chunk.channels);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // At 44100 Hz mono this is 2205 values. Computing whole frames before multiplying by the
      // channels keeps the trimmed window starting on a frame boundary.
      const std::size_t keep = std::size_t(kMeterWindowSeconds * inputRate) * std::size_t(inputChannels);
      meterWindow.insert(meterWindow.end(), chunk.samples, chunk.samples + values);
      // Drops the oldest values from the front, so the window holds at most `keep`.
      if (meterWindow.size() > keep) meterWindow.erase(meterWindow.begin(), meterWindow.end() - std::ptrdiff_t(keep));
      // Checked after the window is updated: the meters go on following the input until the failed
      // session is finished.
      if (failure) return;
    }
#ifdef BRIVAN_HAS_GSTREAMER
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, values * sizeof(std::int16_t), nullptr);
    gst_buffer_fill(buffer, 0, chunk.samples, values * sizeof(std::int16_t));
    // fetch_add returns the count before this chunk, which is the chunk's first frame. Timestamps
    // therefore follow the frames heard, not the clock, and a pause leaves no gap: at 44100 Hz,
    // frame 44100 is stamped 1 s however long the recorder was paused.
    const std::uint64_t first = framesHeard.fetch_add(chunk.frameCount);
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(first, GST_SECOND, std::uint64_t(inputRate));
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(chunk.frameCount, GST_SECOND, std::uint64_t(inputRate));
    // Takes over the buffer reference, so there is no unref here.
    gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
#else
    framesHeard += chunk.frameCount;
#endif
  }

#ifdef BRIVAN_HAS_GSTREAMER
  static GstFlowReturn onConverted(GstAppSink* appsink, gpointer self) {
    gst::StreamingCallback callback(self);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    // No sample means the stream has ended or the sink has been stopped.
    if (!sample) return GST_FLOW_EOS;
    if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        static_cast<Session*>(self)->write(map.data, map.size);
        gst_buffer_unmap(buffer, &map);
      }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  // A sync handler runs on whichever thread posts the message, so it only notes the error.
  // GST_BUS_PASS leaves the message on the bus for other readers.
  static GstBusSyncReply onMessage(GstBus*, GstMessage* message, gpointer self) {
    gst::StreamingCallback callback(self);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      static_cast<Session*>(self)->fail(
          Error::make(kDomain, 41, std::string("The recording failed: ") + (error ? error->message : "unknown error")));
      if (error) g_error_free(error);
    }
    return GST_BUS_PASS;
  }
#endif

  // On any error the session is destroyed on return, and its destructor takes down whatever part
  // of the pipeline exists.
  static Result<std::unique_ptr<Session>> open(const std::filesystem::path& path, const Format& format) {
    auto s = std::make_unique<Session>();
    s->path = path;
    s->inputRate = AudioInput::shared().sampleRate();
    s->inputChannels = AudioInput::shared().channelCount();
#ifdef BRIVAN_HAS_GSTREAMER
    // The converter is built before the file, so a failure leaves no file behind.
    auto built = gst::parseLaunch(
        "appsrc name=src format=time block=false max-bytes=0 caps=audio/x-raw,format=S16LE,layout=interleaved,rate=" +
        std::to_string(s->inputRate) + ",channels=" + std::to_string(s->inputChannels) +
        " ! audioconvert ! audioresample ! audio/x-raw,layout=interleaved,format=" + gstFormatOf(format) +
        ",rate=" + std::to_string(format.sampleRate) + ",channels=" + std::to_string(format.channels) +
        " ! appsink name=sink sync=false");
    if (!built.ok()) return built.error();
    s->pipeline = built.value();
    s->source = gst_bin_get_by_name(GST_BIN(s->pipeline), "src");
    s->sink = gst_bin_get_by_name(GST_BIN(s->pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Session::onConverted;
    // The session outlives its pipeline (torn down in the destructor), so the raw pointer is safe.
    gst_app_sink_set_callbacks(GST_APP_SINK(s->sink), &callbacks, s.get(), nullptr);
    GstBus* bus = gst_element_get_bus(s->pipeline);
    gst_bus_set_sync_handler(bus, &Session::onMessage, s.get(), nullptr);
    gst_object_unref(bus);
#else
    (void)format;
    return Error::make(kDomain, 42, "This build has no media backend for recordings.");
#endif
    // A new file of the user's own: what was at the path goes (a link is removed, not followed).
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    auto created = files::createPrivateFile(path);
    if (created.ok()) {
      // On success the FILE owns the descriptor and fclose closes it; on failure the descriptor is
      // still ours to close.
      s->file = ::fdopen(created.value(), "wb");
      if (!s->file) ::close(created.value());
    }
    if (!s->file) {
      const int e = created.ok() ? errno : int(created.error().code);
      if (created.ok()) std::filesystem::remove(path, ignored);
      return Error::make(kPOSIXErrorDomain, e, "The file “" + path.filename().string() + "” could not be created: " +
                                                   std::strerror(e));
    }
    // The header goes in before the pipeline starts, because from then on the converter's thread
    // appends samples to the same file.
    const auto header = cafHeader(format);
    if (std::fwrite(header.data(), 1, header.size(), s->file) != header.size()) {
      const int e = errno;
      s->closeAndRemove();
      return Error::make(kPOSIXErrorDomain, e, "The file “" + path.filename().string() + "” could not be written.");
    }
#ifdef BRIVAN_HAS_GSTREAMER
    // Comes before the state change, since that starts the threads that call onConverted and
    // onMessage with this session.
    gst::handToStreamingThreads(s.get());
    if (gst_element_set_state(s->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      s->closeAndRemove();
      return Error::make(kDomain, 41, "The recording's converter did not start.");
    }
#endif
    return s;
  }

  // Drains the converter and completes the file's header; an error (and no file) when anything failed.
  Status complete(Duration timeout) {
#ifdef BRIVAN_HAS_GSTREAMER
    // The converter's threads and its bus handler may note a failure meanwhile: read it under the lock.
    if (!failed()) {
      // End of stream makes the converter push out the samples it still holds; without the wait
      // the tail of the recording would be lost. A recording that has already failed skips this,
      // as its file is removed anyway.
      gst_app_src_end_of_stream(GST_APP_SRC(source));
      if (auto drained = gst::waitForEndOfStream(pipeline, timeout); !drained.ok()) fail(drained.error());
    }
    // Stopping the pipeline waits for its streaming threads, so no write can follow. The mutex
    // must not be held here: a thread waiting for it inside write could never finish.
    gst_element_set_state(pipeline, GST_STATE_NULL);
#else
    (void)timeout;
#endif
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) {
      std::vector<std::uint8_t> size;
      // The chunk's size includes the 4-byte edit count: one second of 16-bit mono at 44100 Hz is
      // 88200 bytes, stored as 88204.
      putBE(size, bytesWritten + 4, 8);
      bool ok = std::fflush(file) == 0 && std::fseek(file, kDataSizeOffset, SEEK_SET) == 0 &&
                std::fwrite(size.data(), 1, size.size(), file) == size.size() && std::fflush(file) == 0;
      // fclose stands first so that the file is closed even when an earlier step failed; its own
      // result counts too, since closing can report a write error.
      ok = (std::fclose(file) == 0) && ok;
      file = nullptr;
      // Set directly, because fail would lock the mutex already held here. The caller learns of it
      // from the returned status.
      if (!ok) failure = Error::make(kPOSIXErrorDomain, errno ? errno : EIO,
                                     "The recording “" + path.filename().string() + "” could not be completed.");
    }
    if (failure) {
      closeAndRemoveLocked();
      return *failure;
    }
    return Ok{};
  }

  void closeAndRemove() {
    std::lock_guard<std::mutex> lock(mutex);
    closeAndRemoveLocked();
  }
  // The caller holds the mutex. Clearing `file` makes later writes from a converter that is still
  // running do nothing.
  void closeAndRemoveLocked() {
    if (file) std::fclose(file);
    file = nullptr;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }

  ~Session() {
#ifdef BRIVAN_HAS_GSTREAMER
    if (pipeline) {
      // The pipeline stops before anything is released, because its threads use this session and
      // its file.
      gst_element_set_state(pipeline, GST_STATE_NULL);
      GstBus* bus = gst_element_get_bus(pipeline);
      gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
      gst_object_unref(bus);
      gst_object_unref(source);
      gst_object_unref(sink);
      gst_object_unref(pipeline);
      gst::takeBackFromStreamingThreads(this);
    }
#endif
    if (file) std::fclose(file);
  }
};

// --- The recorder ---

Result<std::shared_ptr<AudioRecorder>> AudioRecorder::initWithURL_settings_error(const Url& url, const Json& settings) {
  if (url.scheme() != "file" || url.path().empty())
    return Error::make(kDomain, 43, "The recorder needs a file URL, not “" + url.absoluteString() + "”.");
  // The URL's path is percent-encoded: "/tmp/My%20Note.caf" names the file "/tmp/My Note.caf".
  return initWithURL_settings_error(std::filesystem::path(percentDecode(url.path())), settings);
}

// Checks the request and builds the recorder without touching the disk. Null settings mean the
// defaults of Format, and a key that is absent leaves its default in place.
Result<std::shared_ptr<AudioRecorder>> AudioRecorder::initWithURL_settings_error(const std::filesystem::path& file,
                                                                                 const Json& settings) {
  if (!settings.is_object() && !settings.is_null()) return settingsError("with settings that are not a dictionary");
  if (file.empty() || file.filename().empty()) return Error::make(kDomain, 43, "The recorder needs a file.");
  std::string extension = file.extension().string();
  // Lowercased so that ".CAF" is accepted too; a name without an extension is refused.
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (extension != ".caf") return settingsError("into a “" + extension + "” file (it writes “.caf” files)");
  using namespace audio_settings;
  const Json s = settings.is_object() ? settings : Json::object();
  Format f;
  if (json::member(s, kFormatID) && json::integerForKey(s, kFormatID) != kFormatLinearPCM)
    return settingsError("in a format other than linear PCM");
  if (json::member(s, kSampleRate)) {
    const double rate = json::doubleForKey(s, kSampleRate);
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    // Fractional rates such as 44100.5 are refused because the format keeps an int.
    if (!(rate >= 8000 && rate <= 192000) || rate != std::floor(rate)) return settingsError("at that sample rate");
    f.sampleRate = int(rate);
  }
  if (json::member(s, kNumberOfChannels)) {
    f.channels = int(json::integerForKey(s, kNumberOfChannels));
    // The meter arrays are handled as two entries, so allowing more channels means enlarging them
    // as well.
    if (f.channels < 1 || f.channels > 2) return settingsError("with that number of channels");
  }
  // Read before the bit depth, because 64 bits is accepted for float only.
  f.isFloat = json::member(s, kLinearPCMIsFloat) && json::boolForKey(s, kLinearPCMIsFloat);
  f.isBigEndian = json::member(s, kLinearPCMIsBigEndian) && json::boolForKey(s, kLinearPCMIsBigEndian);
  if (json::member(s, kLinearPCMBitDepth)) {
    const long long bits = json::integerForKey(s, kLinearPCMBitDepth);
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && !(f.isFloat && bits == 64))
      return settingsError("with that bit depth");
    f.bitsPerChannel = int(bits);
  }
  // Float samples exist in 32 and 64 bits only; a float request at another depth keeps the float.
  if (f.isFloat && f.bitsPerChannel != 64) f.bitsPerChannel = 32;
  return std::shared_ptr<AudioRecorder>(new AudioRecorder(file, s, f));
}

AudioRecorder::AudioRecorder(std::filesystem::path file, Json settings, Format format)
    : m_file(std::move(file)), m_settings(std::move(settings)), m_format(format) {}

// An unfinished recording is completed, not discarded, though the delegate is not told and an
// error goes unreported. The wait for the converter is given 2 seconds.
AudioRecorder::~AudioRecorder() {
  m_subscription.reset();
  if (m_session) (void)m_session->complete(seconds(2));
}

// Does nothing when a session is already open. Otherwise it replaces any file at m_file, so
// preparing or recording again after stop overwrites the earlier recording.
bool AudioRecorder::prepareToRecord() {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (m_session) return true;
  auto opened = Session::open(m_file, m_format);
  if (!opened.ok()) {
    m_lastError = opened.error();
    return false;
  }
  m_session = std::move(opened.value());
  // Write failures happen on the converter's thread; the recorder hears of them on the main thread.
  std::weak_ptr<AudioRecorder> weak = weak_from_this();
  Session* session = m_session.get();
  m_session->onFailure = [weak, session](Error error) {
    RunLoop::main().async([weak, session, error] {
      // A report may arrive after the recorder has gone or after finishSession has taken the
      // session out; the comparison drops it then. The raw pointer is only compared, never
      // followed.
      if (auto self = weak.lock(); self && self->m_session.get() == session) self->onChunkFailure(error);
    });
  };
  return true;
}

// Also resumes after pause: the session is still open, so new chunks continue the same file.
bool AudioRecorder::record() {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (m_subscription) return true;
  if (!prepareToRecord()) return false;
  // The subscription is released before the session goes (pause, stop, destructor), so the raw
  // session pointer stays valid for every call.
  Session* session = m_session.get();
  auto sub = AudioInput::shared().subscribe([session](const AudioChunk& chunk) { session->heard(chunk); },
                                            [session](const Error& why) { session->inputStopped(why); });
  if (!sub.ok()) {
    // The session stays open, so record can be tried again.
    m_lastError = sub.error();
    return false;
  }
  m_subscription = std::move(sub.value());
  return true;
}

void AudioRecorder::pause() {
  PLATFORM_ASSERT_MAIN_THREAD();
  // Unsubscribing first keeps a further chunk from refilling the window cleared below.
  m_subscription.reset();
  if (m_session) {
    std::lock_guard<std::mutex> lock(m_session->mutex);
    m_session->meterWindow.clear();
  }
}

// Also ends a paused recording, or one only prepared, which leaves a file without samples.
void AudioRecorder::stop() {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (!m_session) return;
  finishSession(true);
}

// Needs an open session; both callers check for it.
bool AudioRecorder::finishSession(bool tellDelegate) {
  m_subscription.reset();
  // Taken out of the member before anything else, so the recorder already counts as having no
  // session when the delegate is called and may be started again from there.
  auto session = std::move(m_session);
  Status done = session->complete(seconds(3));
  session.reset();
  if (!done.ok()) m_lastError = done.error();
  for (int c = 0; c < 2; ++c) m_average[c] = m_peak[c] = -160.f;
  if (tellDelegate)
    if (auto delegate = m_delegate.lock()) delegate->audioRecorderDidFinishRecording_successfully(*this, done.ok());
  return done.ok();
}

// The delegate hears of the error first, then of an unsuccessful finish. Its first call may
// already have stopped the recorder, which is why m_session is tested again.
void AudioRecorder::onChunkFailure(Error error) {
  m_lastError = error;
  if (auto delegate = m_delegate.lock()) delegate->audioRecorderEncodeErrorDidOccur_error(*this, error);
  if (m_session) finishSession(true);
}

bool AudioRecorder::isRecording() const { return m_subscription != nullptr; }

Duration AudioRecorder::currentTime() const {
  if (!m_session) return Duration(0);
  // Time by frames heard, so pauses do not count: 66150 frames at 44100 Hz are 1.5 s. After stop
  // it is 0.
  return Duration(double(m_session->framesHeard.load()) / m_session->inputRate);
}

bool AudioRecorder::deleteRecording() {
  PLATFORM_ASSERT_MAIN_THREAD();
  // A prepared or paused session is discarded below without being completed, so the delegate is
  // not told.
  if (isRecording()) return false;
  if (m_session) {
    m_session->closeAndRemove();
    m_session.reset();
  }
  std::error_code ec;
  return std::filesystem::remove(m_file, ec);
}

bool AudioRecorder::meteringEnabled() const { return m_meteringEnabled; }
// Affects updateMeters only; heard fills the window either way.
void AudioRecorder::setMeteringEnabled(bool enabled) { m_meteringEnabled = enabled; }

void AudioRecorder::updateMeters() {
  PLATFORM_ASSERT_MAIN_THREAD();
  // Silence first, so each early return below leaves the meters at -160.
  for (int c = 0; c < 2; ++c) m_average[c] = m_peak[c] = -160.f;
  if (!m_meteringEnabled || !m_session || !isRecording()) return;
  std::vector<std::int16_t> window;
  {
    std::lock_guard<std::mutex> lock(m_session->mutex);
    // Copied so that the input thread does not wait on the mutex during the arithmetic.
    window = m_session->meterWindow;
  }
  const int inputChannels = m_session->inputChannels;
  if (window.empty()) return;
  const std::size_t frames = window.size() / std::size_t(inputChannels);
  for (int c = 0; c < m_format.channels; ++c) {
    const int from = std::min(c, inputChannels - 1);  // a mono microphone fills every channel
    double sum = 0, peak = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      const double v = window[i * std::size_t(inputChannels) + std::size_t(from)];
      sum += v * v;
      peak = std::max(peak, std::abs(v));
    }
    // Average is the root mean square, peak the largest magnitude: a sine reaching 16384 reads
    // about -9 dB average and -6 dB peak. Both are taken from the input's samples, before
    // conversion.
    m_average[c] = decibels(std::sqrt(sum / double(frames)));
    m_peak[c] = decibels(peak);
  }
}

float AudioRecorder::averagePowerForChannel(int channelNumber) const {
  // The value from the last updateMeters call; a channel outside the format reads as silence.
  return channelNumber >= 0 && channelNumber < m_format.channels ? m_average[channelNumber] : -160.f;
}

float AudioRecorder::peakPowerForChannel(int channelNumber) const {
  return channelNumber >= 0 && channelNumber < m_format.channels ? m_peak[channelNumber] : -160.f;
}

// The latest failure; a later successful recording does not clear it.
std::optional<Error> AudioRecorder::lastError() const { return m_lastError; }

}  // namespace platform
