// Forward declarations of the capture side of the media area.
#pragma once

namespace platform {
enum class MediaType : int;
enum class VideoOrientation : int;
class CaptureDevice;
class CaptureInput;
class CaptureDeviceInput;
class CaptureOutput;
class CaptureConnection;
class CaptureSession;
class StillImageOutput;
class VideoDataOutput;
class VideoDataOutputSampleBufferDelegate;
class MovieFileOutput;
class FileOutputRecordingDelegate;
class CaptureVideoPreviewLayer;
class SampleBuffer;
class PixelBuffer;
class AudioSession;
}  // namespace platform
