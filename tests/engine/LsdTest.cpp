// The line segment detector on its own: segments of known figures, degenerate images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "EngineLines.h"
#include "lsd.h"

namespace {

struct Image {
  lsd_image* img;
  Image(unsigned w, unsigned h, float v) : img(lsd_image_new_filled(w, h, v)) {}
  ~Image() { lsd_image_free(img); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
};

struct Tuples {
  lsd_tuples* t;
  explicit Tuples(lsd_tuples* p) : t(p) {}
  ~Tuples() { lsd_tuples_free(t); }
  Tuples(const Tuples&) = delete;
  Tuples& operator=(const Tuples&) = delete;
};

// Distance of the end points of tuple i from segment (ax, ay)-(bx, by), either way round.
float endpointError(const float* v, float ax, float ay, float bx, float by) {
  auto d = [](float x0, float y0, float x1, float y1) { return std::hypot(x0 - x1, y0 - y1); };
  float same = std::max(d(v[0], v[1], ax, ay), d(v[2], v[3], bx, by));
  float swapped = std::max(d(v[0], v[1], bx, by), d(v[2], v[3], ax, ay));
  return std::min(same, swapped);
}

}  // namespace

TEST(EngineLsd, FindsTheFourEdgesOfABrightRectangle) {
  Image im(156, 97, 60.0f);
  for (int y = 15; y < 82; ++y)
    for (int x = 20; x < 136; ++x) im.img->data[y * 156 + x] = 200.0f;
  Tuples t(lsd(im.img));
  ASSERT_NE(t.t, nullptr);
  ASSERT_EQ(t.t->dim, 5u);
  // edges lie on the pixel boundaries x = 20, x = 136, y = 15, y = 82
  const float edges[4][4] = {{20, 15, 136, 15}, {20, 82, 136, 82}, {20, 15, 20, 82}, {136, 15, 136, 82}};
  for (const auto& e : edges) {
    float best = 1e9f;
    for (unsigned i = 0; i < t.t->size; ++i) best = std::min(best, endpointError(t.t->values + 5 * i, e[0], e[1], e[2], e[3]));
    EXPECT_LT(best, 2.0f) << e[0] << "," << e[1] << " - " << e[2] << "," << e[3];
  }
  EXPECT_LE(t.t->size, 6u);
}

TEST(EngineLsd, FindsATiltedEdge) {
  Image im(156, 97, 40.0f);
  // half plane below y = 20 + 0.3 x, antialiased by coverage of 4 x 4 subsamples
  for (int y = 0; y < 97; ++y)
    for (int x = 0; x < 156; ++x) {
      int in = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) in += (y + (j + 0.5f) / 4) > 20 + 0.3f * (x + (i + 0.5f) / 4);
      im.img->data[y * 156 + x] = 40.0f + 180.0f * static_cast<float>(in) / 16.0f;
    }
  Tuples t(lsd(im.img));
  ASSERT_NE(t.t, nullptr);
  ASSERT_GE(t.t->size, 1u);
  float best = 1e9f;
  for (unsigned i = 0; i < t.t->size; ++i) {
    const float* v = t.t->values + 5 * i;
    // both end points on the true line
    float e1 = std::fabs(v[1] - (20 + 0.3f * v[0])) / std::sqrt(1.09f);
    float e2 = std::fabs(v[3] - (20 + 0.3f * v[2])) / std::sqrt(1.09f);
    if (std::hypot(v[2] - v[0], v[3] - v[1]) > 100) best = std::min(best, std::max(e1, e2));
  }
  EXPECT_LT(best, 1.0f);
}

