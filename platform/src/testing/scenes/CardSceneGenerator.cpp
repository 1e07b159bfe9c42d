/*
 * Builds still pictures of a card as complete BMP files in memory, along with the exact corners of
 * the card. A caller can get the corners from placeCard and hand them to makeScene, which paints
 * background, clutter and card into three float planes, then applies blur, light and noise before
 * rounding down to bytes. The bitmap helpers take size and depth from the header that makeBitmap
 * wrote, so they work on such buffers alone. Rows are stored bottom-up, while drawing counts from
 * the top.
 */
#include "platform/testing/CardSceneGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "SceneMath.h"

namespace platform::testing::scenes {
namespace {

using namespace detail;

struct ClutterLine {
  float x0, y0, x1, y1, halfWidth;
  std::array<float, 3> bgr;
};

// Blurs in place with one pass across and one down; the buffer between them keeps the second pass
// from reading values it has already changed. A sigma of 0 or less leaves the plane as it is.
void blurPlane(std::vector<float>& plane, int w, int h, float sigma) {
  if (sigma <= 0.0f) return;
  int radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> k(2 * radius + 1);
  float sum = 0;
  for (int i = -radius; i <= radius; ++i) sum += k[i + radius] = std::exp(-0.5f * i * i / (sigma * sigma));
  for (auto& v : k) v /= sum;
  std::vector<float> tmp(plane.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float acc = 0;
      for (int i = -radius; i <= radius; ++i) acc += k[i + radius] * plane[y * w + std::clamp(x + i, 0, w - 1)];
      tmp[y * w + x] = acc;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float acc = 0;
      for (int i = -radius; i <= radius; ++i) acc += k[i + radius] * tmp[std::clamp(y + i, 0, h - 1) * w + x];
      plane[y * w + x] = acc;
    }
}

}  // namespace

// BMP rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes and are stored
// in 16.
int bitmapStride(int width, int bitCount) { return ((bitCount * width / 8) + 3) / 4 * 4; }
// The headers take 14 + 40 = 54 bytes; an 8-bit bitmap adds a palette of 256 × 4, which makes
// 1078.
int bitmapOffset(int bitCount) { return bitCount == 8 ? 1078 : 54; }

std::vector<uint8_t> makeBitmap(int width, int height, int bitCount, uint8_t fill) {
  const int stride = bitmapStride(width, bitCount), offset = bitmapOffset(bitCount);
  const size_t total = static_cast<size_t>(offset) + static_cast<size_t>(stride) * height;
  uint8_t hdr[1078] = {0};
  hdr[0] = 'B';
  hdr[1] = 'M';
  put32(hdr + 2, static_cast<uint32_t>(total));
  put32(hdr + 10, static_cast<uint32_t>(offset));
  put32(hdr + 14, 40);
  put32(hdr + 18, static_cast<uint32_t>(width));
  // A positive height marks the rows as bottom-up, which the flips in fillPictureRect and
  // makeScene rely on.
  put32(hdr + 22, static_cast<uint32_t>(height));
  hdr[26] = 1;
  hdr[28] = static_cast<uint8_t>(bitCount);
  put32(hdr + 34, static_cast<uint32_t>(stride * height));
  put32(hdr + 38, 2835);
  put32(hdr + 42, 2835);
  if (bitCount == 8) {
    for (int i = 0; i < 256; ++i) {
      // Each palette entry is the grey of its own index, so an 8-bit pixel value is directly a
      // brightness.
      hdr[54 + 4 * i] = hdr[55 + 4 * i] = hdr[56 + 4 * i] = static_cast<uint8_t>(i);
      hdr[57 + 4 * i] = 0;
    }
  }
  std::vector<uint8_t> b(total, fill);
  std::copy(hdr, hdr + offset, b.begin());
  return b;
}

// storedRow 0 is the bottom of the picture. Neither x nor the row is checked against the size, so
// callers have to clip first.
uint8_t* pixelAt(std::vector<uint8_t>& bitmap, int x, int storedRow) {
  const int width = static_cast<int>(bitmap[18] | bitmap[19] << 8 | bitmap[20] << 16);
  const int bits = bitmap[28];
  return &bitmap[static_cast<size_t>(bitmapOffset(bits)) + static_cast<size_t>(storedRow) * bitmapStride(width, bits) +
                 static_cast<size_t>(x) * (bits / 8)];
}

const uint8_t* pixelAt(const std::vector<uint8_t>& bitmap, int x, int storedRow) {
  return pixelAt(const_cast<std::vector<uint8_t>&>(bitmap), x, storedRow);
}

void fillPictureRect(std::vector<uint8_t>& bitmap, int x0, int y0, int x1, int y1, std::array<uint8_t, 3> bgr) {
  const int width = static_cast<int>(bitmap[18] | bitmap[19] << 8 | bitmap[20] << 16);
  const int height = static_cast<int>(bitmap[22] | bitmap[23] << 8 | bitmap[24] << 16);
  const int bits = bitmap[28];
  // The upper ends are exclusive and the rectangle is clipped to the picture, so one lying outside
  // draws nothing. In a picture 100 high, y = 0 goes to stored row 99.
  for (int y = std::max(y0, 0); y < std::min(y1, height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) {
      uint8_t* p = pixelAt(bitmap, x, height - 1 - y);
      if (bits == 8) {
        p[0] = bgr[0];
      } else {
        p[0] = bgr[0];
        p[1] = bgr[1];
        p[2] = bgr[2];
      }
    }
}

std::array<float, 8> placeCard(float cx, float cy, float cardWidth, float rotationDeg, float topScale,
                               float leftScale) {
  const float w = cardWidth, h = cardWidth / 1.585f;
  // around the card: TL, TR, BR, BL, centred at the origin
  float pts[8] = {-w / 2, -h / 2, w / 2, -h / 2, w / 2, h / 2, -w / 2, h / 2};
  // keystone: scale the top edge about its centre, the left edge about its centre
  pts[0] *= topScale;
  // The points are centred at the origin, so scaling x shrinks the top edge about its own middle:
  // width 100 and topScale 0.8 put its ends at ±40 while the bottom stays at ±50. This comes
  // before the turn, so the slant turns with the card.
  pts[2] *= topScale;
  pts[1] *= leftScale;
  pts[7] *= leftScale;
  const double r = static_cast<double>(rotationDeg) * kPi / 180.0;
  const float c = static_cast<float>(std::cos(r)), s = static_cast<float>(std::sin(r));
  std::array<float, 8> out{};
  for (int i = 0; i < 4; ++i) {
    float x = pts[2 * i], y = pts[2 * i + 1];
    out[2 * i] = cx + c * x - s * y;
    out[2 * i + 1] = cy + s * x + c * y;
  }
  return out;
}

// Takes card fractions from 0 to 1 and returns B, G, R as floats that are not yet clamped. Later
// tests paint over earlier ones.
std::array<float, 3> cardColour(float u, float v, std::array<uint8_t, 3> base) {
  std::array<float, 3> c{static_cast<float>(base[0]), static_cast<float>(base[1]), static_cast<float>(base[2])};
  // a pale pattern band across the card
  float wave = 6.0f * std::sin(u * 25.0f + v * 9.0f);
  for (auto& ch : c) ch += wave;
  // portrait area on the right, printed without a frame: a head and shoulders
  {
    float du = (u - 0.78f) / 0.08f, dv = (v - 0.38f) / 0.14f;
    if (du * du + dv * dv < 1.0f) c = {120, 135, 160};
    float su = (u - 0.78f) / 0.13f, sv = (v - 0.80f) / 0.22f;
    // The ellipse is centred at v = 0.80 and cut there, which leaves its upper half as shoulders.
    if (su * su + sv * sv < 1.0f && v < 0.80f) c = {90, 80, 75};
  }
  // text blocks on the left: short dark bars in rows
  const float rows[] = {0.16f, 0.28f, 0.40f, 0.52f, 0.64f};
  const float lens[] = {0.30f, 0.22f, 0.45f, 0.40f, 0.35f};
  for (int i = 0; i < 5; ++i) {
    if (v > rows[i] && v < rows[i] + 0.045f && u > 0.08f && u < 0.08f + lens[i]) {
      // broken into "characters"
      float cell = std::fmod((u - 0.08f) * 60.0f, 1.0f);
      if (cell < 0.75f) c = {55, 50, 48};
    }
  }
  // number line at the bottom
  if (v > 0.84f && v < 0.90f && u > 0.30f && u < 0.88f && std::fmod((u - 0.30f) * 48.0f, 1.0f) < 0.7f)
    c = {40, 40, 40};
  return c;
}

Scene makeScene(const SceneParams& p) {
  const int W = p.width, H = p.height;
  std::mt19937 rng(p.seed);
  std::vector<float> planes[3];
  for (auto& pl : planes) pl.assign(static_cast<size_t>(W) * H, 0.0f);

  std::vector<ClutterLine> clutter;
  if (p.background == Background::Cluttered) {
    std::uniform_real_distribution<float> ux(0, static_cast<float>(W)), uy(0, static_cast<float>(H));
    std::uniform_real_distribution<float> grey(20, 200), hw(0.7f, 2.5f);
    for (int i = 0; i < 40; ++i) {
      float g = grey(rng);
      // Values in braces are drawn from left to right, so a seed gives the same lines each time.
      // The noise below uses the same generator, and an added draw here would change it too.
      clutter.push_back({ux(rng), uy(rng), ux(rng), uy(rng), hw(rng), {g, g * 0.9f + 10, g * 0.8f + 20}});
    }
  }

  const Homography toPic = squareTo(p.card);
  // Takes a picture position back to card fractions, so a point lies on the card when both results
  // are within 0 to 1.
  const Homography toCard = inverse(toPic);
  // background, one sample per pixel
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      std::array<float, 3> c{static_cast<float>(p.backgroundBgr[0]), static_cast<float>(p.backgroundBgr[1]),
                             static_cast<float>(p.backgroundBgr[2])};
      const float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
      if (p.background == Background::Textured) {
        float n = valueNoise(fx, fy, 9.0f, p.seed) * 50.0f + valueNoise(fx, fy, 3.0f, p.seed + 7) * 20.0f - 35.0f;
        for (auto& ch : c) ch += n;
      }
      for (int k = 0; k < 3; ++k) planes[k][static_cast<size_t>(y) * W + x] = c[k];
    }
  }
  // clutter: thick line segments, each rasterised over its own bounding box
  for (const auto& l : clutter) {
    int x0 = std::max(0, static_cast<int>(std::min(l.x0, l.x1) - l.halfWidth - 1));
    int x1 = std::min(W - 1, static_cast<int>(std::max(l.x0, l.x1) + l.halfWidth + 1));
    int y0 = std::max(0, static_cast<int>(std::min(l.y0, l.y1) - l.halfWidth - 1));
    int y1 = std::min(H - 1, static_cast<int>(std::max(l.y0, l.y1) + l.halfWidth + 1));
    float dx = l.x1 - l.x0, dy = l.y1 - l.y0;
    float len2 = dx * dx + dy * dy;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
        // Position of the nearest point along the segment, clamped below to its ends, which rounds
        // them. A segment of zero length would divide by zero and is treated as a dot.
        float t = len2 > 0 ? ((fx - l.x0) * dx + (fy - l.y0) * dy) / len2 : 0;
        t = std::clamp(t, 0.0f, 1.0f);
        float ex = l.x0 + t * dx - fx, ey = l.y0 + t * dy - fy;
        if (ex * ex + ey * ey < l.halfWidth * l.halfWidth)
          for (int k = 0; k < 3; ++k) planes[k][static_cast<size_t>(y) * W + x] = l.bgr[k];
      }
  }
  // the card, 2 x 2 supersampled for anti-aliased edges, over its bounding box
  if (p.drawCard) {
    float minX = p.card[0], maxX = p.card[0], minY = p.card[1], maxY = p.card[1];
    for (int i = 1; i < 4; ++i) {
      minX = std::min(minX, p.card[2 * i]);
      maxX = std::max(maxX, p.card[2 * i]);
      minY = std::min(minY, p.card[2 * i + 1]);
      maxY = std::max(maxY, p.card[2 * i + 1]);
    }
    const int bx0 = std::max(0, static_cast<int>(minX) - 1), bx1 = std::min(W - 1, static_cast<int>(maxX) + 1);
    const int by0 = std::max(0, static_cast<int>(minY) - 1), by1 = std::min(H - 1, static_cast<int>(maxY) + 1);
    const double offs[2] = {0.25, 0.75};
    for (int y = by0; y <= by1; ++y)
      for (int x = bx0; x <= bx1; ++x) {
        const size_t at = static_cast<size_t>(y) * W + x;
        float acc[3] = {0, 0, 0};
        int inside = 0;
        for (double oy : offs)
          for (double ox : offs) {
            double u, v;
            toCard.apply(x + ox, y + oy, u, v);
            if (u >= 0 && u <= 1 && v >= 0 && v <= 1) {
              auto c = cardColour(static_cast<float>(u), static_cast<float>(v), p.cardBgr);
              for (int k = 0; k < 3; ++k) acc[k] += c[k];
              ++inside;
            } else {
              // Samples off the card take the colour already in the plane, so an edge pixel with
              // one sample of four inside becomes a quarter card and three quarters background.
              for (int k = 0; k < 3; ++k) acc[k] += planes[k][at];
            }
          }
        if (inside > 0)
          for (int k = 0; k < 3; ++k) planes[k][at] = acc[k] / 4.0f;
      }
  }
  // Blur follows the card so that its edges soften with the background, and precedes the noise so
  // that the noise stays sharp.
  for (auto& pl : planes) blurPlane(pl, W, H, p.blurSigma);
  // The distribution needs a deviation above 0; the 1 is a filler, since no noise is drawn when
  // noiseSigma is 0.
  std::normal_distribution<float> noise(0.0f, p.noiseSigma > 0 ? p.noiseSigma : 1.0f);
  Scene scene;
  scene.bitmap = makeBitmap(W, H, 32, 0);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      // Brightness runs linearly across the picture: gain 1 and gradient 0.4 give 0.8 at the left
      // edge and nearly 1.2 at the right.
      float light = p.gain * (1.0f + p.gradient * (static_cast<float>(x) / static_cast<float>(W) - 0.5f));
      uint8_t* px = pixelAt(scene.bitmap, x, H - 1 - y);
      for (int k = 0; k < 3; ++k) {
        float v = planes[k][static_cast<size_t>(y) * W + x] * light;
        if (p.noiseSigma > 0) v += noise(rng);
        px[k] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
      px[3] = 255;
    }
  }
  // truth in stored-row coordinates, engine order TL, TR, BL, BR (stored "top" = picture bottom)
  const auto& c = p.card;  // picture TL, TR, BR, BL
  const float h = static_cast<float>(H);
  // Flipping y turns the picture's bottom left into the stored top left, so c[6], c[7] come first.
  // In a picture 480 high, a bottom left corner at (100, 400) is stored as (100, 80).
  scene.storedTruth = {c[6], h - c[7], c[4], h - c[5], c[0], h - c[1], c[2], h - c[3]};
  return scene;
}

}  // namespace platform::testing::scenes
