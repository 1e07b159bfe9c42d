// The face detector on OpenCV's Haar frontal-face cascade.
//
// The cascade's cost grows with the number of windows at its smallest scale, so the picture is
// scaled down until the smallest face looked for fills the cascade's 24-pixel window: below that
// size a larger copy finds nothing more and costs more. Cascades are parsed once and lent to
// detectors from a pool, so a screen that makes a detector per image does not read the file each time.
//
// Nearly all of the time goes into the cascade's windows, not into preparing the picture. With
// low accuracy the search runs in two passes. A coarse pass runs the cascade over an octave pyramid
// (each level half the one before, searched only up to twice the window, at a coarse scale step),
// so every scale is looked at with a two-pixel step: one pass over the picture's own scales would
// step pixel by pixel over every scale above twice the window. Every window the coarse pass accepts
// marks a region and a band of sizes around it; the fine pass runs the cascade at the usual fine
// scale step only there, on the full-size copy, and the fine windows are grouped as usual. Regions
// of similar sizes that touch are searched once, so no window is counted twice. High accuracy
// searches the whole copy at its finer step in one pass.
//
// With low accuracy the copy is not equalised: on the camera scenes a contrast-limited
// equalisation only raised the texture that the cascade has to reject (and its cost) and found no
// more faces. High accuracy keeps it (equalised in tiles, so that a face between a dark table and
// a white card is not squeezed into a few grey levels).
#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "FaceDetectorBackend.h"
#include "platform/foundation/Log.h"

#ifndef BRIVAN_FACE_CASCADE
#error "BRIVAN_FACE_CASCADE names the Haar cascade file"
#endif

namespace platform {
namespace vision_detail {
namespace {

constexpr int kWindow = 24;  // the cascade's window side
// The coarse pass of the two-pass search: its scale step, how far a region reaches beyond an
// accepted window (a fraction of its side) and the band of sizes searched around it.
constexpr double kCoarseScaleFactor = 1.3;
constexpr double kRegionGrowth = 0.3;
constexpr double kSizeSpan = 1.35;

struct Tuning {
  double minFaceOfShortSide;  // the smallest face, as a fraction of the picture's shorter side
  double scaleFactor;
  int minNeighbors;
  bool twoPass;
};

Tuning tuningFor(DetectorAccuracy accuracy) {
  return accuracy == DetectorAccuracy::High ? Tuning{1.0 / 10, 1.05, 4, false} : Tuning{1.0 / 7, 1.15, 3, true};
}

class CascadePool {
 public:
  static CascadePool& shared() {
    static CascadePool pool;
    return pool;
  }

  std::unique_ptr<cv::CascadeClassifier> take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_loaded) load();
    if (!m_available) return nullptr;
    if (!m_free.empty()) {
      auto c = std::move(m_free.back());
      m_free.pop_back();
      return c;
    }
    // A copy of a classifier would share its working state with the original: each detector
    // gets a classifier of its own.
    auto c = std::make_unique<cv::CascadeClassifier>();
    try {
      if (!c->load(BRIVAN_FACE_CASCADE)) return nullptr;
    } catch (const cv::Exception&) {
      return nullptr;
    }
    return c;
  }

  void give(std::unique_ptr<cv::CascadeClassifier> c) {
    if (!c) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.push_back(std::move(c));
  }

  bool available() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_loaded) load();
    return m_available;
  }

 private:
  void load() {
    m_loaded = true;
    // Detection runs on the caller's queue, one frame at a time: OpenCV's own worker threads would
    // only compete with the other queues.
    cv::setNumThreads(1);
    auto first = std::make_unique<cv::CascadeClassifier>();
    try {
      m_available = first->load(BRIVAN_FACE_CASCADE);
    } catch (const cv::Exception&) {
      m_available = false;
    }
    if (m_available) m_free.push_back(std::move(first));
    if (!m_available)
      log::warning("FaceDetector", std::string("the face cascade cannot be read (") + BRIVAN_FACE_CASCADE +
                                       "): no faces will be found");
  }

  std::mutex m_mutex;
  bool m_loaded = false;
  bool m_available = false;
  std::vector<std::unique_ptr<cv::CascadeClassifier>> m_free;
};