TEST(EngineLsd, DegenerateImages) {
  EXPECT_EQ(lsd(nullptr), nullptr);
  EXPECT_EQ(lsd_image_new(0, 10), nullptr);
  Image flat(156, 97, 128.0f);
  Tuples none(lsd(flat.img));
  ASSERT_NE(none.t, nullptr);
  EXPECT_EQ(none.t->size, 0u);
  Image tiny(1, 1, 5.0f);
  Tuples one(lsd(tiny.img));
  ASSERT_NE(one.t, nullptr);
  EXPECT_EQ(one.t->size, 0u);
  Image noise(64, 48, 0.0f);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> grey(0.0f, 255.0f);
  for (int i = 0; i < 64 * 48; ++i) noise.img->data[i] = grey(rng);
  Tuples n(lsd(noise.img));
  ASSERT_NE(n.t, nullptr);
  EXPECT_LT(n.t->size, 3u);  // the a-contrario test keeps noise out
  Tuples unscaled(lsd_scale(flat.img, 1.0f));
  ASSERT_NE(unscaled.t, nullptr);
  EXPECT_EQ(lsd_scale(flat.img, 0.0f), nullptr);
}

// Values that make the gradient overflow or not a number are undefined points, never a bin index.
TEST(EngineLsd, NonFiniteValuesAreUndefinedPoints) {
  Image img(64, 48, 10.0f);
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 3e38f, -3e38f};
  for (int i = 0; i < 64 * 48; i += 7) img.img->data[i] = odd[(i / 7) % 5];
  for (int portable = 0; portable < 2; ++portable) {
    engine_portable_only = portable;
    Tuples t(lsd(img.img));
    EXPECT_NE(t.t, nullptr);
  }
  engine_portable_only = 0;
}

// Finite but very large steps: the magnitude's bin is clamped before it becomes an int, and both paths
// keep those points (the edge is found) and agree.
TEST(EngineLsd, HugeFiniteStepsOnBothPaths) {
  Image img(64, 48, 0.0f);
  for (unsigned y = 0; y < 48; ++y)
    for (unsigned x = 32; x < 64; ++x) img.img->data[y * 64 + x] = 1e10f;
  std::vector<float> out[2];
  for (int portable = 0; portable < 2; ++portable) {
    engine_portable_only = portable;
    Tuples t(lsd(img.img));
    ASSERT_NE(t.t, nullptr);
    out[portable].assign(t.t->values, t.t->values + t.t->size * t.t->dim);
  }
  engine_portable_only = 0;
  EXPECT_EQ(out[0], out[1]);
  ASSERT_GE(out[0].size(), 5u);
  EXPECT_NEAR(out[0][0], 32.0f, 1.5f);  // the vertical edge at x = 32
  EXPECT_NEAR(out[0][2], 32.0f, 1.5f);
}

// Scales so small that the Gaussian kernel would be wider than any image are refused, not computed.
TEST(EngineLsd, TinyScalesAreRefused) {
  Image img(64, 48, 10.0f);
  for (float scale : {1e-30f, 1e-6f, 0.0009f, -1.0f, std::numeric_limits<float>::quiet_NaN()})
    EXPECT_EQ(lsd_scale(img.img, scale), nullptr) << scale;
  Tuples smallest(lsd_scale(img.img, 1.0f / 1024.0f));
  EXPECT_NE(smallest.t, nullptr);
}

// The vector gradient pass, where the processor has one, gives the portable pass's segments to the bit.
TEST(EngineLsd, VectorAndPortablePathsAgree) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> grey(0.0f, 255.0f);
  for (unsigned w : {9u, 64u, 156u, 201u}) {
    Image img(w, 97, 0.0f);
    for (unsigned y = 0; y < 97; ++y)
      for (unsigned x = 0; x < w; ++x) {
        const bool inside = x > w / 5 && x < 4 * w / 5 && y + x / 9 > 20 && y < 70;  // a slanted figure
        img.img->data[y * w + x] = (inside ? 200.0f : 40.0f) + grey(rng) * 0.1f;
      }
    std::vector<float> out[2];
    for (int portable = 0; portable < 2; ++portable) {
      engine_portable_only = portable;
      Tuples t(lsd(img.img));
      ASSERT_NE(t.t, nullptr);
      out[portable].assign(t.t->values, t.t->values + t.t->size * t.t->dim);
    }
    engine_portable_only = 0;
    EXPECT_EQ(out[0], out[1]) << "width " << w;
    if (w >= 64) {
      EXPECT_FALSE(out[0].empty()) << "width " << w;
    }
  }
}
