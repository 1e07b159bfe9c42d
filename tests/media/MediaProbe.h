// Reads recordings back for the media tests, independently of the code that wrote them: the
// discoverer's view of a file, and its decoded sound and pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace media_probe {

struct Discovered {
  double durationSeconds = 0;
  std::optional<std::string> videoCodec;  // caps name, e.g. "video/x-h264"
  std::string videoProfile;
  int width = 0, height = 0;
  std::optional<std::string> audioCodec;  // e.g. "audio/mpeg"
  int audioRate = 0, audioChannels = 0;
  std::string error;  // set when the file could not be read
};
Discovered discover(const std::filesystem::path& file);

// Mono 16-bit samples at `rate`.
std::vector<std::int16_t> decodeSound(const std::filesystem::path& file, int rate);
// RMS in dBFS (−160 for digital silence) of consecutive windows of `windowSeconds`.
std::vector<double> windowLevels(const std::vector<std::int16_t>& samples, int rate, double windowSeconds);

struct Frame {
  double time = 0;  // stream time, seconds
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgra;  // tightly packed
};
std::vector<Frame> decodeFrames(const std::filesystem::path& file);

// Counts GStreamer pipelines made and freed from its construction on, through GStreamer's leaks tracer
// (the test executable runs with GST_TRACERS="leaks(filters=GstPipeline)"). live() is absent when the
// tracer is not active.
class PipelineTally {
 public:
  PipelineTally();
  ~PipelineTally();
  PipelineTally(const PipelineTally&) = delete;
  PipelineTally& operator=(const PipelineTally&) = delete;
  // Pipelines made since construction and not yet freed.
  std::optional<long> live();

 private:
  void* m_tracer = nullptr;
  std::set<std::string> m_made;  // addresses of the objects made since it began and not yet freed
};

}  // namespace media_probe