// A grey copy of the whole image at its stored size (a view when the image already has a grey plane).
cv::Mat greyOf(const CIImage& image) {
  if (const auto& buffer = image.pixelBuffer()) {
    auto* base = const_cast<std::uint8_t*>(buffer->baseAddress(0));
    if (buffer->format() == PixelBuffer::Format::YpCbCr420BiPlanarFullRange)
      return cv::Mat(buffer->height(), buffer->width(), CV_8UC1, base, buffer->bytesPerRow(0));
    cv::Mat bgra(buffer->height(), buffer->width(), CV_8UC4, base, buffer->bytesPerRow(0)), grey;
    cv::cvtColor(bgra, grey, cv::COLOR_BGRA2GRAY);
    return grey;
  }
  Bitmap::Ptr bitmap = image.bitmap();
  const PixelFormat& f = bitmap->format();
  auto* base = const_cast<std::uint8_t*>(bitmap->data());
  if (f.colorSpace == ColorSpace::DeviceGray && f.alphaInfo == AlphaInfo::None)
    return cv::Mat(bitmap->height(), bitmap->width(), CV_8UC1, base, bitmap->bytesPerRow());
  if (!(f == PixelFormat::bgrx() || f == PixelFormat::bgraPremultiplied())) {
    bitmap = bitmap->converted(PixelFormat::bgrx());
    if (!bitmap) return {};
    base = const_cast<std::uint8_t*>(bitmap->data());
  }
  cv::Mat bgra(bitmap->height(), bitmap->width(), CV_8UC4, base, bitmap->bytesPerRow()), grey;
  cv::cvtColor(bgra, grey, cv::COLOR_BGRA2GRAY);
  return grey;
}

// The stored picture turned upright (see the orientation table in FaceDetector.cpp).
cv::Mat upright(const cv::Mat& stored, int orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2: cv::flip(stored, out, 1); break;
    case 3: cv::rotate(stored, out, cv::ROTATE_180); break;
    case 4: cv::flip(stored, out, 0); break;
    case 5: cv::transpose(stored, out); break;
    case 6: cv::rotate(stored, out, cv::ROTATE_90_CLOCKWISE); break;
    case 7: {
      cv::Mat t;
      cv::transpose(stored, t);
      cv::flip(t, out, -1);
      break;
    }
    case 8: cv::rotate(stored, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: out = stored; break;
  }
  return out;
}

// A region of the copy and the band of face sides (pixels of the copy) to look for there.
struct Region {
  cv::Rect area;
  int minSide, maxSide;
};

// The windows the cascade accepts, ungrouped, in the copy's pixels (see the opening comment).
std::vector<cv::Rect> twoPassCandidates(cv::CascadeClassifier& cascade, const cv::Mat& picture, int minSide,
                                        double scaleFactor) {
  const cv::Rect whole(0, 0, picture.cols, picture.rows);
  const int top = 2 * kWindow - 1;
  std::vector<Region> regions;
  cv::Mat level = picture;
  for (int k = 0; std::min(level.cols, level.rows) >= kWindow; ++k) {
    const bool last = std::min(level.cols, level.rows) / 2 < kWindow;
    const int lo = k == 0 ? minSide : kWindow;
    std::vector<cv::Rect> hits;
    if (std::min(level.cols, level.rows) >= lo)
      cascade.detectMultiScale(level, hits, kCoarseScaleFactor, 0, 0, cv::Size(lo, lo),
                               last ? cv::Size() : cv::Size(top, top));
    for (const cv::Rect& h : hits) {
      const cv::Rect r(h.x << k, h.y << k, h.width << k, h.height << k);
      const int grow = int(r.width * kRegionGrowth);
      Region next{cv::Rect(r.x - grow, r.y - grow, r.width + 2 * grow, r.height + 2 * grow) & whole,
                  std::max(minSide, int(r.width / kSizeSpan)), int(r.width * kSizeSpan) + 1};
      // Touching regions with overlapping bands become one, so no fine window is looked at twice.
      for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < regions.size(); ++i) {
          const Region& o = regions[i];
          if ((o.area & next.area).area() > 0 && o.minSide <= next.maxSide && next.minSide <= o.maxSide) {
            next = {o.area | next.area, std::min(o.minSide, next.minSide), std::max(o.maxSide, next.maxSide)};
            regions.erase(regions.begin() + std::ptrdiff_t(i));
            merged = true;
            break;
          }
        }
      }
      regions.push_back(next);
    }
    if (last) break;
    cv::Mat half;
    cv::resize(level, half, cv::Size(level.cols / 2, level.rows / 2), 0, 0, cv::INTER_AREA);
    level = half;
  }
  std::vector<cv::Rect> windows;
  for (const Region& region : regions) {
    if (std::min(region.area.width, region.area.height) < region.minSide) continue;
    std::vector<cv::Rect> found;
    cascade.detectMultiScale(picture(region.area), found, scaleFactor, 0, 0, cv::Size(region.minSide, region.minSide),
                             cv::Size(region.maxSide, region.maxSide));
    for (const cv::Rect& r : found) windows.push_back(r + region.area.tl());
  }
  return windows;
}

}  // namespace

