// The parts of assets that need no media framework: the file checks and the track lookup.
#include "platform/media/Asset.h"

#include <array>
#include <cctype>
#include <cstring>
#include <fstream>

#include "AssetProbe.h"

namespace platform {

namespace {

// Joins the bytes with the highest first: 00 00 01 00 gives 256. At most 8 bytes fit.
std::uint64_t bigEndian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// An MPEG-4 or QuickTime file (it starts with an "ftyp" box) is complete when its top-level boxes
// fit the file and its index ("moov") is there. Checked here because a cut file (one whose writer
// has not finished it) sometimes loses the demuxer's error on its way to the media framework.
bool isIncompleteIsoFile(const std::filesystem::path& path, std::uintmax_t size) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 16> head{};
  // A file without "ftyp", or shorter than 8 bytes, is left to the probe.
  if (!in.read(reinterpret_cast<char*>(head.data()), 8) || std::memcmp(head.data() + 4, "ftyp", 4) != 0) return false;
  std::uintmax_t at = 0;
  bool moov = false;
  // Walks from box to box. In a 1,000-byte file, "ftyp" of 24, "moov" of 376 and "mdat" of 600 end
  // exactly at 1,000, so it passes; cut to 900 bytes, the 600 at offset 400 exceed the 500 left
  // and it is incomplete.
  while (at < size) {
    in.seekg(static_cast<std::streamoff>(at));
    if (size - at < 8 || !in.read(reinterpret_cast<char*>(head.data()), 8)) return true;
    std::uint64_t box = bigEndian(head.data(), 4);
    // A 32-bit size of 1 means that the real size follows the type as 64 bits.
    if (box == 1) {
      if (size - at < 16 || !in.read(reinterpret_cast<char*>(head.data() + 8), 8)) return true;
      box = bigEndian(head.data() + 8, 8);
    } else if (box == 0) {
      box = size - at;  // runs to the end of the file
    }
    // A box includes its own header, and a size of 0 would stall the walk. Comparing with what is
    // left, instead of adding to `at`, keeps a huge 64-bit size from overflowing.
    if (box < 8 || box > size - at) return true;
    if (std::memcmp(head.data() + 4, "moov", 4) == 0) moov = true;
    at += box;
  }
  return !moov;
}

}  // namespace

