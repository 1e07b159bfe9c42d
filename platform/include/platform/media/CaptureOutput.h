// The base of a capture session's outputs (still photos, video frames, movie files). An output has
// connections, one per media type it takes, only while it belongs to a session with an input of that
// type; before it is added (or after it is removed) connectionWithMediaType() answers null.
//
//   session->addOutput(output);
//   auto connection = output->connectionWithMediaType(platform::MediaType::Video);
//
// Threading: any thread. The session calls the delivery hooks on its own capture thread; an output
// hands its results to the queues its users chose and never blocks that thread for long.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Time.h"
#include "platform/media/CaptureConnection.h"
#include "platform/media/Forward.h"

namespace platform {

struct AudioChunk;

class CaptureOutput : public std::enable_shared_from_this<CaptureOutput> {
 public:
  virtual ~CaptureOutput();
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  std::vector<std::shared_ptr<CaptureConnection>> connections() const;
  std::shared_ptr<CaptureConnection> connectionWithMediaType(MediaType type) const;
  // The session the output belongs to, or null.
  std::shared_ptr<CaptureSession> session() const;

  // Session side (called by CaptureSession only).
  virtual bool takesMediaType(MediaType type) const { return type == MediaType::Video; }
  // The orientation a new video connection of this output starts with.
  virtual VideoOrientation defaultVideoOrientation() const { return VideoOrientation::LandscapeRight; }
  // A camera frame (BGRA, as the sensor delivers it) at `time` since the session started running.
  virtual void sessionDidOutputVideoFrame(const std::shared_ptr<const PixelBuffer>& /*frame*/, Duration /*time*/) {}
  // Microphone sound while the session runs with an audio input.
  virtual void sessionDidOutputAudio(const AudioChunk& /*chunk*/) {}
  // The microphone stopped by itself (unplugged, its stream failed) while the session ran: no more
  // sound comes until CaptureSession::resumeMicrophone() brings it back.
  virtual void sessionDidLoseAudio() {}
  // The session started or stopped delivering; a failure carries the runtime error.
  virtual void sessionDidStartRunning() {}
  virtual void sessionDidStopRunning(const std::optional<Error>& /*failure*/) {}
  // Joined or left a session (connections already updated).
  virtual void didJoinSession() {}
  virtual void willLeaveSession() {}
  void setSessionState(const std::shared_ptr<CaptureSession>& session,
                       std::vector<std::shared_ptr<CaptureConnection>> connections);

 protected:
  CaptureOutput() = default;

 private:
  mutable std::mutex m_connectionsMutex;
  std::weak_ptr<CaptureSession> m_session;
  std::vector<std::shared_ptr<CaptureConnection>> m_connections;
};

}  // namespace platform
