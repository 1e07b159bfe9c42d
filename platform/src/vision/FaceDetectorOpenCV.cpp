// The face detector on OpenCV's Haar frontal-face cascade.
//
// The cascade's cost grows with the number of windows at its smallest scale, so the picture is
// scaled down until the smallest face looked for fills the cascade's 24-pixel window: below that
// size a larger copy finds nothing more and costs more.
//
// Nearly all of the time goes into windows on textured parts of the picture (a face, hair, a
// printed card), which pass several stages before they are turned down, and into windows on a
// face, which pass all 25. With low accuracy the search therefore runs on our own evaluator of
// the cascade (HaarCascade.h), which lets it choose where windows go, in two steps on one pyramid
// of scales 1.15 apart, each level an integral image of the copy shrunk by its scale:
//  - coarse: every second level, windows three level pixels apart; a window that passes most of
//    the stages (not all: a face's acceptance area at one scale is only three or four pixels
//    across, and the coarse grid may fall beside it) marks a candidate;
//  - fine: around each candidate, on its level and the two beside it, every position within one
//    pixel of its centre with the whole cascade, each window once.
// The step is in level pixels, so it is the same fraction of the window at every size: a large
// face costs no more windows than a small one. The accepted windows are grouped as OpenCV groups
// them, and of two faces that cover the same place the weaker goes.
// High accuracy keeps OpenCV's own search over the whole copy at its finer scale step, equalised in
// tiles (so that a face between a dark table and a white card is not squeezed into a few grey
// levels); low accuracy does not equalise: on the camera scenes that only raised the texture the
// cascade has to reject and found no more faces. Cascades are parsed once and lent to detectors.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "FaceDetectorBackend.h"
#include "HaarCascade.h"
#include "platform/foundation/Log.h"

#ifndef BRIVAN_FACE_CASCADE
#error "BRIVAN_FACE_CASCADE names the Haar cascade file"
#endif

namespace platform {
namespace vision_detail {
namespace {

constexpr int kWindow = 24;  // the cascade's window side
// The low-accuracy search (see the opening comment).
constexpr double kLevelScaleFactor = 1.15;
constexpr int kCoarseStep = 3;
constexpr double kCandidateStages = 0.6;  // the share of the stages a coarse window must pass
constexpr int kFineReach = 1;
// Of two faces whose common part is more than this share of the smaller, only the stronger stays.
constexpr double kSameFaceCover = 0.5;

struct Tuning {
  double minFaceOfShortSide;  // the smallest face, as a fraction of the picture's shorter side
  double scaleFactor;
  int minNeighbors;
};

Tuning tuningFor(DetectorAccuracy accuracy) {
  return accuracy == DetectorAccuracy::High ? Tuning{1.0 / 10, 1.05, 4} : Tuning{1.0 / 7, kLevelScaleFactor, 3};
}

class CascadePool {
 public:
  // Never destroyed: detectors hand their cascades back when they go, and a detector may go during
  // the process's exit, after any static object of ours or of the libraries below.
  static CascadePool& shared() {
    static CascadePool* pool = new CascadePool();
    return *pool;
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

  // The same cascade for our own evaluator (immutable, so shared), or null when this file holds
  // something it does not read.
  std::shared_ptr<const HaarCascade> evaluator() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_loaded) load();
    return m_evaluator;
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
    if (m_available) {
      m_evaluator = HaarCascade::load(BRIVAN_FACE_CASCADE);
      if (m_evaluator && (m_evaluator->windowWidth() != kWindow || m_evaluator->windowHeight() != kWindow))
        m_evaluator.reset();
      if (!m_evaluator)
        log::warning("FaceDetector", "the face cascade has features of a kind the fast search does not read: "
                                     "low accuracy searches as high accuracy does, at its own settings");
    }
    if (!m_available)
      log::warning("FaceDetector", std::string("the face cascade cannot be read (") + BRIVAN_FACE_CASCADE +
                                       "): no faces will be found");
  }

  std::mutex m_mutex;
  bool m_loaded = false;
  bool m_available = false;
  std::vector<std::unique_ptr<cv::CascadeClassifier>> m_free;
  std::shared_ptr<const HaarCascade> m_evaluator;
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

// The pyramid of one picture for the low-accuracy search: levels made when first asked for, each
// with a record of the windows already looked at.
class Pyramid {
 public:
  Pyramid(const cv::Mat& picture, int minSide, const HaarCascade::Layout& layout, std::vector<HaarCascade::Level>& levels)
      : m_picture(picture), m_layout(layout), m_levels(levels) {
    const int shortSide = std::min(picture.cols, picture.rows);
    for (double s = double(minSide) / kWindow; kWindow * s <= shortSide; s *= kLevelScaleFactor) m_scales.push_back(s);
    if (m_levels.size() < m_scales.size()) m_levels.resize(m_scales.size());
    m_ready.assign(m_scales.size(), false);
    m_seen.resize(m_scales.size());
  }
  std::size_t size() const { return m_scales.size(); }
  double scale(std::size_t k) const { return m_scales[k]; }
  const HaarCascade::Level& level(std::size_t k) {
    if (!m_ready[k]) {
      const cv::Size size(std::max(1, int(std::lround(m_picture.cols / m_scales[k]))),
                          std::max(1, int(std::lround(m_picture.rows / m_scales[k]))));
      if (size == m_picture.size()) {
        m_levels[k].prepare(m_picture, m_layout.stride());
      } else {
        cv::resize(m_picture, m_shrunk, size, 0, 0, cv::INTER_LINEAR);
        m_levels[k].prepare(m_shrunk, m_layout.stride());
      }
      m_seen[k].assign(std::size_t(size.width) * std::size_t(size.height), 0);
      m_ready[k] = true;
    }
    return m_levels[k];
  }
  // Whether the window at (x, y) of level k fits, and was not looked at before (it now is).
  bool firstLook(std::size_t k, int x, int y) {
    const HaarCascade::Level& l = level(k);
    if (x < 0 || y < 0 || x + kWindow > l.width() || y + kWindow > l.height()) return false;
    std::uint8_t& seen = m_seen[k][std::size_t(y) * std::size_t(l.width()) + std::size_t(x)];
    if (seen) return false;
    seen = 1;
    return true;
  }

