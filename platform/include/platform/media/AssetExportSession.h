// Transcodes an asset into a new MPEG-4 file with a quality preset, in the background.
//
//   auto session = platform::AssetExportSession::exportSessionWithAsset_presetName(
//       asset, platform::kAssetExportPresetLowQuality);
//   session.value()->setOutputURL(platform::Url::parse(platform::fileURLStringForPath(out)));
//   session.value()->setOutputFileType(platform::kFileTypeMPEG4);
//   session.value()->setShouldOptimizeForNetworkUse(true);
//   session.value()->exportAsynchronouslyWithCompletionHandler([s = session.value()] { s->status(); });
//
// Presets: low quality (fits 352 × 288, H.264 at 200 kbit/s, AAC mono at 32 kbit/s), medium quality
// (fits 480 × 360, 700 kbit/s, 64 kbit/s), highest quality (the source's size, 2500 kbit/s,
// 128 kbit/s), 640 × 480 and 1280 × 720 (fit those sizes, 1500 and 4000 kbit/s). Frames are scaled
// down, never up, keeping their aspect ratio; the source's audio track, if any, is kept. Optimised
// for network use, the file's index (moov) comes before its media data.
//
// The export writes a temporary file beside the output and moves it into place only when it has
// finished, so a failed or cancelled export leaves no file behind; an output file that exists
// already is an error (kAVErrorFileAlreadyExists), as is a missing output URL or an unsupported file
// type. Every export has a deadline (30 s plus four times the asset's duration).
//
// Threading: set up and start on any thread; the completion runs once, on the session's own serial
// queue ("AssetExportSession"), after status() and error() hold the outcome. cancelExport() may be
// called from any thread; it is final: unless the export had already ended when it was called, the
// export ends cancelled and leaves no file, even when the cancel comes as it finishes.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/DispatchQueue.h"
#include "platform/core/Error.h"
#include "platform/foundation/Url.h"
#include "platform/media/Asset.h"

namespace platform {

inline constexpr const char* kAssetExportPresetLowQuality = "AVAssetExportPresetLowQuality";
inline constexpr const char* kAssetExportPresetMediumQuality = "AVAssetExportPresetMediumQuality";
inline constexpr const char* kAssetExportPresetHighestQuality = "AVAssetExportPresetHighestQuality";
inline constexpr const char* kAssetExportPreset640x480 = "AVAssetExportPreset640x480";
inline constexpr const char* kAssetExportPreset1280x720 = "AVAssetExportPreset1280x720";

inline constexpr const char* kFileTypeMPEG4 = "public.mpeg-4";

// Raw values as callers written for the phone media API expect them.
enum class AssetExportSessionStatus : int { Unknown = 0, Waiting = 1, Exporting = 2, Completed = 3, Failed = 4, Cancelled = 5 };

class AssetExportSession : public std::enable_shared_from_this<AssetExportSession> {
 public:
  // Every preset this platform has.
  static std::vector<std::string> allExportPresets();
  // The presets that can export this asset: all of them for a readable asset with video, none otherwise.
  static std::vector<std::string> exportPresetsCompatibleWithAsset(const std::shared_ptr<Asset>& asset);
  // An unknown preset is an error (kAVErrorUnknownPreset).
  static Result<std::shared_ptr<AssetExportSession>> exportSessionWithAsset_presetName(std::shared_ptr<Asset> asset,
                                                                                      const std::string& presetName);
  ~AssetExportSession();
  AssetExportSession(const AssetExportSession&) = delete;
  AssetExportSession& operator=(const AssetExportSession&) = delete;

  const std::shared_ptr<Asset>& asset() const { return m_asset; }
  const std::string& presetName() const { return m_preset; }
  std::vector<std::string> supportedFileTypes() const { return {kFileTypeMPEG4}; }

  std::optional<Url> outputURL() const;
  void setOutputURL(std::optional<Url> url);
  std::optional<std::string> outputFileType() const;
  void setOutputFileType(std::optional<std::string> type);
  bool shouldOptimizeForNetworkUse() const;
  void setShouldOptimizeForNetworkUse(bool optimize);

  // Starts the export (once; later calls only run their handler after the first export has ended).
  void exportAsynchronouslyWithCompletionHandler(std::function<void()> handler);
  void cancelExport();
  AssetExportSessionStatus status() const;
  // Set when the status is Failed or Cancelled.
  std::optional<Error> error() const;

 private:
  AssetExportSession(std::shared_ptr<Asset> asset, std::string preset);
  void run();
  // The outcome, unless a cancel came first: then it ends cancelled, and the file it wrote (if any) is
  // removed.
  void finish(AssetExportSessionStatus status, std::optional<Error> error,
              const std::optional<std::filesystem::path>& written = std::nullopt);

  std::shared_ptr<Asset> m_asset;
  std::string m_preset;
  std::shared_ptr<DispatchQueue> m_queue;
  mutable std::mutex m_mutex;
  std::optional<Url> m_outputURL;
  std::optional<std::string> m_outputFileType;
  bool m_optimizeForNetworkUse = false;
  AssetExportSessionStatus m_status = AssetExportSessionStatus::Unknown;
  std::optional<Error> m_error;
  bool m_started = false;
  std::atomic<bool> m_cancelled{false};
};

}  // namespace platform
