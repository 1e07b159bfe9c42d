// A Viola–Jones cascade of Haar-feature stumps, read from OpenCV's cascade XML, and evaluated on
// integral images with a window step that the caller chooses (OpenCV's own search fixes the step).
//
//   auto cascade = HaarCascade::load(path);                 // null when the file cannot be used
//   HaarCascade::Layout layout(*cascade, stride);           // the cascade for integrals of that stride
//   HaarCascade::Level level;  level.prepare(grey, stride);
//   int stages = layout.stagesPassed(level, x, y);          // == layout.stageCount(): accepted
//
// Only upright features on stump weak classifiers are read (the frontal-face cascades of opencv-data
// have no others); a file with tilted features or deeper trees is refused. A window whose grey
// levels vary too little to hold a face (standard deviation of at most 10) is rejected before the
// first stage, as OpenCV does.
// Threading: a cascade is immutable after loading and may be shared; a level belongs to one caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace platform {
namespace vision_detail {

class HaarCascade {
 public:
  static std::unique_ptr<HaarCascade> load(const std::string& path);

  int windowWidth() const { return m_windowWidth; }
  int windowHeight() const { return m_windowHeight; }

  // One picture ready for windows: its integral images with rows `stride` entries apart (sums and
  // sums of squares modulo 2^32, which stay exact for a window's difference).
  class Layout;
  class Level {
   public:
    // stride ≥ grey.cols + 1.
    void prepare(const cv::Mat& grey, int stride);
    int width() const { return m_width; }
    int height() const { return m_height; }

   private:
    friend class Layout;
    int m_width = 0, m_height = 0, m_stride = 0;
    std::vector<std::uint32_t> m_sum;
    std::vector<std::uint32_t> m_squares;
  };

  // The cascade's rectangles as offsets into integrals of one stride, in evaluation order, so that
  // all levels of one picture (given one stride) share it.
  class Layout {
   public:
    Layout(const HaarCascade& cascade, int stride);
    int stride() const { return m_stride; }
    int stageCount() const { return int(m_stageEnds.size()); }
    // How many stages in a row the window with its top left corner at (x, y) passes
    // (0 … stageCount()); the window must lie inside the level, whose stride must be this one.
    int stagesPassed(const Level& level, int x, int y) const;

   private:
    struct Stump {
      std::int32_t offset[3][4];
      float weight[3];
      float threshold, left, right;
      int rects;
    };
    int m_stride;
    std::vector<Stump> m_stumps;
    std::vector<int> m_stageEnds;
    std::vector<float> m_stageThresholds;
    std::int32_t m_norm[4];
    int m_normArea;
  };

 private:
  HaarCascade() = default;
  struct Rect {
    int x, y, w, h;
    float weight;
  };
  struct Stump {
    Rect rect[3];
    int rects;
    float threshold, left, right;
  };
  int m_windowWidth = 0, m_windowHeight = 0;
  std::vector<Stump> m_stumps;
  std::vector<int> m_stageEnds;  // one past each stage's last stump
  std::vector<float> m_stageThresholds;
};

}  // namespace vision_detail
}  // namespace platform
