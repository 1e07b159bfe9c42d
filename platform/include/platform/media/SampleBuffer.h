// A captured sample: a camera frame (a pixel buffer) or a still photo (its JPEG bytes), with its
// presentation time, the format description (dimensions, clean aperture) and attachments.
//
//   auto pixels = sample->imageBuffer();                    // null for a still photo
//   platform::Rect aperture = sample->formatDescription().cleanAperture();
//
// Immutable once made. Threading: any thread.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/core/Time.h"
#include "platform/foundation/Data.h"
#include "platform/graphics/Geometry.h"
#include "platform/media/PixelBuffer.h"

namespace platform {

// Media subtypes: the pixel format's four-character code (PixelBuffer::Format), or 'jpeg' for a photo.
inline constexpr std::uint32_t kVideoCodecTypeJPEG = 0x6a706567u;

class VideoFormatDescription {
 public:
  VideoFormatDescription(std::uint32_t mediaSubType, int width, int height)
      : m_subType(mediaSubType), m_width(width), m_height(height) {}
  std::uint32_t mediaSubType() const { return m_subType; }
  int width() const { return m_width; }
  int height() const { return m_height; }
  // The picture's clean aperture, origin bottom left (the whole frame: camera frames have no border).
  Rect cleanAperture() const { return Rect::make(0, 0, double(m_width), double(m_height)); }

 private:
  std::uint32_t m_subType;
  int m_width;
  int m_height;
};

class SampleBuffer {
 public:
  static std::shared_ptr<SampleBuffer> createWithPixelBuffer(std::shared_ptr<const PixelBuffer> pixels,
                                                             Duration presentationTime,
                                                             nlohmann::json attachments = nlohmann::json::object());
  static std::shared_ptr<SampleBuffer> createWithJPEGData(Data jpeg, int width, int height, Duration presentationTime,
                                                          nlohmann::json attachments = nlohmann::json::object());
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  // The frame's pixels; null for a still photo.
  const std::shared_ptr<const PixelBuffer>& imageBuffer() const { return m_pixels; }
  // The photo's JPEG bytes; empty for a camera frame.
  const Data& dataBuffer() const { return m_jpeg; }
  Duration presentationTimeStamp() const { return m_time; }
  const VideoFormatDescription& formatDescription() const { return m_format; }
  // A copy of the attachments given when the sample was made (a photo's orientation and EXIF sizes): a
  // JSON object.
  nlohmann::json attachments() const { return m_attachments; }
  bool isValid() const { return m_pixels != nullptr || !m_jpeg.empty(); }

 private:
  SampleBuffer(std::shared_ptr<const PixelBuffer> pixels, Data jpeg, VideoFormatDescription format, Duration time,
               nlohmann::json attachments);
  std::shared_ptr<const PixelBuffer> m_pixels;
  Data m_jpeg;
  VideoFormatDescription m_format;
  Duration m_time;
  nlohmann::json m_attachments;
};

}  // namespace platform
