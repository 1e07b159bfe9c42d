/*
 * Paints synthetic camera frames (a card, a face photograph, a person holding a card, a bare room)
 * and computes where the card corners and faces in them lie. Poses are worked out in an upright
 * picture as wide as the frame is high, and painting carries them into the sideways frame layout.
 * Each renderFrame copies a cached backdrop, paints textured quadrilaterals where the scene has
 * them, and adds noise last. A pose follows from the scene's parameters, the frame size and the
 * time since start, so renderFrame and truthAt agree when given the same values. Photographs are
 * loaded once and shared between scenes.
 */
#include "platform/testing/CameraScenes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "SceneMath.h"
#include "platform/foundation/Log.h"
#include "platform/testing/CardSceneGenerator.h"

#ifndef BRIVAN_SCENE_PHOTO_DIR
#error "BRIVAN_SCENE_PHOTO_DIR names the folder of the fixture photographs"
#endif

namespace platform::testing::scenes {

using detail::Homography;
using detail::kPi;

// --- Sensor convention.

Point framePointFromUpright(Point upright, int /*frameWidth*/, int frameHeight) {
  // The upright picture is frameHeight wide and frameWidth tall. In a 1280 × 720 frame, upright
  // (100, 200) lands at (200, 720 − 100) = (200, 620). Coordinates are continuous, so there is no
  // −1: the pixel centre 0.5 goes to the pixel centre 719.5.
  return {upright.y, double(frameHeight) - upright.x};
}

// Exact inverse of framePointFromUpright: (200, 620) in a 720 high frame gives back (100, 200).
// The two must change together, because backdrops are built through this one and quadrilaterals
// are painted through the other.
Point uprightPointFromFrame(Point frame, int /*frameWidth*/, int frameHeight) {
  return {double(frameHeight) - frame.y, frame.x};
}

// The two flips of the vertical axis cancel, which leaves a plain swap of axes and makes the frame
// size irrelevant. An upright rectangle at (10, 20) sized 30 × 40 becomes one at (20, 10) sized 40
// × 30.
Rect detectorRectFromUpright(const Rect& upright, int /*frameWidth*/, int /*frameHeight*/) {
  // Detector coordinates are (x, H − y) of the frame, which is (v, u) of the upright picture.
  return Rect::make(upright.minY(), upright.minX(), upright.height(), upright.width());
}

// --- Photographs.

std::filesystem::path photoDirectory() {
  // An environment variable that is set but empty counts as unset, so the compiled-in folder is
  // used.
  if (const char* dir = std::getenv("BRIVAN_SCENE_PHOTOS"); dir && *dir) return dir;
  return BRIVAN_SCENE_PHOTO_DIR;
}

// Loads all four photographs on the first call and then hands out references to the same entries.
// A file that can't be read is logged and leaves a null image, though its face rectangle may still
// be set, so callers must test the image as well as the face.
const FixturePhoto& fixturePhoto(Photo photo) {
  static std::once_flag once;
  // Never destroyed: a camera's thread may still paint them while the process exits.
  static auto* photos = new FixturePhoto[4];
  // Concurrent first callers wait here until the table is filled, so none of them sees a
  // half-written entry.
  std::call_once(once, [] {
    struct Entry {
      // The position in the table is the numeric value of the Photo enumerator, so the entries
      // must stay in the enumerators' order.
      const char* file;
      std::optional<Rect> face;  // in the whole photograph
      std::optional<Rect> trim;  // the part shown
    };
    // The astronaut's print is trimmed at the right: the cascade takes the flag patch on her
    // shoulder for a second face.
    const Entry entries[4] = {{"astronaut.jpg", Rect::make(176, 65, 96, 96), Rect::make(40, 0, 240, 340)},
                              {"grace_hopper.jpg", Rect::make(149, 103, 227, 227), std::nullopt},
                              {"coffee.jpg", std::nullopt, std::nullopt},
                              {"chelsea.jpg", std::nullopt, std::nullopt}};
    for (int i = 0; i < 4; ++i) {
      auto image = Image::contentsOfFile(photoDirectory() / entries[i].file);
      if (!image) log::error("Scenes", std::string("cannot read the photograph ") + entries[i].file);
      std::optional<Rect> face = entries[i].face;
      if (image && entries[i].trim) {
        const Rect t = *entries[i].trim;
        image = Image::create(image->bitmap()->cropped(int(t.minX()), int(t.minY()), int(t.width()), int(t.height())));
        // Cropping moves the origin, so the face must move with it: the astronaut's face at x =
        // 176 less the trim's 40 lies at x = 136 in the picture that is kept.
        if (face) face = face->offsetBy(-t.minX(), -t.minY());
      }
      photos[i] = {image, face};
    }
  });
  return photos[static_cast<int>(photo)];
}

namespace {

// An opaque picture to paint into frames: bytes B, G, R, 255, rows top-down, tight.
struct Texture {
  // A width of 0 means there is no picture; paintQuad, blurTexture and paintPortrait test for it
  // and do nothing.
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
  // No bounds check: x and y must already lie inside the picture, which is why sample and
  // blurTexture clamp before they call it.
  std::uint8_t* at(int x, int y) { return &bgra[(std::size_t(y) * width + x) * 4]; }
  const std::uint8_t* at(int x, int y) const { return &bgra[(std::size_t(y) * width + x) * 4]; }
};

// Gives an empty texture for a null image or a failed conversion, so a missing photograph leads to
// nothing being painted instead of an error.
Texture textureOf(const Image::Ptr& image) {
  Texture t;
  if (!image) return t;
  auto bitmap = image->bitmap()->converted(PixelFormat::bgrx());
  if (!bitmap) return t;
  t.width = bitmap->width();
  t.height = bitmap->height();
  t.bgra.resize(std::size_t(t.width) * t.height * 4);
  for (int y = 0; y < t.height; ++y) {
    // Rows are copied one at a time because the bitmap's rows may be padded while the texture's
    // are tight.
    std::memcpy(t.at(0, y), bitmap->data() + std::size_t(y) * bitmap->bytesPerRow(), std::size_t(t.width) * 4);
    for (int x = 0; x < t.width; ++x) t.at(x, y)[3] = 255;
  }
  return t;
}

// Bilinear sample at continuous texel coordinates (texel centres at +0.5), edges clamped; weights in
// eighths of a hundred-and-twenty-eighth (fixed point), which is finer than the 8-bit result.
inline void sample(const Texture& t, double fx, double fy, std::uint8_t* out) {
  fx -= 0.5;
  fy -= 0.5;
  // The conversion to int truncates towards zero, so 1 is added first to keep the value
  // non-negative. At fx = −0.5 this gives int(0.5) − 1 = −1 and a weight of 128; plain truncation
  // would give 0 and a negative weight.
  const int ix = int(fx + 1.0) - 1, iy = int(fy + 1.0) - 1;  // floor for fx, fy ≥ −1
  const int wx = int((fx - ix) * 256.0), wy = int((fy - iy) * 256.0);
  const int x0 = std::clamp(ix, 0, t.width - 1), y0 = std::clamp(iy, 0, t.height - 1);
  // Past an edge both neighbours clamp to the same texel, so the border colour continues outwards
  // instead of mixing with memory outside the picture.
  const int x1 = std::min(ix + 1 < 0 ? 0 : ix + 1, t.width - 1), y1 = std::min(iy + 1 < 0 ? 0 : iy + 1, t.height - 1);
  const std::uint8_t *p00 = t.at(x0, y0), *p10 = t.at(x1, y0), *p01 = t.at(x0, y1), *p11 = t.at(x1, y1);
  for (int k = 0; k < 3; ++k) {
    const int top = p00[k] * (256 - wx) + p10[k] * wx, bottom = p01[k] * (256 - wx) + p11[k] * wx;
    // Each pair of weights sums to 256, so the two passes scale the colour by 256 × 256 = 65536.
    // The shift by 16 removes that, and adding 1 << 15 first rounds to nearest. The largest sum is
    // about 16.7 million, well within an int.
    out[k] = std::uint8_t((top * (256 - wy) + bottom * wy + (1 << 15)) >> 16);
  }
  out[3] = 255;
}

// Gaussian blur done as a horizontal and then a vertical pass, which costs two short sums per
// channel instead of a square one. Edges repeat the border texel and the fourth byte is left
// alone. A sigma of zero or less changes nothing.
void blurTexture(Texture& t, double sigma) {
  if (sigma <= 0 || t.width == 0) return;
  // Three sigmas on either side hold nearly all of the bell: sigma 1 gives radius 3 and seven
  // weights.
  const int radius = int(std::ceil(3 * sigma));
  std::vector<float> k(std::size_t(2 * radius + 1));
  float sum = 0;
  for (int i = -radius; i <= radius; ++i) sum += k[std::size_t(i + radius)] = std::exp(-0.5f * float(i * i) / float(sigma * sigma));
  // The weights must sum to 1, or cutting off the tails would darken flat areas.
  for (auto& v : k) v /= sum;
  // The first pass writes to a separate buffer because it still needs unblurred neighbours. Floats
  // also delay rounding until the second pass, so it happens once.
  std::vector<float> tmp(std::size_t(t.width) * t.height * 3);
  for (int y = 0; y < t.height; ++y)
    for (int x = 0; x < t.width; ++x)
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (int i = -radius; i <= radius; ++i) acc += k[std::size_t(i + radius)] * t.at(std::clamp(x + i, 0, t.width - 1), y)[c];
        tmp[(std::size_t(y) * t.width + x) * 3 + c] = acc;
      }
  for (int y = 0; y < t.height; ++y)
    for (int x = 0; x < t.width; ++x)
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (int i = -radius; i <= radius; ++i)
          acc += k[std::size_t(i + radius)] * tmp[(std::size_t(std::clamp(y + i, 0, t.height - 1)) * t.width + x) * 3 + c];
        t.at(x, y)[c] = std::uint8_t(std::clamp(std::lround(acc), 0L, 255L));
      }
}

