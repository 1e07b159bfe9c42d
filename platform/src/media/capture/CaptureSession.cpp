/*
 * Runs at most one camera and one microphone and hands their pictures and sound to the outputs and
 * preview layers that joined. Starting opens the camera, waits for a first picture and then gives
 * the stream to a capture thread, while sound arrives through callbacks. Changing the preset or
 * the inputs of a running session stops and starts it, at once or when the outermost configuration
 * is committed. The state lives in a shared core with two locks: runMutex is taken before mutex,
 * and outputs and layers are called with mutex released so that they may query the session.
 */
#include "platform/media/CaptureSession.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "CameraSource.h"
#include "FrameTransforms.h"
#include "platform/core/NotificationCenter.h"
#include "platform/foundation/Log.h"
#include "platform/media/AudioInput.h"
#include "platform/media/CaptureOutput.h"
#include "platform/media/CaptureVideoPreviewLayer.h"
#include "platform/testing/SimulatedMedia.h"

namespace platform {

namespace media_detail {

// Kept apart from CaptureSession so that the capture thread can own it. That thread holds the core
// and the core holds the thread, a cycle that ends when the thread's function returns or
// stopRunning joins it.
struct SessionCore {
  mutable std::mutex mutex;
  std::string preset = CaptureSessionPresetHigh;
  std::vector<std::shared_ptr<CaptureInput>> inputs;
  std::vector<std::shared_ptr<CaptureOutput>> outputs;
  // Weak, so a session does not keep a layer alive; expired entries are skipped on delivery and
  // swept out by removePreviewLayer.
  std::vector<std::weak_ptr<CaptureVideoPreviewLayer>> layers;
  // Counts nested beginConfiguration calls; above zero, a change that needs a restart just sets
  // restartWhenCommitted.
  int configurationDepth = 0;
  bool restartWhenCommitted = false;
  bool running = false;
  std::optional<Error> lastError;
  Size frameSize;
  // Atomic because the capture thread counts, and deliveredFrameCount reads, without taking the
  // mutex.
  std::atomic<long> delivered{0};
  std::jthread captureThread;
  std::shared_ptr<void> audioSubscription;
  std::shared_ptr<std::atomic<bool>> audioEnded;  // the subscription's microphone stopped by itself
  // Serialises start and stop, so that a stop never overtakes a start that is still opening the camera.
  std::mutex runMutex;
};

}  // namespace media_detail

namespace {

using media_detail::SessionCore;

Error captureError(long code, std::string description) {
  return Error::make(kCaptureErrorDomain, code, std::move(description));
}

// The caller must hold core.mutex. The first match is enough, since canAddInput refuses a second
// device of the same media type.
std::shared_ptr<CaptureDevice> deviceOfType(const SessionCore& core, MediaType type) {
  for (auto& input : core.inputs)
    if (auto* di = dynamic_cast<CaptureDeviceInput*>(input.get()); di && di->device()->mediaType() == type)
      return di->device();
  return nullptr;
}

// Feeds the microphone to the outputs for as long as the session runs; a microphone that stops by
// itself is dropped and the outputs are told. The callbacks hold the core weakly: the subscription is
// released (and the input stops calling) before the core goes.
Status subscribeMicrophone(const std::shared_ptr<SessionCore>& core) {
  std::weak_ptr<SessionCore> weakCore = core;
  // Each subscription gets its own flag. The value says whether the microphone has ended, and the
  // pointer tells this subscription from a later one.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto subscribed = media_detail::subscribeMicrophone(
      [weakCore](const AudioChunk& chunk) {
        auto c = weakCore.lock();
        if (!c) return;
        std::vector<std::shared_ptr<CaptureOutput>> outs;
        {
          std::lock_guard lock(c->mutex);
          // A chunk that arrives after the session stopped, or before it was marked running, is
          // dropped.
          if (!c->running) return;
          // The list is copied so that the outputs can be called without the lock; one that asks
          // the session for something would otherwise deadlock.
          outs = c->outputs;
        }
        for (auto& o : outs) o->sessionDidOutputAudio(chunk);
      },
      [weakCore, ended](const Error& why) {
        *ended = true;
        auto c = weakCore.lock();
        if (!c) return;
        // Declared outside the locked block, so the subscription is released after the mutex is
        // free, on the early return as well.
        std::shared_ptr<void> gone;  // released here, which the end handler may do
        std::vector<std::shared_ptr<CaptureOutput>> outs;
        {
          std::lock_guard lock(c->mutex);
          // Pointers are compared, so a late end of an old microphone cannot drop the subscription
          // that resumeMicrophone has put in its place.
          if (c->audioEnded == ended) gone = std::move(c->audioSubscription);
          if (!c->running) return;
          outs = c->outputs;
        }
        log::warning("media", "the capture session goes on without sound: " + why.description);
        for (auto& o : outs) o->sessionDidLoseAudio();
      });
  if (!subscribed.ok()) return subscribed.error();
  // The subscription and its flag are stored together, so whoever finds a subscription under the
  // lock also finds a flag to read.
  std::lock_guard lock(core->mutex);
  core->audioSubscription = subscribed.value();
  core->audioEnded = ended;
  return Ok{};
}

// Call this with the core's mutex released, since an observer may well ask the session for its
// state.
void postRuntimeError(const Error& error) {
  log::warning("media", "capture session failed: " + error.description);
  NotificationCenter::defaultCenter().post(CaptureSessionRuntimeErrorNotification,
                                           {{"error", error.description}, {"code", error.code}});
}


// Whichever session holds an input or output: one at a time.
std::mutex g_membershipMutex;
// Allocated once and not destroyed, so a session that ends during program exit can still reach it.
// The addresses serve as identities and are not followed; one left behind would block a new object
// that happened to get the same address. Hold g_membershipMutex while using the list.
std::vector<const void*>& members() {
  static auto* v = new std::vector<const void*>();
  return *v;
}
bool isMember(const void* p) {
  auto& m = members();
  return std::find(m.begin(), m.end(), p) != m.end();
}

}  // namespace

