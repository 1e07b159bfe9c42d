// Camera frames for a delegate, on a queue the caller chooses, in 32-bit BGRA or 4:2:0 bi-planar
// full range.
//
//   auto output = platform::VideoDataOutput::create();
//   output->setVideoSettings({platform::PixelBuffer::Format::BGRA32});
//   output->setAlwaysDiscardsLateVideoFrames(true);
//   output->setSampleBufferDelegate_queue(delegate, platform::DispatchQueue::createSerial("VideoDataOutputQueue"));
//
// With late frames discarded (the default), a frame that arrives while the delegate is still busy with
// the previous one is dropped: nothing ever waits in the queue behind a busy delegate. Otherwise up to
// three frames wait. Frames are turned and mirrored as the video connection says (landscape right, the
// default, passes them on as the sensor delivers them) and converted on the delegate's queue. Once the
// session has stopped, frames still waiting in the queue are not delivered (one the delegate is already
// handling is finished).
// Threading: any thread; the delegate runs on its queue, one frame at a time when the queue is serial.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/core/DispatchQueue.h"
#include "platform/media/CaptureOutput.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

namespace platform {

class VideoDataOutputSampleBufferDelegate {
 public:
  virtual ~VideoDataOutputSampleBufferDelegate() = default;
  virtual void captureOutput_didOutputSampleBuffer_fromConnection(CaptureOutput& /*output*/,
                                                                  const std::shared_ptr<SampleBuffer>& /*sample*/,
                                                                  CaptureConnection& /*connection*/) {}
};

struct VideoDataOutputSettings {
  PixelBuffer::Format pixelFormat = PixelBuffer::Format::BGRA32;
};

class VideoDataOutput final : public CaptureOutput {
 public:
  static std::shared_ptr<VideoDataOutput> create();
  ~VideoDataOutput() override;

  const VideoDataOutputSettings& videoSettings() const { return m_settings; }
  void setVideoSettings(const VideoDataOutputSettings& settings);
  bool alwaysDiscardsLateVideoFrames() const { return m_discardLate.load(); }
  void setAlwaysDiscardsLateVideoFrames(bool discard) { m_discardLate = discard; }

  // The delegate is held weakly; a null queue (or delegate) stops delivery.
  void setSampleBufferDelegate_queue(std::weak_ptr<VideoDataOutputSampleBufferDelegate> delegate,
                                     std::shared_ptr<DispatchQueue> queue);
  std::weak_ptr<VideoDataOutputSampleBufferDelegate> sampleBufferDelegate() const;
  std::shared_ptr<DispatchQueue> sampleBufferCallbackQueue() const;

  // Frames handed to the delegate and frames dropped because it was busy, since the output was made.
  long deliveredFrameCount() const { return m_delivered.load(); }
  long droppedFrameCount() const { return m_dropped.load(); }

  // Session side.
  void sessionDidOutputVideoFrame(const std::shared_ptr<const PixelBuffer>& frame, Duration time) override;
  void sessionDidStopRunning(const std::optional<Error>& failure) override;
  void willLeaveSession() override;

 private:
  VideoDataOutput() = default;
  mutable std::mutex m_mutex;
  VideoDataOutputSettings m_settings;
  std::weak_ptr<VideoDataOutputSampleBufferDelegate> m_delegate;
  std::shared_ptr<DispatchQueue> m_queue;
  std::atomic<bool> m_discardLate{true};
  std::shared_ptr<std::atomic<int>> m_inFlight = std::make_shared<std::atomic<int>>(0);
  // Bumped when the session stops: frames handed to the queue before then are not delivered after it.
  std::shared_ptr<std::atomic<long>> m_epoch = std::make_shared<std::atomic<long>>(0);
  std::atomic<long> m_delivered{0};
  std::atomic<long> m_dropped{0};
};

}  // namespace platform