// Upright quadrilateral (TL, TR, BR, BL) → frame pixels, painted with a texture stretched over it.
void paintQuad(const Texture& tex, const std::array<Point, 4>& upright, std::uint8_t* frame, int width, int height,
               std::size_t stride) {
  // Works backwards, from frame pixel to texture, so the painted area has no holes however much
  // the quadrilateral enlarges the picture. Pixels outside the quadrilateral keep what was painted
  // before, and those inside are replaced without blending, so the order of calls decides what
  // lies on top.
  if (tex.width == 0) return;
  std::array<float, 8> q{};
  double minX = 1e18, maxX = -1e18, minY = 1e18, maxY = -1e18;
  for (int i = 0; i < 4; ++i) {
    const Point p = framePointFromUpright(upright[std::size_t(i)], width, height);
    q[std::size_t(2 * i)] = float(p.x);
    q[std::size_t(2 * i + 1)] = float(p.y);
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  // squareTo maps the unit square onto the quadrilateral, with the corners in the order TL, TR,
  // BR, BL. The inverse therefore turns a frame position into fractions of the texture's width and
  // height.
  const Homography inv = detail::inverse(detail::squareTo(q));
  // Only the part of the bounding box inside the frame is visited, so a quadrilateral may hang
  // over the edge or lie wholly outside, where the loops run zero times.
  const int x0 = std::max(0, int(std::floor(minX))), x1 = std::min(width, int(std::ceil(maxX)));
  const int y0 = std::max(0, int(std::floor(minY))), y1 = std::min(height, int(std::ceil(maxY)));
  const double* m = inv.m;
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* row = frame + std::size_t(y) * stride;
    const double fy = y + 0.5;
    // The map is projective: numerators and denominator are linear along a row.
    double nu = m[0] * (x0 + 0.5) + m[1] * fy + m[2];
    // The 0.5 offsets evaluate the map at pixel centres, matching the texel centres that sample
    // expects.
    double nv = m[3] * (x0 + 0.5) + m[4] * fy + m[5];
    double nw = m[6] * (x0 + 0.5) + m[7] * fy + m[8];
    // The three sums advance by one column's coefficients, which avoids a full matrix product per
    // pixel; the division still has to be done for each one.
    for (int x = x0; x < x1; ++x, nu += m[0], nv += m[3], nw += m[6]) {
      const double s = nu / nw, t = nv / nw;
      // The box is larger than a turned quadrilateral, so positions outside the unit square are
      // skipped. The upper bound is exclusive.
      if (s < 0 || s >= 1 || t < 0 || t >= 1) continue;
      sample(tex, s * tex.width, t * tex.height, row + std::size_t(x) * 4);
    }
  }
}