// The one table of known presets: canSetSessionPreset is a lookup here, and startRunning relies on
// the stored preset being found. A new preset needs just a row.
std::optional<Size> CaptureSession::frameSizeForPreset(const std::string& preset) {
  static const std::pair<const char*, Size> kPresets[] = {
      {CaptureSessionPreset352x288, {352, 288}},   {CaptureSessionPreset640x480, {640, 480}},
      {CaptureSessionPreset1280x720, {1280, 720}}, {CaptureSessionPreset1920x1080, {1920, 1080}},
      {CaptureSessionPresetPhoto, {1280, 960}},    {CaptureSessionPresetHigh, {1280, 720}},
      {CaptureSessionPresetMedium, {480, 360}},    {CaptureSessionPresetLow, {192, 144}},
  };
  for (const auto& [name, size] : kPresets)
    if (preset == name) return size;
  return std::nullopt;
}

// Sessions must be owned by a shared_ptr, because rebuildConnections calls shared_from_this.
std::shared_ptr<CaptureSession> CaptureSession::create() {
  return std::shared_ptr<CaptureSession>(new CaptureSession());
}

CaptureSession::CaptureSession() : m_core(std::make_shared<SessionCore>()) {}

CaptureSession::~CaptureSession() {
  // Stopping comes first, so that no thread or microphone callback is using the outputs while they
  // are detached.
  stopRunning();
  std::vector<std::shared_ptr<CaptureOutput>> outputs;
  std::vector<std::shared_ptr<CaptureInput>> inputs;
  {
    std::lock_guard lock(m_core->mutex);
    outputs.swap(m_core->outputs);
    inputs.swap(m_core->inputs);
  }
  for (auto& o : outputs) {
    o->willLeaveSession();
    // Outputs are detached directly, not through rebuildConnections, because shared_from_this
    // throws once the last owner has gone.
    o->setSessionState(nullptr, {});
  }
  releaseMembership(inputs, outputs);
}

std::string CaptureSession::sessionPreset() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->preset;
}

bool CaptureSession::canSetSessionPreset(const std::string& preset) const {
  return frameSizeForPreset(preset).has_value();
}

Status CaptureSession::setSessionPreset(const std::string& preset) {
  if (!canSetSessionPreset(preset)) return captureError(kCaptureErrorInvalidArgument, "unknown session preset \"" + preset + "\"");
  bool restart;
  {
    std::lock_guard lock(m_core->mutex);
    // Setting the current preset again costs no restart.
    if (m_core->preset == preset) return Ok{};
    m_core->preset = preset;
    restart = m_core->running;
    // Inside a configuration the restart is put off, so several changes between begin and commit
    // lead to one restart.
    if (restart && m_core->configurationDepth > 0) m_core->restartWhenCommitted = true, restart = false;
  }
  if (restart) {
    // The picture size is fixed when the camera is opened, so a new preset needs a new stream. If
    // the start fails, this method still returns Ok; the failure is found in lastRuntimeError and
    // in the posted notification.
    stopRunning();
    (void)startRunning();
  }
  return Ok{};
}