std::string fileURLStringForPath(const std::filesystem::path& path) {
  const std::string text = std::filesystem::absolute(path).lexically_normal().string();
  std::string out = "file://";
  static const char* hex = "0123456789ABCDEF";
  // Taken as unsigned, because std::isalnum must not get a negative value and the shift has to
  // give an index from 0 to 15. A space becomes %20, a UTF-8 é %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Returns an asset even on failure, with the reason in m_loadError. A host other than none or
// localhost is refused, since it would name another machine.
std::shared_ptr<Asset> Asset::URLAssetWithURL(const Url& url) {
  auto asset = std::shared_ptr<Asset>(new Asset());
  if (url.scheme() != "file" || !(url.host().empty() || url.host() == "localhost")) {
    asset->m_loadError = Error::make(kAVFoundationErrorDomain, kAVErrorFileFormatNotRecognized,
                                     "only local files can be opened as assets: " + url.absoluteString());
    return asset;
  }
  asset->m_path = percentDecode(url.path());
  asset->load();
  return asset;
}

std::shared_ptr<Asset> Asset::assetWithFile(const std::filesystem::path& path) {
  auto asset = std::shared_ptr<Asset>(new Asset());
  asset->m_path = path;
  asset->load();
  return asset;
}

std::vector<std::shared_ptr<AssetTrack>> Asset::tracksWithMediaType(const std::string& mediaType) const {
  std::vector<std::shared_ptr<AssetTrack>> out;
  for (const auto& t : m_tracks)
    if (t->mediaType() == mediaType) out.push_back(t);
  return out;
}

// Called by the factories. The cheaper checks come before the probe, and the first failure ends
// the load with m_loadError set; m_duration is set only when all went well.
void Asset::load() {
  std::error_code ec;
  const std::string name = m_path.filename().string();
  if (m_path.empty() || !std::filesystem::is_regular_file(m_path, ec)) {
    m_loadError = Error::make(kAVFoundationErrorDomain, kAVErrorFileNotFound, "no such media file: “" + name + "”");
    return;
  }
  if (std::filesystem::file_size(m_path, ec) == 0) {
    m_loadError = Error::make(kAVFoundationErrorDomain, kAVErrorFileFormatNotRecognized,
                              "the media file “" + name + "” is empty");
    return;
  }
  if (isIncompleteIsoFile(m_path, std::filesystem::file_size(m_path, ec))) {
    m_loadError = Error::make(kAVFoundationErrorDomain, kAVErrorFileFormatNotRecognized,
                              "the media file “" + name + "” is incomplete (cut short, or not yet finished)");
    return;
  }
  auto probed = media::probeFile(m_path);
  if (!probed.ok()) {
    m_loadError = probed.error();
    return;
  }
  const auto& info = probed.value();
  int id = 1;
  for (const auto& s : info.streams) {
    auto track = std::shared_ptr<AssetTrack>(new AssetTrack());
    track->m_mediaType = s.video ? kMediaTypeVideo : kMediaTypeAudio;
    // Numbers run from 1 in stream order, audio and video together.
    track->m_trackID = id++;
    track->m_codec = s.codec;
    if (s.video) {
      if (auto refused = media::videoSizeRefusal(s.width, s.height, s.frameRate); !refused.empty()) {
        m_loadError = Error::make(kAVFoundationErrorDomain, kAVErrorFileFormatNotRecognized,
                                  "the media file “" + name + "” cannot be read: " + refused);
        // One oversized video stream refuses the whole file, so tracks already added are removed
        // too.
        m_tracks.clear();
        return;
      }
      track->m_naturalSize = Size{static_cast<double>(s.width), static_cast<double>(s.height)};
      track->m_frameRate = s.frameRate;
      track->m_preferredTransform = media::transformForRotation(s.rotation, s.width, s.height);
    } else {
      track->m_sampleRate = s.sampleRate;
      track->m_channels = s.channels;
    }
    m_tracks.push_back(std::move(track));
  }
  if (m_tracks.empty()) {
    m_loadError = Error::make(kAVFoundationErrorDomain, kAVErrorFileFormatNotRecognized,
                              "the media file “" + name + "” has no audio or video this platform can decode");
    return;
  }
  // Kept in microseconds, with the rest cut off: 1,500,000,999 ns becomes 1,500,000/1,000,000,
  // that is 1.5 s.
  m_duration = MediaTime::make(info.durationNanoseconds / 1000, 1'000'000);
}

namespace media {

// Compares long and short side, so a portrait 1080 × 1920 is judged like 1920 × 1080. A rate of 0
// counts as unknown and skips the pixel rate.
std::string videoSizeRefusal(int width, int height, double framesPerSecond) {
  const int longSide = std::max(width, height), shortSide = std::min(width, height);
  if (longSide > kMaxVideoLongSide || shortSide > kMaxVideoShortSide)
    return std::string(kVideoTooLarge) + ": " + std::to_string(width) + " × " + std::to_string(height);
  // Multiplied as double, since the product could overflow an int; 1920 × 1080 at 60 is
  // 124,416,000 pixels a second.
  if (framesPerSecond > 0 && static_cast<double>(width) * height * framesPerSecond > kMaxVideoPixelsPerSecond)
    return std::string(kVideoTooLarge) + ": " + std::to_string(width) + " × " + std::to_string(height) + " at " +
           std::to_string(static_cast<int>(framesPerSecond)) + " frames a second";
  return {};
}

AffineTransform transformForRotation(int degrees, int width, int height) {
  const double w = width, h = height;
  switch (degrees) {
    // The turn moves the picture to negative x, and the shift by h brings it back: in 1920 × 1080
    // the corner (0, 1080) goes to (0, 0) and (0, 0) to (1080, 0).
    case 90: return {0, 1, -1, 0, h, 0};
    case 180: return {-1, 0, 0, -1, w, h};
    case 270: return {0, -1, 1, 0, 0, w};
    default: return AffineTransform::identity();
  }
}

// Looks at signs alone, so scaled turns match too, and the shift is ignored. The zeros are
// compared exactly, which holds for the whole numbers transformForRotation() writes; the identity
// gives null.
const char* videoDirectionForTransform(const AffineTransform& t) {
  if (t.a == 0 && t.b > 0 && t.c < 0 && t.d == 0) return "90r";
  if (t.a < 0 && t.b == 0 && t.c == 0 && t.d < 0) return "180";
  if (t.a == 0 && t.b < 0 && t.c > 0 && t.d == 0) return "90l";
  return nullptr;
}

}  // namespace media
}  // namespace platform