// The bounding box of a texture rectangle (texels) carried onto an upright quadrilateral.
Rect uprightBoundsOfTexRect(const Rect& texRect, const Texture& tex, const std::array<Point, 4>& quad) {
  std::array<float, 8> q{};
  for (int i = 0; i < 4; ++i) {
    q[std::size_t(2 * i)] = float(quad[std::size_t(i)].x);
    q[std::size_t(2 * i + 1)] = float(quad[std::size_t(i)].y);
  }
  // Built from upright corners, not frame ones, so the result stays in the upright picture;
  // callers pass it on to detectorRectFromUpright.
  const Homography h = detail::squareTo(q);
  double minX = 1e18, maxX = -1e18, minY = 1e18, maxY = -1e18;
  // Texels become fractions of the picture, the units of squareTo's unit square. The texture must
  // not be empty, since its size is the divisor.
  const double xs[2] = {texRect.minX() / tex.width, texRect.maxX() / tex.width};
  const double ys[2] = {texRect.minY() / tex.height, texRect.maxY() / tex.height};
  for (double s : xs)
    for (double t : ys) {
      double x, y;
      // A projective map keeps straight edges straight, so the four mapped corners are enough to
      // bound the rectangle. When the quadrilateral is turned, the box comes out larger than the
      // face itself.
      h.apply(s, t, x, y);
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
  return Rect::make(minX, minY, maxX - minX, maxY - minY);
}

// A hand's sway at a moment: offset in upright pixels and a turn in degrees.
struct Sway {
  double dx = 0, dy = 0, degrees = 0;
};

// A pure function of the motion and the time, with no state kept between frames, so frames can be
// rendered in any order or repeated. The amplitude is a fraction of the upright width for both
// directions: 0.01 in a 720 wide picture sways up to 7.2 pixels.
Sway swayAt(const Motion& motion, Duration sinceStart, double uprightWidth) {
  if (motion.amplitude == 0 && motion.rotationDegrees == 0) return {};
  const double t = std::chrono::duration<double>(sinceStart).count();
  // A period of zero or less falls back to one second, which keeps the divisions below finite.
  const double period = motion.periodSeconds > 0 ? motion.periodSeconds : 1.0;
  // The seed sets the phases, so scenes with different seeds move differently, and the pose at
  // time zero can already be off centre.
  const double p1 = detail::hashNoise(1, 2, motion.seed) * 2 * kPi, p2 = detail::hashNoise(3, 4, motion.seed) * 2 * kPi;
  const double p3 = detail::hashNoise(5, 6, motion.seed) * 2 * kPi;
  return {motion.amplitude * uprightWidth * std::sin(2 * kPi * t / period + p1),
          motion.amplitude * uprightWidth * std::sin(2 * kPi * t / (period * 1.37) + p2),
          motion.rotationDegrees * std::sin(2 * kPi * t / (period * 0.83) + p3)};
}

// Corners of a rectangle of size (w, h) centred at c, turned by degrees clockwise, then moved.
std::array<Point, 4> turnedRect(Point c, double w, double h, double degrees, Point pivot) {
  // With y pointing down, a positive angle turns clockwise on screen: at 90° the offset (1, 0)
  // becomes (0, 1), which is below the pivot. The corners keep the order TL, TR, BR, BL that
  // squareTo relies on.
  const double r = degrees * kPi / 180, co = std::cos(r), si = std::sin(r);
  const Point local[4] = {{c.x - w / 2, c.y - h / 2}, {c.x + w / 2, c.y - h / 2}, {c.x + w / 2, c.y + h / 2}, {c.x - w / 2, c.y + h / 2}};
  std::array<Point, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const double dx = local[i].x - pivot.x, dy = local[i].y - pivot.y;
    out[std::size_t(i)] = {pivot.x + co * dx - si * dy, pivot.y + si * dx + co * dy};
  }
  return out;
}