std::vector<std::shared_ptr<CaptureInput>> CaptureSession::inputs() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->inputs;
}

// Takes the membership lock alone. In this class that lock and the core's mutex are held one after
// the other, never nested, so there is no order between them to keep.
void CaptureSession::releaseMembership(const std::vector<std::shared_ptr<CaptureInput>>& inputs,
                                       const std::vector<std::shared_ptr<CaptureOutput>>& outputs) {
  std::lock_guard m(g_membershipMutex);
  auto& v = members();
  for (auto& i : inputs) v.erase(std::remove(v.begin(), v.end(), static_cast<const void*>(i.get())), v.end());
  for (auto& o : outputs) v.erase(std::remove(v.begin(), v.end(), static_cast<const void*>(o.get())), v.end());
}

// Refuses null and other kinds of input, since the cast gives null for both, and also a missing
// device, an input already in a session and a second device of the same media type.
bool CaptureSession::canAddInput(const std::shared_ptr<CaptureInput>& input) const {
  auto* di = dynamic_cast<CaptureDeviceInput*>(input.get());
  if (!di || !di->device()->isConnected()) return false;
  {
    std::lock_guard m(g_membershipMutex);
    if (isMember(input.get())) return false;
  }
  std::lock_guard lock(m_core->mutex);
  return deviceOfType(*m_core, di->device()->mediaType()) == nullptr;
}

Status CaptureSession::addInput(const std::shared_ptr<CaptureInput>& input) {
  if (!canAddInput(input)) return captureError(kCaptureErrorInvalidArgument, "the session cannot take this input");
  // A static cast is enough, because canAddInput has already checked the type.
  auto* di = static_cast<CaptureDeviceInput*>(input.get());
  {
    std::lock_guard m(g_membershipMutex);
    members().push_back(input.get());
  }
  bool restart = false;
  {
    std::lock_guard lock(m_core->mutex);
    m_core->inputs.push_back(input);
    if (di->device()->mediaType() == MediaType::Video && m_core->running) restart = true;
    if (di->device()->mediaType() == MediaType::Audio && m_core->running) restart = true;
    if (restart && m_core->configurationDepth > 0) m_core->restartWhenCommitted = true, restart = false;
  }
  // Connections are rebuilt before the restart, so the outputs already see the new device when
  // they are told that the session started.
  rebuildConnections();
  if (restart) {
    stopRunning();
    (void)startRunning();
  }
  return Ok{};
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureInput>& input) {
  bool found = false, restart = false;
  {
    std::lock_guard lock(m_core->mutex);
    auto it = std::find(m_core->inputs.begin(), m_core->inputs.end(), input);
    if (it != m_core->inputs.end()) {
      m_core->inputs.erase(it);
      found = true;
      restart = m_core->running;
      if (restart && m_core->configurationDepth > 0) m_core->restartWhenCommitted = true, restart = false;
    }
  }
  // Leaving here matters for an input held by another session: going on would erase that session's
  // claim to it.
  if (!found) return;
  {
    std::lock_guard m(g_membershipMutex);
    auto& v = members();
    v.erase(std::remove(v.begin(), v.end(), input.get()), v.end());
  }
  rebuildConnections();
  if (restart) {
    stopRunning();
    (void)startRunning();
  }
}

std::vector<std::shared_ptr<CaptureOutput>> CaptureSession::outputs() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->outputs;
}

bool CaptureSession::canAddOutput(const std::shared_ptr<CaptureOutput>& output) const {
  if (!output) return false;
  {
    std::lock_guard m(g_membershipMutex);
    if (isMember(output.get())) return false;
  }
  std::lock_guard lock(m_core->mutex);
  const CaptureOutput& candidate = *output;
  // One output of each concrete class is allowed. typeid on a reference gives the dynamic type, so
  // two different subclasses of CaptureOutput can sit side by side.
  for (auto& o : m_core->outputs) {
    const CaptureOutput& present = *o;
    if (typeid(present) == typeid(candidate)) return false;
  }
  return true;
}