struct FaceDetectorBackend {
  std::unique_ptr<cv::CascadeClassifier> cascade;
  cv::Ptr<cv::CLAHE> equaliser = cv::createCLAHE(2.0, cv::Size(4, 4));
  bool asked = false;
  ~FaceDetectorBackend() { CascadePool::shared().give(std::move(cascade)); }
};

FaceDetectorBackend* makeBackend() { return new FaceDetectorBackend; }
void FaceDetectorBackendDeleter::operator()(FaceDetectorBackend* backend) const { delete backend; }
bool backendAvailable() { return CascadePool::shared().available(); }

std::vector<Rect> detectUpright(FaceDetectorBackend& backend, const CIImage& image, int orientation,
                                DetectorAccuracy accuracy) {
  if (!backend.asked) {
    backend.asked = true;
    backend.cascade = CascadePool::shared().take();
  }
  if (!backend.cascade) return {};
  const Tuning tuning = tuningFor(accuracy);
  const int shortSide = std::min(image.width(), image.height());
  const double minFace = std::max(double(kWindow), shortSide * tuning.minFaceOfShortSide);
  const double scale = std::min(1.0, kWindow / minFace);
  const int w = std::max(1, int(std::lround(image.width() * scale)));
  const int h = std::max(1, int(std::lround(image.height() * scale)));
  if (std::min(w, h) < kWindow) return {};

  std::vector<cv::Rect> found;
  try {
    cv::Mat grey = greyOf(image);
    if (grey.empty()) return {};
    cv::Mat small;
    if (scale < 1.0)
      cv::resize(grey, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    else
      small = grey;
    const cv::Mat turned = upright(small, orientation);
    const int minSide = int(std::lround(minFace * scale));
    if (tuning.twoPass) {
      found = twoPassCandidates(*backend.cascade, turned, minSide, tuning.scaleFactor);
      cv::groupRectangles(found, tuning.minNeighbors, 0.2);  // the grouping detectMultiScale does itself
    } else {
      cv::Mat equalised;
      backend.equaliser->apply(turned, equalised);
      backend.cascade->detectMultiScale(equalised, found, tuning.scaleFactor, tuning.minNeighbors, 0,
                                        cv::Size(minSide, minSide));
    }
  } catch (const cv::Exception& e) {
    log::warning("FaceDetector", std::string("detection failed: ") + e.what());
    return {};
  }
  // Back to the full-size upright picture: the copy is scaled by w / width across and h / height down.
  const bool swapped = orientation >= 5;
  const double sx = double(swapped ? image.height() : image.width()) / (swapped ? h : w);
  const double sy = double(swapped ? image.width() : image.height()) / (swapped ? w : h);
  std::vector<Rect> faces;
  faces.reserve(found.size());
  for (const cv::Rect& r : found) faces.push_back(Rect::make(r.x * sx, r.y * sy, r.width * sx, r.height * sy));
  return faces;
}

}  // namespace vision_detail

}  // namespace platform