// The frame's backdrop in frame layout, made once per frame size from an upright colour function.
template <typename ColourAt>
std::vector<std::uint8_t> makeBackdrop(int width, int height, ColourAt colourAt) {
  std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
  // The colour function gets each position twice: as fractions, for layouts that scale with the
  // picture, and in pixels, for textures whose grain keeps its size.
  const double uw = height, vh = width;  // the upright picture's size
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Point up = uprightPointFromFrame({x + 0.5, y + 0.5}, width, height);
      const std::array<float, 3> c = colourAt(up.x / uw, up.y / vh, up.x, up.y);
      std::uint8_t* p = &out[(std::size_t(y) * width + x) * 4];
      // Colours may leave the byte range once noise is added to them, so they are rounded and
      // clamped before the narrowing cast, which would otherwise wrap.
      for (int k = 0; k < 3; ++k) p[k] = std::uint8_t(std::clamp(std::lround(c[std::size_t(k)]), 0L, 255L));
      p[3] = 255;
    }
  return out;
}

std::array<float, 3> tableColour(double, double, double u, double v, std::uint32_t seed) {
  // A desk top: dark, mottled, with a faint fine grain.
  const float mottle = detail::valueNoise(float(u), float(v), 70.0f, seed) * 28.0f;
  const float grain = detail::valueNoise(float(u), float(v), 4.0f, seed + 3) * 8.0f;
  return {50 + mottle + grain, 62 + mottle + grain, 78 + mottle * 1.1f + grain};
}

std::array<float, 3> woodColour(double, double, double u, double v, std::uint32_t seed) {
  // Growth rings about 23 pixels apart, bent by a slow wave, with dark late wood in each and fine
  // fibres along the grain; a warm mid brown whose darkest channel lies between about 40 and 65.
  const float wave = detail::valueNoise(float(u), float(v), 150.0f, seed + 11) * 36.0f;
  const float ring = 0.5f + 0.5f * std::sin(float(2 * kPi) * (float(v) + wave) / 23.0f);
  // Cubing narrows the dark bands: halfway up the sine, 0.5 becomes 0.125, so most of each ring
  // stays light.
  const float late = ring * ring * ring;
  // Dividing u by 6 stretches the noise sixfold along that axis, which turns specks into fibres.
  const float fibre = (detail::valueNoise(float(u) / 6.0f, float(v), 2.0f, seed + 13) - 0.5f) * 10.0f;
  const float blotch = detail::valueNoise(float(u), float(v), 60.0f, seed + 17) * 10.0f;
  const float b = 62 - 20 * late + fibre * 0.6f - blotch * 0.5f;
  return {b, 104 - 30 * late + fibre - blotch, 150 - 34 * late + fibre * 1.2f - blotch};
}

std::array<float, 3> wallColour(double fu, double fv, double, double) {
  // Light falls from 1.0 at the top left to 0.6 at the bottom right, so blue goes from 200 down to
  // 120.
  const float light = float(1.0 - 0.25 * fu - 0.15 * fv);
  return {200 * light, 205 * light, 210 * light};
}

// Layers are painted in order and a later match replaces the colour outright. The handle must
// therefore come after the door it lies within, and the grain reaches only the wall that is left
// showing.
std::array<float, 3> roomColour(double fu, double fv, double u, double v, std::uint32_t seed) {
  std::array<float, 3> c{float(175 - 30 * fv), float(190 - 30 * fv), float(205 - 35 * fv)};  // beige wall
  const float grain = detail::valueNoise(float(u), float(v), 40.0f, seed) * 8.0f;
  for (auto& ch : c) ch += grain;
  if (fv > 0.78) c = {float(70 + 20 * fu), float(85 + 20 * fu), float(100 + 20 * fu)};  // floor
  if (fu > 0.08 && fu < 0.42 && fv > 0.10 && fv < 0.38) {                               // window
    c = {235, 225, 205};
    // The bars cross at (0.25, 0.24), the middle of the window's ranges 0.08 to 0.42 and 0.10 to
    // 0.38.
    if (std::abs(fu - 0.25) < 0.008 || std::abs(fv - 0.24) < 0.006) c = {240, 240, 240};
  }
  if (fu > 0.62 && fu < 0.92 && fv > 0.30 && fv < 0.78) c = {40, 70, 110};               // door
  if (fu > 0.86 && fu < 0.89 && fv > 0.53 && fv < 0.56) c = {60, 170, 200};              // handle
  if (fu > 0.14 && fu < 0.40 && fv > 0.50 && fv < 0.66) {                               // picture frame
    const bool inner = fu > 0.16 && fu < 0.38 && fv > 0.52 && fv < 0.64;
    c = inner ? std::array<float, 3>{80, 140, 90} : std::array<float, 3>{30, 30, 35};
  }
  return c;
}

