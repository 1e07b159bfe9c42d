// The export session's backend: presets and the transcoding run on the session's queue.
// Threading: runExport() runs on the session's queue; `cancelled` may change from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/foundation/Url.h"
#include "platform/media/Asset.h"

namespace platform::media {

struct ExportPreset {
  std::string name;
  int maxWidth = 0, maxHeight = 0;  // 0: the source's size
  int videoKbps = 0;
  int audioBitsPerSecond = 0;
  int audioChannels = 1;
};

struct ExportRequest {
  ExportPreset preset;
  std::optional<Url> url;
  std::optional<std::string> fileType;
  bool optimizeForNetworkUse = false;
};

const std::vector<ExportPreset>& exportPresets();
bool canExport();
Result<std::filesystem::path> checkOutput(const ExportRequest& request);
Status runExport(const Asset& asset, const ExportRequest& request, const std::atomic<bool>& cancelled);

}  // namespace platform::media
