// Generator of synthetic card pictures in the capture screens' engine format: 32-bit bitmap files,
// blue-green-red-unused pixels, rows stored bottom-up, usually 720 x 450. A light card of the kit's own
// fictitious design (identity-card proportions, text blocks, a portrait area) is drawn with a chosen
// perspective onto a background, then blur, noise and lighting are applied. The true corners are known.
//
// Coordinates: "picture" coordinates have y = 0 at the top of the picture; the engine works in stored-row
// coordinates (y_stored = H - y_picture for a bottom-up frame). For the tests, benchmarks and the demo
// (library brivan_scenes); the camera scenes of CameraScenes.h use the same card design.
// Threading: pure helpers, any thread, no global state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::testing::scenes {

enum class Background { Flat, Textured, Cluttered };

struct SceneParams {
  int width = 720;
  int height = 450;
  // Card corners in picture coordinates: top-left, top-right, bottom-right, bottom-left (around the card).
  std::array<float, 8> card{};
  Background background = Background::Flat;
  std::array<uint8_t, 3> backgroundBgr{60, 70, 80};
  std::array<uint8_t, 3> cardBgr{226, 232, 238};
  bool drawCard = true;
  float blurSigma = 0.0f;  // Gaussian blur in pixels
  float noiseSigma = 0.0f; // Gaussian noise in grey levels
  float gain = 1.0f;       // overall lighting
  float gradient = 0.0f;   // lighting ramp across the picture, -1 ... 1
  uint32_t seed = 1;
};

struct Scene {
  std::vector<uint8_t> bitmap;     // the bitmap file
  std::array<float, 8> storedTruth; // corners TL, TR, BL, BR in stored-row coordinates (engine order)
};

// Card corners (picture coordinates, around the card) for a card of width cardWidth centred at (cx, cy),
// rotated by rotationDeg, with a keystone: topScale < 1 narrows the top edge, > 1 widens it, and leftScale
// does the same for the left edge.
std::array<float, 8> placeCard(float cx, float cy, float cardWidth, float rotationDeg, float topScale = 1.0f,
                               float leftScale = 1.0f);

Scene makeScene(const SceneParams& params);

// A blank bitmap file: header for width x height at bitCount (8, 24 or 32) with the given fill.
std::vector<uint8_t> makeBitmap(int width, int height, int bitCount, uint8_t fill);
// Stride of such a bitmap and the offset of its pixels.
int bitmapStride(int width, int bitCount);
int bitmapOffset(int bitCount);
// Pixel access in stored-row coordinates (channels 0, 1, 2 = blue, green, red).
uint8_t* pixelAt(std::vector<uint8_t>& bitmap, int x, int storedRow);
const uint8_t* pixelAt(const std::vector<uint8_t>& bitmap, int x, int storedRow);
// Fills a rectangle given in picture coordinates (bottom-up storage handled) with a colour.
void fillPictureRect(std::vector<uint8_t>& bitmap, int x0, int y0, int x1, int y1, std::array<uint8_t, 3> bgr);

// The card's own design at card coordinates (u, v) in [0, 1] x [0, 1] (blue-green-red).
std::array<float, 3> cardColour(float u, float v, std::array<uint8_t, 3> base);

}  // namespace platform::testing::scenes