// No restart is needed, as the capture thread copies the output list for each frame and so finds
// the newcomer by itself. The output hears didJoinSession last, when its session and connections
// are in place.
Status CaptureSession::addOutput(const std::shared_ptr<CaptureOutput>& output) {
  if (!canAddOutput(output)) return captureError(kCaptureErrorInvalidArgument, "the session cannot take this output");
  {
    std::lock_guard m(g_membershipMutex);
    members().push_back(output.get());
  }
  {
    std::lock_guard lock(m_core->mutex);
    m_core->outputs.push_back(output);
  }
  rebuildConnections();
  output->didJoinSession();
  return Ok{};
}

void CaptureSession::removeOutput(const std::shared_ptr<CaptureOutput>& output) {
  {
    std::lock_guard lock(m_core->mutex);
    auto it = std::find(m_core->outputs.begin(), m_core->outputs.end(), output);
    if (it == m_core->outputs.end()) return;
    m_core->outputs.erase(it);
  }
  // Called before the output is detached, so that it can still reach its session and connections
  // while it winds up.
  output->willLeaveSession();
  output->setSessionState(nullptr, {});
  std::lock_guard m(g_membershipMutex);
  auto& v = members();
  v.erase(std::remove(v.begin(), v.end(), output.get()), v.end());
}

void CaptureSession::beginConfiguration() {
  std::lock_guard lock(m_core->mutex);
  ++m_core->configurationDepth;
}

void CaptureSession::commitConfiguration() {
  bool restart = false;
  {
    std::lock_guard lock(m_core->mutex);
    // A commit without a matching begin is ignored, which keeps the depth from going below zero.
    if (m_core->configurationDepth == 0) return;
    // With two nested begins the first commit takes the depth from 2 to 1 and does nothing more;
    // the second reaches 0 and applies a pending restart.
    if (--m_core->configurationDepth == 0) {
      // Whether the session runs is checked again, since it may have been stopped during the
      // configuration; the request is then forgotten, as the next start reads the new settings
      // anyway.
      restart = m_core->restartWhenCommitted && m_core->running;
      m_core->restartWhenCommitted = false;
    }
  }
  if (restart) {
    stopRunning();
    (void)startRunning();
  }
}

// Works out the links afresh from the current inputs. It copies what it needs under the lock and
// then calls outputs and layers without it, so the caller must not hold the core's mutex.
void CaptureSession::rebuildConnections() {
  std::vector<std::shared_ptr<CaptureOutput>> outputs;
  std::vector<std::shared_ptr<CaptureVideoPreviewLayer>> layers;
  std::shared_ptr<CaptureDevice> camera, microphone;
  {
    std::lock_guard lock(m_core->mutex);
    outputs = m_core->outputs;
    for (auto& weak : m_core->layers)
      if (auto l = weak.lock()) layers.push_back(l);
    camera = deviceOfType(*m_core, MediaType::Video);
    microphone = deviceOfType(*m_core, MediaType::Audio);
  }
  auto self = shared_from_this();
  for (auto& output : outputs) {
    std::vector<std::shared_ptr<CaptureConnection>> connections;
    for (auto [type, device] : {std::pair{MediaType::Video, camera}, std::pair{MediaType::Audio, microphone}}) {
      // An output gets a link just for a media type that it takes and that has a device; with a
      // camera alone, an output taking both gets one connection.
      if (!device || !output->takesMediaType(type)) continue;
      // Keep a connection that still links the same device, with what its user set on it.
      auto existing = output->connectionWithMediaType(type);
      if (existing && existing->device() == device) connections.push_back(existing);
      else connections.push_back(std::make_shared<CaptureConnection>(type, device, output->defaultVideoOrientation(), false));
    }
    output->setSessionState(self, std::move(connections));
  }
  // Layers are told even when the camera is unchanged, and get null when there is none.
  for (auto& layer : layers) layer->sessionDidChangeVideoDevice(camera);
}