void addNoise(std::uint8_t* frame, int width, int height, std::size_t stride, double sigma, Duration sinceStart) {
  if (sigma <= 0) return;
  // Time is cut into steps of 33 ms: 0 to 32 ms share one pattern and 33 ms starts the next. The
  // same moment gives the same noise, which keeps rendering repeatable.
  const auto frameIndex = std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count() / 33);
  // Uniform noise of the given standard deviation (half width sigma × √3).
  const float span = float(sigma * std::sqrt(3.0) * 2);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = frame + std::size_t(y) * stride;
    for (int x = 0; x < width; ++x) {
      const float n = (detail::hashNoise(x, y, frameIndex * 7919u + 17u) - 0.5f) * span;
      // One value is added to all three channels, so the grain changes brightness and not hue.
      // Clamping stops bright or dark pixels from wrapping round.
      for (int k = 0; k < 3; ++k) row[x * 4 + k] = std::uint8_t(std::clamp(int(std::lround(row[x * 4 + k] + n)), 0, 255));
    }
  }
}

// Backdrops per frame size, made on first use.
class BackdropCache {
 public:
  template <typename Make>
  const std::vector<std::uint8_t>& get(int width, int height, Make make) {
    // The lock is held while a backdrop is being made, so a second thread asking for the same size
    // waits instead of making it again.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& slot = m_backdrops[{width, height}];
    if (slot.empty()) slot = make(width, height);
    // The reference outlives the lock. That works because map nodes don't move when others are
    // inserted, and a filled slot is neither changed nor erased.
    return slot;
  }

 private:
  std::mutex m_mutex;
  // The key is the size alone, so one cache must serve one colour function and seed; each scene
  // owns its own.
  std::map<std::pair<int, int>, std::vector<std::uint8_t>> m_backdrops;
};

// The backdrop's rows are tight while the frame's may be padded, so they are copied singly and the
// padding stays untouched.
void copyBackdrop(const std::vector<std::uint8_t>& backdrop, std::uint8_t* frame, int width, int height, std::size_t stride) {
  for (int y = 0; y < height; ++y)
    std::memcpy(frame + std::size_t(y) * stride, &backdrop[std::size_t(y) * width * 4], std::size_t(width) * 4);
}

// --- The card design: 856 × 540 texels (identity-card proportions).

constexpr int kCardW = 856, kCardH = 540;
// Where the portrait sits on the front, in card fractions, and where its face goes inside it.
constexpr double kPortraitX0 = 0.56, kPortraitY0 = 0.07, kPortraitW = 0.40, kPortraitH = 0.76;
// 0.25 × 856 gives a face 214 texels wide. Raising it enlarges the print and crops more of the
// photograph at the portrait's edges.
constexpr double kPortraitFaceWidth = 0.25;  // of the card's width  // of the card's width  // of the card's width  // of the card's width
constexpr double kPortraitFaceCentreY = 0.40;  // of the portrait's height

struct CardArt {
  Texture texture;
  // Stays empty for the back of the card and for a photograph that is missing or has no face;
  // truthAt then reports no face on the card.
  std::optional<Rect> portraitFace;  // texels
};

// Scales the photograph so that its face gets the set width and centre, then fills the portrait
// box by looking up each texel's source position. On an early return the card stays as it was and
// faceOut is left unset.
void paintPortrait(Texture& tex, const FixturePhoto& photo, std::optional<Rect>& faceOut) {
  if (!photo.image || !photo.face) return;
  const Texture src = textureOf(photo.image);
  if (src.width == 0) return;
  const double bx = kPortraitX0 * kCardW, by = kPortraitY0 * kCardH, bw = kPortraitW * kCardW, bh = kPortraitH * kCardH;
  const double faceTex = kPortraitFaceWidth * kCardW, k = faceTex / photo.face->width();
  const double fcx = photo.face->midX(), fcy = photo.face->midY();
  const double cx = bx + bw / 2, cy = by + kPortraitFaceCentreY * bh;
  for (int y = int(by); y < int(by + bh); ++y)
    for (int x = int(bx); x < int(bx + bw); ++x) {
      const double px = fcx + (x + 0.5 - cx) / k, py = fcy + (y + 0.5 - cy) / k;
      std::uint8_t* p = tex.at(x, y);
      // The box can reach past the photograph. The trimmed astronaut is 240 wide with the face
      // centred at 184, so at a scale of 214 / 96 it ends about 125 texels right of the centre,
      // while the box goes on to 171.
      if (px < 0 || py < 0 || px >= src.width || py >= src.height) {
        p[0] = p[1] = p[2] = 240;  // the portrait's white ground
        continue;
      }
      sample(src, px, py, p);
    }
  faceOut = Rect::make(cx - faceTex / 2, cy - faceTex / 2, faceTex, faceTex * photo.face->height() / photo.face->width());
}

