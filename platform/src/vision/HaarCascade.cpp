/*
 * Reads a cascade of stumps from OpenCV's XML and tells how many of its stages a window of a grey
 * picture passes. Loading collects the stumps first, because they refer by index to features read
 * after them, and gives null for a file it cannot handle. Layout turns the rectangles into offsets
 * for one row stride, and Level::prepare builds the two integral images with a stride of its own
 * argument. stagesPassed joins the two, so level and layout must have been given the same stride
 * before a window is tried.
 */
#include "HaarCascade.h"

#include <cmath>

namespace platform {
namespace vision_detail {

namespace {
// OpenCV lowers each stage threshold by this much when it reads a cascade; the same here keeps
// windows on the edge decided as the cascade's trainer saw them.
constexpr float kStageThresholdEpsilon = 1e-5f;
}  // namespace

// Every refusal drops the half-filled cascade, so the caller gets a complete one or null.
std::unique_ptr<HaarCascade> HaarCascade::load(const std::string& path) {
  auto cascade = std::unique_ptr<HaarCascade>(new HaarCascade());
  std::vector<std::vector<Rect>> features;
  std::vector<std::vector<float>> nodes;  // per stump: left, right, feature, threshold
  std::vector<std::vector<float>> leaves;
  try {
    cv::FileStorage storage(path, cv::FileStorage::READ);
    if (!storage.isOpened()) return nullptr;
    const cv::FileNode root = storage["cascade"];
    if (root.empty() || std::string(root["stageType"]) != "BOOST" || std::string(root["featureType"]) != "HAAR")
      return nullptr;
    cascade->m_windowWidth = int(root["width"]);
    cascade->m_windowHeight = int(root["height"]);
    // Normalising leaves out a one-pixel border, and a side under 3 would leave no pixels inside
    // it.
    if (cascade->m_windowWidth < 3 || cascade->m_windowHeight < 3) return nullptr;
    for (const cv::FileNode& stage : root["stages"]) {
      for (const cv::FileNode& weak : stage["weakClassifiers"]) {
        std::vector<float> n, l;
        weak["internalNodes"] >> n;
        weak["leafValues"] >> l;
        if (n.size() != 4 || l.size() != 2) return nullptr;  // stumps only
        nodes.push_back(n);
        leaves.push_back(l);
      }
      // The ends run on over the whole cascade: stages of 9 and 16 stumps give 9 and 25.
      cascade->m_stageEnds.push_back(int(nodes.size()));
      cascade->m_stageThresholds.push_back(float(stage["stageThreshold"]) - kStageThresholdEpsilon);
    }
    for (const cv::FileNode& feature : root["features"]) {
      if (int(feature["tilted"]) != 0) return nullptr;
      std::vector<Rect> rects;
      for (const cv::FileNode& r : feature["rects"]) {
        std::vector<float> v;
        r >> v;
        // The five numbers are x, y, width, height and weight. A fourth rectangle is refused
        // because Stump::rect holds three.
        if (v.size() != 5 || rects.size() == 3) return nullptr;
        const Rect rect{int(v[0]), int(v[1]), int(v[2]), int(v[3]), v[4]};
        // stagesPassed does not check bounds for each box. Keeping rectangles inside the window
        // keeps its reads inside the integral, as long as the window itself lies inside the level.
        if (rect.x < 0 || rect.y < 0 || rect.w < 0 || rect.h < 0 || rect.x + rect.w > cascade->m_windowWidth ||
            rect.y + rect.h > cascade->m_windowHeight)
          return nullptr;
        rects.push_back(rect);
      }
      if (rects.empty()) return nullptr;
      features.push_back(std::move(rects));
    }
  } catch (const cv::Exception&) {
    return nullptr;
  }
  // With no stages at all, stageCount() would be 0 and every window would count as accepted.
  if (nodes.empty()) return nullptr;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const int feature = int(nodes[i][2]);
    // The index can be checked only here, once the features have been read too.
    if (feature < 0 || std::size_t(feature) >= features.size()) return nullptr;
    Stump stump{};
    stump.rects = int(features[std::size_t(feature)].size());
    for (int r = 0; r < stump.rects; ++r) stump.rect[r] = features[std::size_t(feature)][std::size_t(r)];
    stump.threshold = nodes[i][3];
    stump.left = leaves[i][0];
    stump.right = leaves[i][1];
    cascade->m_stumps.push_back(stump);
  }
  return cascade;
}

void HaarCascade::Level::prepare(const cv::Mat& grey, int stride) {
  // The integral has one column more than the picture, hence the strict comparison. A breach
  // throws cv::Exception, which detectUpright catches.
  CV_Assert(grey.type() == CV_8UC1 && stride > grey.cols);
  m_width = grey.cols;
  m_height = grey.rows;
  m_stride = stride;
  // Row 0 and column 0 stay zero, so a box that touches the top or left edge needs no special
  // case.
  m_sum.assign(std::size_t(stride) * std::size_t(m_height + 1), 0);
  m_squares.assign(m_sum.size(), 0);
  for (int y = 0; y < m_height; ++y) {
    const std::uint8_t* row = grey.ptr<std::uint8_t>(y);
    const std::uint32_t* sumAbove = &m_sum[std::size_t(y) * std::size_t(stride)];
    const std::uint32_t* squaresAbove = &m_squares[std::size_t(y) * std::size_t(stride)];
    std::uint32_t* sum = &m_sum[std::size_t(y + 1) * std::size_t(stride)];
    std::uint32_t* squares = &m_squares[std::size_t(y + 1) * std::size_t(stride)];
    std::uint32_t rowSum = 0;
    std::uint32_t rowSquares = 0;
    for (int x = 0; x < m_width; ++x) {
      // These are sums of this row alone; adding the entry above gives the whole rectangle from
      // the corner. For rows 1 2 and 3 4 the last entry is 3 + 7 = 10.
      rowSum += row[x];
      rowSquares += std::uint32_t(row[x]) * row[x];
      // Both wrap for large pictures; a window's difference stays exact.
      sum[x + 1] = sumAbove[x + 1] + rowSum;
      squares[x + 1] = squaresAbove[x + 1] + rowSquares;
    }
  }
}

// Copies all it needs from the cascade, so it keeps no reference to it. A new stride needs a new
// layout, since the stride is built into each offset.
HaarCascade::Layout::Layout(const HaarCascade& cascade, int stride)
    : m_stride(stride), m_stageEnds(cascade.m_stageEnds), m_stageThresholds(cascade.m_stageThresholds) {
  m_stumps.reserve(cascade.m_stumps.size());
  for (const HaarCascade::Stump& s : cascade.m_stumps) {
    Stump out{};
    out.rects = s.rects;
    for (int r = 0; r < s.rects; ++r) {
      const Rect& q = s.rect[r];
      // Corners go top left, top right, bottom left, bottom right. With stride 101, a box at (2,
      // 3) of 4 × 5 gives 305, 309, 810 and 814.
      out.offset[r][0] = q.y * stride + q.x;
      out.offset[r][1] = q.y * stride + q.x + q.w;
      out.offset[r][2] = (q.y + q.h) * stride + q.x;
      out.offset[r][3] = (q.y + q.h) * stride + q.x + q.w;
      out.weight[r] = q.weight;
    }
    out.threshold = s.threshold;
    out.left = s.left;
    out.right = s.right;
    m_stumps.push_back(out);
  }
  // Brightness and contrast are normalised over the window less a one-pixel border.
  const int w = cascade.m_windowWidth, h = cascade.m_windowHeight;
  // For a 24 × 24 window these are the corners of (1, 1) to (23, 23), an area of 22 × 22 = 484.
  m_norm[0] = stride + 1;
  m_norm[1] = stride + w - 1;
  m_norm[2] = (h - 1) * stride + 1;
  m_norm[3] = (h - 1) * stride + w - 1;
  m_normArea = (w - 2) * (h - 2);
}

int HaarCascade::Layout::stagesPassed(const Level& level, int x, int y) const {
  // Moving the base pointers to the window's corner lets the same offsets serve every position.
  const std::size_t origin = std::size_t(y) * std::size_t(m_stride) + std::size_t(x);
  const std::uint32_t* p = level.m_sum.data() + origin;
  const std::uint32_t* q = level.m_squares.data() + origin;
  const auto sum = std::int32_t(p[m_norm[0]] - p[m_norm[1]] - p[m_norm[2]] + p[m_norm[3]]);
  const std::uint32_t squares = q[m_norm[0]] - q[m_norm[1]] - q[m_norm[2]] + q[m_norm[3]];
  // area² × variance; too flat (a standard deviation of 10 or less) to be a face.
  const double spread = double(m_normArea) * double(squares) - double(sum) * double(sum);
  // For an area of 484 the limit is 100 × 484² = 23,425,600. Returning here also keeps the root
  // below away from zero.
  if (spread <= 100.0 * double(m_normArea) * double(m_normArea)) return 0;
  // Features are compared with thresholds scaled by the window's contrast rather than divided by it.
  const float contrast = float(std::sqrt(spread));
  const Stump* stump = m_stumps.data();
  for (std::size_t stage = 0; stage < m_stageEnds.size(); ++stage) {
    const Stump* end = m_stumps.data() + m_stageEnds[stage];
    float score = 0;
    // The stump pointer is not reset between stages: each stage starts where the last one ended.
    for (; stump != end; ++stump) {
      const auto box = [p](const std::int32_t* o) { return float(std::int32_t(p[o[0]] - p[o[1]] - p[o[2]] + p[o[3]])); };
      float value = stump->weight[0] * box(stump->offset[0]);
      if (stump->rects > 1) value += stump->weight[1] * box(stump->offset[1]);
      if (stump->rects > 2) value += stump->weight[2] * box(stump->offset[2]);
      score += value < stump->threshold * contrast ? stump->left : stump->right;
    }
    // The index of the failed stage equals the number passed before it, so failing the first gives
    // 0, as a flat window does.
    if (score < m_stageThresholds[stage]) return int(stage);
  }
  return stageCount();
}

}  // namespace vision_detail
}  // namespace platform