// Holds runMutex from start to end, so a stop requested meanwhile waits until the camera is open
// or has failed. A session that already runs returns Ok untouched.
Status CaptureSession::startRunning() {
  auto core = m_core;
  std::lock_guard run(core->runMutex);
  std::shared_ptr<CaptureDevice> camera, microphone;
  Size size;
  {
    std::lock_guard lock(core->mutex);
    if (core->running) return Ok{};
    // A capture thread that ended on its own (a failure) is joined before a new one starts.
    if (core->captureThread.joinable()) core->captureThread.join();
    camera = deviceOfType(*core, MediaType::Video);
    microphone = deviceOfType(*core, MediaType::Audio);
    size = *frameSizeForPreset(core->preset);
  }

  // Used up to the first picture, while running is still false, so a failed start has no outputs
  // to tell; it records the error, posts it and returns it.
  auto fail = [&](Error error) -> Status {
    {
      std::lock_guard lock(core->mutex);
      core->lastError = error;
    }
    postRuntimeError(error);
    return error;
  };

  std::unique_ptr<media_detail::CameraStream> stream;
  media_detail::CameraFrame first;
  // A camera is optional: without one the session still counts as running, with sound if there is
  // a microphone, and no capture thread is made.
  if (camera) {
    if (!camera->isConnected()) return fail(captureError(kCaptureErrorDeviceWasDisconnected, "the camera is gone"));
    const auto status = CaptureDevice::authorizationStatusForMediaType(MediaType::Video);
    if (status == AuthorizationStatus::Denied || status == AuthorizationStatus::Restricted)
      return fail(captureError(kCaptureErrorApplicationIsNotAuthorizedToUseDevice, "the camera may not be used"));
    if (!camera->source()) return fail(captureError(kCaptureErrorDeviceIsNotAvailable, "the camera has no source"));
    auto opened = camera->source()->open(int(size.width), int(size.height));
    if (!opened.ok()) return fail(opened.error());
    stream = std::move(opened.value());
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(testing::SimulatedMedia::stallTimeout());
    // The first picture is awaited here so that a dead camera makes the start itself fail. An
    // empty stop token can never be triggered, so the deadline is what bounds this wait.
    auto frame = stream->nextFrame(deadline, std::stop_token{});
    if (!frame.ok()) return fail(frame.error());
    if (!frame->pixels) return fail(captureError(kCaptureErrorNoDataCaptured, "the camera delivered no picture in time"));
    first = std::move(frame.value());
  }

  std::vector<std::shared_ptr<CaptureOutput>> outputs;
  {
    std::lock_guard lock(core->mutex);
    // Must be set before the microphone is subscribed, because its callback drops sound while
    // running is false.
    core->running = true;
    core->lastError.reset();
    core->frameSize = camera ? size : Size{0, 0};
    core->delivered = 0;
    outputs = core->outputs;
  }
  // Outputs hear of the start before the capture thread exists, so no picture reaches them
  // earlier.
  for (auto& o : outputs) o->sessionDidStartRunning();

  if (microphone) {
    // Unlike a camera failure, a microphone failure is just logged and the session goes on.
    if (auto subscribed = subscribeMicrophone(core); !subscribed.ok())
      log::warning("media", "capture session runs without sound: " + subscribed.error().description);
  }

  if (stream) {
    // Read again for each frame, so a change of zoom shows on the next picture without a restart.
    auto zoomOf = [camera] { return camera->videoZoomFactor(); };
    // Held while the thread is stored: its first delivery needs the same mutex, so no output is
    // called before captureThread is in place.
    std::lock_guard lock(core->mutex);
    core->captureThread = std::jthread([core, stream = std::move(stream), first = std::move(first),
                                        zoomOf](std::stop_token stop) mutable {
      auto deliver = [&](media_detail::CameraFrame& frame) {
        std::shared_ptr<const PixelBuffer> pixels = media_detail::zoomedFrame(std::move(frame.pixels), zoomOf());
        std::vector<std::shared_ptr<CaptureOutput>> outs;
        std::vector<std::shared_ptr<CaptureVideoPreviewLayer>> layers;
        {
          std::lock_guard l(core->mutex);
          // Copied for each frame, so outputs and layers can come and go while the session runs,
          // and they are called without the lock.
          outs = core->outputs;
          for (auto& weak : core->layers)
            if (auto layer = weak.lock()) layers.push_back(layer);
        }
        for (auto& o : outs) o->sessionDidOutputVideoFrame(pixels, frame.time);
        for (auto& layer : layers) layer->sessionDidOutputVideoFrame(pixels);
        ++core->delivered;
      };
      // The picture that startRunning waited for is delivered too, not thrown away.
      deliver(first);
      while (!stop.stop_requested()) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  testing::SimulatedMedia::stallTimeout());
        auto frame = stream->nextFrame(deadline, stop);
        // A stopped wait also returns an empty frame, so this check must come before the result is
        // judged; otherwise an ordinary stop would be reported as a lost camera.
        if (stop.stop_requested()) break;
        if (frame.ok() && frame->pixels) {
          deliver(frame.value());
          continue;
        }
        // The camera failed or went silent: the session stops and says why.
        Error error = frame.ok() ? captureError(kCaptureErrorDeviceWasDisconnected, "the camera stopped delivering pictures")
                                 : frame.error();
        std::vector<std::shared_ptr<CaptureOutput>> outs;
        std::shared_ptr<void> subscription;
        {
          std::lock_guard l(core->mutex);
          // A later stopRunning finds running false and so does not tell the outputs a second
          // time; it still joins this finished thread.
          core->running = false;
          core->lastError = error;
          outs = core->outputs;
          subscription = std::move(core->audioSubscription);
        }
        // The microphone and then the camera are let go outside the lock, before the outputs hear
        // of the stop.
        subscription.reset();
        stream.reset();
        for (auto& o : outs) o->sessionDidStopRunning(error);
        postRuntimeError(error);
        return;
      }
      stream.reset();
    });
  }
  NotificationCenter::defaultCenter().post(CaptureSessionDidStartRunningNotification);
  return Ok{};
}