std::array<float, 3> cardBackColour(float u, float v) {
  std::array<float, 3> c{226, 232, 238};
  const float wave = 6.0f * std::sin(u * 31.0f - v * 11.0f) + 4.0f * std::sin(v * 40.0f);
  for (auto& ch : c) ch += wave;
  // The emblem: a red disc with a ring of gold points and a gate of bars across it.
  const float du = (u - 0.17f) / 0.11f, dv = (v - 0.33f) / (0.11f * 1.585f);
  const float r2 = du * du + dv * dv;
  if (r2 < 1.0f) {
    c = {40, 40, 200};
    const float angle = std::atan2(dv, du);
    // atan2 can be negative, and fmod would then give negative remainders. Adding 7π, a whole
    // number of π/4 steps, makes the angle positive without shifting the pattern, which has eight
    // points around the ring.
    if (r2 > 0.45f && r2 < 0.75f && std::fmod(angle + 7.0f * float(kPi), float(kPi) / 4.0f) < 0.25f) c = {40, 200, 235};
    if (std::abs(dv) < 0.35f && std::abs(du) < 0.5f && std::fmod((dv + 1.0f) * 8.0f, 1.0f) < 0.45f) c = {40, 200, 235};
  }
  // The issuer's title: two rows of large characters. Like printed glyphs, each has its own outline
  // (a top that sits higher or lower, an open middle), so a row's edge is no straight rule.
  const float rows[2] = {0.22f, 0.40f};
  static constexpr float kGlyphTop[9] = {0.00f, 0.30f, 0.12f, 0.38f, 0.05f, 0.24f, 0.34f, 0.08f, 0.18f};
  for (float top : rows)
    if (v > top && v < top + 0.10f && u > 0.34f && u < 0.90f) {
      // The row is 0.56 wide at 16 cells per unit, so it holds 8.96 cells. Indices run from 0 to 8
      // and use each glyph top once per row.
      const float cell = (u - 0.34f) * 16.0f, across = std::fmod(cell, 1.0f), down = (v - top) / 0.10f;
      const float glyphTop = kGlyphTop[int(cell) % 9];
      // Ink covers 70% of a cell and leaves the rest as the gap between characters; the excluded
      // block is the open middle.
      if (across < 0.70f && down > glyphTop && !(down > 0.55f && down < 0.70f && across > 0.2f && across < 0.5f))
        c = {50, 50, 150};
    }
  // Issuing office and validity: two rows of small print.
  const float small[2] = {0.68f, 0.80f};
  for (float top : small) {
    // 0.14 × 50 makes 7 characters in this column, and 0.50 × 48 makes 24 in the next.
    if (v > top && v < top + 0.045f && u > 0.10f && u < 0.24f && std::fmod((u - 0.10f) * 50.0f, 1.0f) < 0.7f) c = {60, 55, 50};
    if (v > top && v < top + 0.045f && u > 0.30f && u < 0.80f && std::fmod((u - 0.30f) * 48.0f, 1.0f) < 0.7f) c = {45, 45, 45};
  }
  return c;
}

CardArt makeCardArt(CardSide side, Photo portrait, double blurSigma) {
  CardArt art;
  Texture& t = art.texture;
  t.width = kCardW;
  t.height = kCardH;
  t.bgra.resize(std::size_t(kCardW) * kCardH * 4);
  for (int y = 0; y < kCardH; ++y)
    for (int x = 0; x < kCardW; ++x) {
      const float u = (float(x) + 0.5f) / kCardW, v = (float(y) + 0.5f) / kCardH;
      const std::array<float, 3> c = side == CardSide::Front ? cardColour(u, v, {226, 232, 238}) : cardBackColour(u, v);
      std::uint8_t* p = t.at(x, y);
      for (int k = 0; k < 3; ++k) p[k] = std::uint8_t(std::clamp(std::lround(c[std::size_t(k)]), 0L, 255L));
      p[3] = 255;
    }
  if (side == CardSide::Front) paintPortrait(t, fixturePhoto(portrait), art.portraitFace);
  // The blur comes after the portrait so that print and photograph soften together. It moves
  // nothing, so portraitFace still holds.
  blurTexture(t, blurSigma);
  return art;
}

// A card's corners in the upright picture at a moment.
std::array<Point, 4> cardQuad(double cx, double cy, double width, double degrees, double topScale, double leftScale,
                              const Sway& sway) {
  // Sway is added to the centre and the angle before the corners are placed, so the card moves as
  // a rigid whole. The result holds x and y in turn for the four corners.
  const auto c = placeCard(float(cx + sway.dx), float(cy + sway.dy), float(width), float(degrees + sway.degrees),
                           float(topScale), float(leftScale));
  return {Point{c[0], c[1]}, Point{c[2], c[3]}, Point{c[4], c[5]}, Point{c[6], c[7]}};
}

// A photograph placed so that its face has the given centre and width in the upright picture.
std::array<Point, 4> photoQuad(const FixturePhoto& photo, Point faceCentre, double faceWidth, double degrees) {
  // Needs both an image and a face; callers check first. For the trimmed astronaut with a 240
  // pixel face, k = 240 / 96 = 2.5, and the picture's centre lies (120 − 184) × 2.5 = −160 pixels
  // from the face's in x.
  const double k = faceWidth / photo.face->width();
  const Point photoCentre{faceCentre.x + (photo.image->pixelWidth() / 2.0 - photo.face->midX()) * k,
                          faceCentre.y + (photo.image->pixelHeight() / 2.0 - photo.face->midY()) * k};
  // Turning about the face, not the picture's centre, keeps the face at the requested spot at any
  // angle.
  return turnedRect(photoCentre, photo.image->pixelWidth() * k, photo.image->pixelHeight() * k, degrees, faceCentre);
}

// The texture must come from the same photograph, since the face is given in that picture's
// pixels.
Rect faceInPhotoQuad(const FixturePhoto& photo, const Texture& tex, const std::array<Point, 4>& quad) {
  return uprightBoundsOfTexRect(*photo.face, tex, quad);
}

}  // namespace

// --- CardScene.

struct CardScene::Cache {
  CardArt art;
  BackdropCache backdrops;
};

CardScene::CardScene(const Params& params) : m_params(params), m_cache(std::make_shared<Cache>()) {
  // Painted once, because drawing and blurring the card for each frame would be costly; later
  // calls only read it.
  m_cache->art = makeCardArt(params.side, params.portrait, params.textureBlurSigma);
}