 private:
  const cv::Mat& m_picture;
  const HaarCascade::Layout& m_layout;
  std::vector<HaarCascade::Level>& m_levels;
  std::vector<double> m_scales;
  std::vector<bool> m_ready;
  std::vector<std::vector<std::uint8_t>> m_seen;
  cv::Mat m_shrunk;
};

// The windows the cascade accepts, ungrouped, in the picture's pixels (see the opening comment).
std::vector<cv::Rect> coarseToFineWindows(const HaarCascade::Layout& layout, std::vector<HaarCascade::Level>& levels,
                                          const cv::Mat& picture, int minSide) {
  Pyramid pyramid(picture, minSide, layout, levels);
  const int all = layout.stageCount();
  const int enough = std::max(1, int(all * kCandidateStages));
  std::vector<cv::Rect> windows;
  const auto look = [&](std::size_t k, int x, int y) {
    if (!pyramid.firstLook(k, x, y) || layout.stagesPassed(pyramid.level(k), x, y) < all) return;
    const double s = pyramid.scale(k);
    const int side = int(std::lround(kWindow * s));
    windows.emplace_back(int(std::lround(x * s)), int(std::lround(y * s)), side, side);
  };
  std::vector<cv::Point> candidates;
  for (std::size_t k = 0; k < pyramid.size(); k += 2) {
    const HaarCascade::Level& level = pyramid.level(k);
    candidates.clear();
    for (int y = 0; y + kWindow <= level.height(); y += kCoarseStep)
      for (int x = 0; x + kWindow <= level.width(); x += kCoarseStep)
        if (layout.stagesPassed(level, x, y) >= enough) candidates.emplace_back(x, y);
    const double s = pyramid.scale(k);
    for (const cv::Point& c : candidates) {
      const double centreX = (c.x + kWindow / 2.0) * s, centreY = (c.y + kWindow / 2.0) * s;
      for (std::size_t j = k > 0 ? k - 1 : 0; j <= k + 1 && j < pyramid.size(); ++j) {
        const int x0 = int(std::lround(centreX / pyramid.scale(j) - kWindow / 2.0));
        const int y0 = int(std::lround(centreY / pyramid.scale(j) - kWindow / 2.0));
        for (int y = y0 - kFineReach; y <= y0 + kFineReach; ++y)
          for (int x = x0 - kFineReach; x <= x0 + kFineReach; ++x) look(j, x, y);
      }
    }
  }
  return windows;
}

// Grouped faces (with their numbers of windows) less those that lie mostly on a stronger one: at
// the picture's edge a face is sometimes accepted at two sizes too far apart to be grouped.
void dropCoveredFaces(std::vector<cv::Rect>& faces, std::vector<int>& weights) {
  std::vector<std::size_t> order(faces.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
  std::vector<cv::Rect> kept;
  for (std::size_t i : order) {
    const cv::Rect& f = faces[i];
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const cv::Rect& k) {
      return (f & k).area() > kSameFaceCover * std::min(f.area(), k.area());
    });
    if (!covered) kept.push_back(f);
  }
  faces = std::move(kept);
}

}  // namespace

struct FaceDetectorBackend {
  std::unique_ptr<cv::CascadeClassifier> cascade;
  std::shared_ptr<const HaarCascade> evaluator;
  std::unique_ptr<HaarCascade::Layout> layout;  // for the stride of the last picture
  std::vector<HaarCascade::Level> levels;       // kept so that each frame reuses their memory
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
    backend.evaluator = CascadePool::shared().evaluator();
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
    if (accuracy == DetectorAccuracy::Low && backend.evaluator) {
      const int stride = turned.cols + 1;
      if (!backend.layout || backend.layout->stride() != stride)
        backend.layout = std::make_unique<HaarCascade::Layout>(*backend.evaluator, stride);
      found = coarseToFineWindows(*backend.layout, backend.levels, turned, minSide);
      std::vector<int> weights;
      cv::groupRectangles(found, weights, tuning.minNeighbors, 0.2);  // the grouping detectMultiScale does itself
      dropCoveredFaces(found, weights);
    } else if (accuracy == DetectorAccuracy::Low) {
      backend.cascade->detectMultiScale(turned, found, tuning.scaleFactor, tuning.minNeighbors, 0,
                                        cv::Size(minSide, minSide));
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