// Must not be called from the capture thread, for instance by an output handling a frame, because
// the thread would then join itself. The same goes for the methods that restart the session.
void CaptureSession::stopRunning() {
  auto core = m_core;
  std::lock_guard run(core->runMutex);
  std::jthread thread;
  std::shared_ptr<void> subscription;
  std::vector<std::shared_ptr<CaptureOutput>> outputs;
  bool wasRunning;
  {
    std::lock_guard lock(core->mutex);
    wasRunning = core->running;
    core->running = false;
    // Taken even when the session is not running, so that a thread which ended after a failure is
    // joined as well.
    thread = std::move(core->captureThread);
    subscription = std::move(core->audioSubscription);
    outputs = core->outputs;
  }
  // Outside the lock: the capture thread and the microphone's callback both take it.
  if (thread.joinable()) {
    thread.request_stop();
    // After the join no more pictures can be delivered, so sessionDidStopRunning comes after the
    // last frame.
    thread.join();
  }
  subscription.reset();
  // Stopping a stopped session cleans up but tells nobody.
  if (!wasRunning) return;
  // No error means a requested stop; the capture thread passes its error here when the camera
  // fails.
  for (auto& o : outputs) o->sessionDidStopRunning(std::nullopt);
  NotificationCenter::defaultCenter().post(CaptureSessionDidStopRunningNotification);
}

// Brings sound back after the microphone ended by itself, leaving the camera running. Returns true
// at once if the subscription is still live, and false if the session is stopped or has no
// microphone.
bool CaptureSession::resumeMicrophone() {
  auto core = m_core;
  std::lock_guard run(core->runMutex);
  {
    std::lock_guard lock(core->mutex);
    if (!core->running || !deviceOfType(*core, MediaType::Audio)) return false;
    // Both parts are needed: the end handler usually clears the subscription, but one that ended
    // before it was stored is still here with its flag set.
    if (core->audioSubscription && !*core->audioEnded) return true;
  }
  return subscribeMicrophone(core).ok();
}

bool CaptureSession::isRunning() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->running;
}

// Survives a stop and is cleared by the next successful start.
std::optional<Error> CaptureSession::lastRuntimeError() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->lastError;
}

// The size asked of the camera at the last successful start, not one measured from a picture; it
// is 0 by 0 without a camera and stays after a stop.
Size CaptureSession::videoFrameSize() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->frameSize;
}

// Starts again from zero with each successful start and includes the first picture.
long CaptureSession::deliveredFrameCount() const { return m_core->delivered.load(); }

void CaptureSession::addPreviewLayer(const std::shared_ptr<CaptureVideoPreviewLayer>& layer) {
  std::shared_ptr<CaptureDevice> camera;
  {
    std::lock_guard lock(m_core->mutex);
    m_core->layers.push_back(layer);
    camera = deviceOfType(*m_core, MediaType::Video);
  }
  // Told at once and outside the lock, so a layer that joins late need not wait for the next
  // change of inputs to learn the camera.
  layer->sessionDidChangeVideoDevice(camera);
}

void CaptureSession::removePreviewLayer(const CaptureVideoPreviewLayer* layer) {
  std::lock_guard lock(m_core->mutex);
  auto& v = m_core->layers;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [layer](const std::weak_ptr<CaptureVideoPreviewLayer>& w) {
                           auto l = w.lock();
                           // The given pointer is just compared, not followed, and expired layers
                           // are swept out in the same pass.
                           return !l || l.get() == layer;
                         }),
          v.end());
}

std::shared_ptr<CaptureDevice> CaptureSession::videoDevice() const {
  std::lock_guard lock(m_core->mutex);
  return deviceOfType(*m_core, MediaType::Video);
}

}  // namespace platform