std::shared_ptr<CardScene> CardScene::create(const Params& params) {
  return std::shared_ptr<CardScene>(new CardScene(params));
}

void CardScene::renderFrame(Duration sinceStart, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) {
  const std::uint32_t seed = m_params.motion.seed;
  const Surface surface = m_params.surface;
  // The lambda runs only the first time a frame size is seen. It may depend on the surface and
  // seed, which are fixed for the scene, but not on the time.
  const auto& backdrop = m_cache->backdrops.get(width, height, [&](int w, int h) {
    return makeBackdrop(w, h, [&](double fu, double fv, double u, double v) {
      switch (surface) {
        case Surface::Table: return tableColour(fu, fv, u, v, seed);
        case Surface::Wood: return woodColour(fu, fv, u, v, seed);
        // Leaves the switch for the return below it, which also gives the lambda a result for a
        // value outside the listed ones.
        case Surface::Wall: break;
      }
      return wallColour(fu, fv, u, v);
    });
  });
  copyBackdrop(backdrop, bgra, width, height, bytesPerRow);
  const double uw = height, vh = width;
  const Sway sway = swayAt(m_params.motion, sinceStart, uw);
  // Horizontal position and card width are fractions of the upright width, vertical position of
  // its height. In a 1280 × 720 frame, a width of 0.8 gives 576 pixels.
  const auto quad = cardQuad(m_params.centerX * uw, m_params.centerY * vh, m_params.width * uw, m_params.rotationDegrees,
                             m_params.topScale, m_params.leftScale, sway);
  paintQuad(m_cache->art.texture, quad, bgra, width, height, bytesPerRow);
  // Noise goes on after the card so that it covers card and backdrop alike, as a sensor's would.
  addNoise(bgra, width, height, bytesPerRow, m_params.noiseSigma, sinceStart);
}

SceneTruth CardScene::truthAt(Duration sinceStart, int frameWidth, int frameHeight) const {
  const double uw = frameHeight, vh = frameWidth;
  const Sway sway = swayAt(m_params.motion, sinceStart, uw);
  // Must match the call in renderFrame argument for argument, or the reported corners drift away
  // from the painted card.
  const auto quad = cardQuad(m_params.centerX * uw, m_params.centerY * vh, m_params.width * uw, m_params.rotationDegrees,
                             m_params.topScale, m_params.leftScale, sway);
  SceneTruth truth;
  // Corners are reported in the upright picture, whereas faces are converted to detector
  // coordinates; anyone comparing the two has to convert one of them.
  truth.cardCorners = quad;
  if (m_cache->art.portraitFace)
    truth.faces.push_back(detectorRectFromUpright(uprightBoundsOfTexRect(*m_cache->art.portraitFace, m_cache->art.texture, quad),
                                                  frameWidth, frameHeight));
  return truth;
}

// --- FacePhotoScene.

struct FacePhotoScene::Cache {
  Texture photo;
  BackdropCache backdrops;
};

FacePhotoScene::FacePhotoScene(const Params& params) : m_params(params), m_cache(std::make_shared<Cache>()) {
  m_cache->photo = textureOf(fixturePhoto(params.photo).image);
}

std::shared_ptr<FacePhotoScene> FacePhotoScene::create(const Params& params) {
  return std::shared_ptr<FacePhotoScene>(new FacePhotoScene(params));
}

void FacePhotoScene::renderFrame(Duration sinceStart, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) {
  const std::uint32_t seed = m_params.motion.seed;
  const auto& backdrop = m_cache->backdrops.get(width, height, [&](int w, int h) {
    return makeBackdrop(w, h, [&](double fu, double fv, double u, double v) { return roomColour(fu, fv, u, v, seed); });
  });
  copyBackdrop(backdrop, bgra, width, height, bytesPerRow);
  const FixturePhoto& photo = fixturePhoto(m_params.photo);
  // Without a loaded photograph neither branch runs, and the frame shows just the room and the
  // noise.
  if (photo.image && photo.face) {
    const double uw = height, vh = width;
    const Sway sway = swayAt(m_params.motion, sinceStart, uw);
    const auto quad = photoQuad(photo, {m_params.faceCenterX * uw + sway.dx, m_params.faceCenterY * vh + sway.dy},
                                m_params.faceWidth * uw, m_params.rotationDegrees + sway.degrees);
    paintQuad(m_cache->photo, quad, bgra, width, height, bytesPerRow);
  } else if (photo.image) {
    // A photograph without a face fills the picture.
    const double uw = height, vh = width;
    // The picture is stretched to the whole upright area without keeping its proportions, and it
    // doesn't sway.
    paintQuad(m_cache->photo, {Point{0, 0}, Point{uw, 0}, Point{uw, vh}, Point{0, vh}}, bgra, width, height, bytesPerRow);
  }
  addNoise(bgra, width, height, bytesPerRow, m_params.noiseSigma, sinceStart);
}

SceneTruth FacePhotoScene::truthAt(Duration sinceStart, int frameWidth, int frameHeight) const {
  SceneTruth truth;
  const FixturePhoto& photo = fixturePhoto(m_params.photo);
  // No face is reported for a photograph that lacks one, even though renderFrame still shows it.
  if (!photo.image || !photo.face) return truth;
  const double uw = frameHeight, vh = frameWidth;
  const Sway sway = swayAt(m_params.motion, sinceStart, uw);
  const auto quad = photoQuad(photo, {m_params.faceCenterX * uw + sway.dx, m_params.faceCenterY * vh + sway.dy},
                              m_params.faceWidth * uw, m_params.rotationDegrees + sway.degrees);
  truth.faces.push_back(detectorRectFromUpright(faceInPhotoQuad(photo, m_cache->photo, quad), frameWidth, frameHeight));
  return truth;
}

