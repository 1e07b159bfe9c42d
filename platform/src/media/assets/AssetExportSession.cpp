// The export session's state, presets and queue; the transcoding itself is in the backend file.
#include "platform/media/AssetExportSession.h"

#include "AssetExport.h"

namespace platform {

const std::vector<media::ExportPreset>& media::exportPresets() {
  static const std::vector<ExportPreset> presets = {
      {kAssetExportPresetLowQuality, 352, 288, 200, 32000, 1},
      {kAssetExportPresetMediumQuality, 480, 360, 700, 64000, 2},
      {kAssetExportPresetHighestQuality, 0, 0, 2500, 128000, 2},
      {kAssetExportPreset640x480, 640, 480, 1500, 64000, 2},
      {kAssetExportPreset1280x720, 1280, 720, 4000, 128000, 2},
  };
  return presets;
}

std::vector<std::string> AssetExportSession::allExportPresets() {
  std::vector<std::string> names;
  for (const auto& p : media::exportPresets()) names.push_back(p.name);
  return names;
}

std::vector<std::string> AssetExportSession::exportPresetsCompatibleWithAsset(const std::shared_ptr<Asset>& asset) {
  if (!asset || !asset->isReadable() || asset->tracksWithMediaType(kMediaTypeVideo).empty() || !media::canExport())
    return {};
  return allExportPresets();
}

Result<std::shared_ptr<AssetExportSession>> AssetExportSession::exportSessionWithAsset_presetName(
    std::shared_ptr<Asset> asset, const std::string& presetName) {
  bool known = false;
  for (const auto& p : media::exportPresets()) known = known || p.name == presetName;
  if (!known) return Error::make(kAVFoundationErrorDomain, kAVErrorUnknownPreset, "unknown export preset “" + presetName + "”");
  if (!asset) return Error::make(kAVFoundationErrorDomain, kAVErrorUnknown, "no asset to export");
  return std::shared_ptr<AssetExportSession>(new AssetExportSession(std::move(asset), presetName));
}

AssetExportSession::AssetExportSession(std::shared_ptr<Asset> asset, std::string preset)
    : m_asset(std::move(asset)), m_preset(std::move(preset)), m_queue(DispatchQueue::createSerial("AssetExportSession")) {}

AssetExportSession::~AssetExportSession() { m_cancelled = true; }

std::optional<Url> AssetExportSession::outputURL() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_outputURL;
}
void AssetExportSession::setOutputURL(std::optional<Url> url) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_outputURL = std::move(url);
}
std::optional<std::string> AssetExportSession::outputFileType() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_outputFileType;
}
void AssetExportSession::setOutputFileType(std::optional<std::string> type) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_outputFileType = std::move(type);
}
bool AssetExportSession::shouldOptimizeForNetworkUse() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_optimizeForNetworkUse;
}
void AssetExportSession::setShouldOptimizeForNetworkUse(bool optimize) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_optimizeForNetworkUse = optimize;
}
AssetExportSessionStatus AssetExportSession::status() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_status;
}
std::optional<Error> AssetExportSession::error() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_error;
}

namespace {
Error cancelledError() { return Error::make(kAVFoundationErrorDomain, kAVErrorExportCancelled, "the export was cancelled"); }
}  // namespace

void AssetExportSession::cancelExport() {
  // Under the lock that the end takes too: a cancel either comes after the export has ended (and
  // changes nothing) or the export ends cancelled, however close to its end it was.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cancelled = true;
  // Not started yet: it ends as cancelled without running.
  if (m_status == AssetExportSessionStatus::Unknown || m_status == AssetExportSessionStatus::Waiting) {
    m_status = AssetExportSessionStatus::Cancelled;
    m_error = cancelledError();
  }
}

void AssetExportSession::exportAsynchronouslyWithCompletionHandler(std::function<void()> handler) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    first = !m_started;
    m_started = true;
    if (first && m_status == AssetExportSessionStatus::Unknown) m_status = AssetExportSessionStatus::Waiting;
  }
  // The work item holds the session until the export has ended and its handler has run. The last
  // references are let go on another queue: a serial queue must not be destroyed by its own work.
  auto self = shared_from_this();
  m_queue->async([self, first, handler = std::move(handler)]() mutable {
    if (first) self->run();
    if (handler) handler();
    DispatchQueue::global()->async([s = std::move(self), h = std::move(handler)] {});
  });
}

void AssetExportSession::run() {
  media::ExportRequest request;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_status == AssetExportSessionStatus::Waiting) m_status = AssetExportSessionStatus::Exporting;
    request.url = m_outputURL;
    request.fileType = m_outputFileType;
    request.optimizeForNetworkUse = m_optimizeForNetworkUse;
  }
  if (status() == AssetExportSessionStatus::Exporting) {
    for (const auto& p : media::exportPresets())
      if (p.name == m_preset) request.preset = p;
    Status done = media::runExport(*m_asset, request, m_cancelled);
    if (done.ok()) finish(AssetExportSessionStatus::Completed, std::nullopt, percentDecode(request.url->path()));
    else finish(AssetExportSessionStatus::Failed, done.error());
  }
}

void AssetExportSession::finish(AssetExportSessionStatus status, std::optional<Error> error,
                                const std::optional<std::filesystem::path>& written) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_cancelled) {
    // Cancelled while it ran, even if it got to its end meanwhile: the file it put in place goes.
    if (written) {
      std::error_code ignored;
      std::filesystem::remove(*written, ignored);
    }
    m_status = AssetExportSessionStatus::Cancelled;
    m_error = cancelledError();
    return;
  }
  m_status = status;
  m_error = std::move(error);
}

namespace media {

// Checks that every backend shares: where the file goes and that nothing is there yet.
Result<std::filesystem::path> checkOutput(const ExportRequest& request) {
  if (!request.url)
    return Error::make(kAVFoundationErrorDomain, kAVErrorExportFailed, "the export has no output URL");
  if (request.url->scheme() != "file")
    return Error::make(kAVFoundationErrorDomain, kAVErrorExportFailed, "the export's output must be a file URL");
  if (!request.fileType || *request.fileType != kFileTypeMPEG4)
    return Error::make(kAVFoundationErrorDomain, kAVErrorExportFailed,
                       "unsupported output file type “" + request.fileType.value_or("") + "”");
  std::filesystem::path out = percentDecode(request.url->path());
  std::error_code ec;
  if (std::filesystem::exists(out, ec))
    return Error::make(kAVFoundationErrorDomain, kAVErrorFileAlreadyExists,
                       "the output file “" + out.filename().string() + "” exists already");
  if (!std::filesystem::is_directory(out.parent_path(), ec))
    return Error::make(kAVFoundationErrorDomain, kAVErrorExportFailed,
                       "the output folder of “" + out.filename().string() + "” does not exist");
  return out;
}

}  // namespace media
}  // namespace platform
