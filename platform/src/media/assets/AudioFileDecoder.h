// Decodes a whole sound file (any format the media framework reads) to 16-bit mono samples at a given
// rate. Used for the simulated microphone's files and synthesised speech.
// Threading: any thread; blocks at most `timeout`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Time.h"

namespace platform::media {

// An error for a missing, empty or undecodable file, or when decoding takes longer than `timeout`.
Result<std::vector<std::int16_t>> decodeAudioFile(const std::filesystem::path& file, int sampleRate,
                                                  Duration timeout);

}  // namespace platform::media