// --- HandHeldCardScene.

struct HandHeldCardScene::Cache {
  Texture person;
  CardArt card;
  BackdropCache backdrops;
};

HandHeldCardScene::HandHeldCardScene(const Params& params) : m_params(params), m_cache(std::make_shared<Cache>()) {
  m_cache->person = textureOf(fixturePhoto(params.person).image);
  m_cache->card = makeCardArt(CardSide::Front, params.portrait, 0);
}

std::shared_ptr<HandHeldCardScene> HandHeldCardScene::create(const Params& params) {
  return std::shared_ptr<HandHeldCardScene>(new HandHeldCardScene(params));
}

namespace {
struct HandHeldPose {
  // Empty when the photograph is missing or has no face to place it by; the card is then painted
  // alone.
  std::optional<std::array<Point, 4>> person;
  std::array<Point, 4> card;
};

// Shared by renderFrame and truthAt, so the painted and the reported pose come from one
// calculation.
HandHeldPose handHeldPose(const HandHeldCardScene::Params& p, Duration sinceStart, int frameWidth, int frameHeight) {
  const double uw = frameHeight, vh = frameWidth;
  const Sway sway = swayAt(p.motion, sinceStart, uw);
  HandHeldPose pose;
  const FixturePhoto& person = fixturePhoto(p.person);
  // The person sways a little less than the hand that holds the card.
  if (person.image && person.face)
    pose.person = photoQuad(person, {p.faceCenterX * uw + sway.dx / 2, p.faceCenterY * vh + sway.dy / 2}, p.faceWidth * uw,
                            sway.degrees / 2);
  // The card takes the full sway while the person takes half of it, so the two shift against each
  // other from frame to frame.
  pose.card = cardQuad(p.cardCenterX * uw, p.cardCenterY * vh, p.cardWidth * uw, p.cardRotationDegrees, 1, 1, sway);
  return pose;
}
}  // namespace

void HandHeldCardScene::renderFrame(Duration sinceStart, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) {
  const std::uint32_t seed = m_params.motion.seed;
  const auto& backdrop = m_cache->backdrops.get(width, height, [&](int w, int h) {
    return makeBackdrop(w, h, [&](double fu, double fv, double u, double v) { return roomColour(fu, fv, u, v, seed); });
  });
  copyBackdrop(backdrop, bgra, width, height, bytesPerRow);
  const HandHeldPose pose = handHeldPose(m_params, sinceStart, width, height);
  // The person goes first so that the card covers them where the two overlap.
  if (pose.person) paintQuad(m_cache->person, *pose.person, bgra, width, height, bytesPerRow);
  paintQuad(m_cache->card.texture, pose.card, bgra, width, height, bytesPerRow);
  addNoise(bgra, width, height, bytesPerRow, m_params.noiseSigma, sinceStart);
}

SceneTruth HandHeldCardScene::truthAt(Duration sinceStart, int frameWidth, int frameHeight) const {
  const HandHeldPose pose = handHeldPose(m_params, sinceStart, frameWidth, frameHeight);
  SceneTruth truth;
  truth.cardCorners = pose.card;
  const FixturePhoto& person = fixturePhoto(m_params.person);
  if (pose.person)
    truth.faces.push_back(detectorRectFromUpright(faceInPhotoQuad(person, m_cache->person, *pose.person), frameWidth, frameHeight));
  if (m_cache->card.portraitFace)
    truth.faces.push_back(detectorRectFromUpright(
        uprightBoundsOfTexRect(*m_cache->card.portraitFace, m_cache->card.texture, pose.card), frameWidth, frameHeight));
  // Largest area first, whatever order they were added in: a 200 × 200 face comes before one of 90
  // × 90. With usual sizes that puts the holder ahead of the card's portrait.
  std::sort(truth.faces.begin(), truth.faces.end(),
            [](const Rect& a, const Rect& b) { return a.width() * a.height() > b.width() * b.height(); });
  return truth;
}

// --- EmptyRoomScene.

struct EmptyRoomScene::Cache {
  BackdropCache backdrops;
};

EmptyRoomScene::EmptyRoomScene(std::uint32_t seed, double noiseSigma)
    : m_seed(seed), m_noiseSigma(noiseSigma), m_cache(std::make_shared<Cache>()) {}

std::shared_ptr<EmptyRoomScene> EmptyRoomScene::create(std::uint32_t seed, double noiseSigma) {
  return std::shared_ptr<EmptyRoomScene>(new EmptyRoomScene(seed, noiseSigma));
}

void EmptyRoomScene::renderFrame(Duration sinceStart, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) {
  const std::uint32_t seed = m_seed;
  const auto& backdrop = m_cache->backdrops.get(width, height, [&](int w, int h) {
    return makeBackdrop(w, h, [&](double fu, double fv, double u, double v) { return roomColour(fu, fv, u, v, seed); });
  });
  copyBackdrop(backdrop, bgra, width, height, bytesPerRow);
  // Noise is the only thing here that changes with time; with a sigma of zero, frames of one size
  // are identical.
  addNoise(bgra, width, height, bytesPerRow, m_noiseSigma, sinceStart);
}

}  // namespace platform::testing::scenes
