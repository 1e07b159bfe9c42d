// Scenes for the simulated cameras: a card held up to the back camera (front or back side), a face
// photograph before the front camera, a person holding a card beside the face, and an empty room.
// Each scene knows its truth (where the faces and the card's corners are in any frame) so that tests
// can check the screens and the detector against it. Library brivan_scenes (tests, benchmarks, demo).
//
//   auto card = platform::testing::scenes::CardScene::create({.side = CardSide::Front});
//   media.setSceneForCamera(front, card);                  // the simulated camera renders it per frame
//   auto truth = card->truthAt(elapsed, 1280, 720);        // faces and card corners in that frame
//
// The sensor convention. A phone's camera sensor is landscape: frames come as width × height with
// width > height (1280 × 720, 640 × 480, 352 × 288) while the user holds the phone upright. What the
// user sees upright is the frame turned a quarter turn clockwise (EXIF orientation 6, the value the
// capture screens give the face detector for a phone held upright), so a scene first composes the
// upright picture (height × width pixels, portrait) and delivers it turned a quarter turn
// counter-clockwise: the upright picture's top edge is the frame's left column, its right edge the
// frame's top row. In continuous pixel coordinates, with the frame's rows top-down and H its height:
//   frame (x, y)  =  (v, H − u)        for the upright point (u, v) (origin top left, y downwards)
// and the detector's and core image's coordinates (origin bottom left) are (x, H − y) = (v, u).
// So a face centred in the upright picture's upper half lies in the frame's left half. The front
// camera's scenes are what the camera sees, not a mirror image (the preview mirrors; frames do not).
//
// Sizes and places are fractions of the upright picture (x of its width, y of its height), so one
// scene serves every preset. Motion is a slow, smooth sway of a hand (seeded), a function of the
// time since the camera started, so a frame at a given time is always the same picture.
//
// Threading: a scene is immutable once made; renderFrame and truthAt may run on any threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/Time.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/testing/CameraScene.h"

namespace platform::testing::scenes {

// --- The sensor convention as arithmetic (see above).
Point framePointFromUpright(Point upright, int frameWidth, int frameHeight);
Point uprightPointFromFrame(Point frame, int frameWidth, int frameHeight);
// A rectangle of the upright picture as the detector reports it in the frame (origin bottom left).
Rect detectorRectFromUpright(const Rect& upright, int frameWidth, int frameHeight);

// --- Fixture photographs (files in the repository, licences beside them).
enum class Photo { Astronaut, GraceHopper, Coffee, Cat };
struct FixturePhoto {
  Image::Ptr image;            // decoded, orientation up; the astronaut's print trimmed to her head
  std::optional<Rect> face;    // in the photo's pixels, origin top left; none for the photos without a face
};
// The folder of the photographs ($BRIVAN_SCENE_PHOTOS overrides the built-in one).
std::filesystem::path photoDirectory();
// Decoded once per process; a photo that cannot be read gives a null image (and a log line).
const FixturePhoto& fixturePhoto(Photo photo);

// --- What a scene holds at a moment, in a frame of the given size.
struct SceneTruth {
  // Faces a frontal-face detector should find, in the detector's coordinates (origin bottom left),
  // largest first.
  std::vector<Rect> faces;
  // The card's corners in the upright picture (origin top left): top left, top right, bottom right,
  // bottom left of the card as it is held.
  std::optional<std::array<Point, 4>> cardCorners;
};

class TruthfulScene : public CameraScene {
 public:
  virtual SceneTruth truthAt(Duration sinceStart, int frameWidth, int frameHeight) const = 0;
};

// A hand's sway: offsets up to `amplitude` of the upright width, turns up to `rotationDegrees`.
struct Motion {
  double amplitude = 0.004;
  double rotationDegrees = 0.4;
  double periodSeconds = 1.7;
  std::uint32_t seed = 1;
  static Motion still() { return {0, 0, 1, 1}; }
};

enum class CardSide { Front, Back };
// A dark mottled desk, a light wall, or a wooden table top whose grain runs across the picture in
// long, slightly wavy bands.
enum class Surface { Table, Wall, Wood };

// An identity card of the kit's own fictitious design on a surface. The front carries a portrait
// (a real photograph, so the detector finds a face in it) on its right half; the back carries the
// issuer's emblem and no face.
class CardScene final : public TruthfulScene {
 public:
  struct Params {
    CardSide side = CardSide::Front;
    Photo portrait = Photo::GraceHopper;
    double centerX = 0.5, centerY = 0.5;  // the card's centre
    double width = 0.86;                  // the card's width
    double rotationDegrees = 0;           // clockwise as the user sees it
    double topScale = 1, leftScale = 1;   // keystone, as in placeCard()
    Surface surface = Surface::Table;
    double textureBlurSigma = 0;          // out of focus: the card's print blurred (in card pixels)
    double noiseSigma = 0;                // sensor noise, grey levels
    Motion motion{};
  };
  static std::shared_ptr<CardScene> create(const Params& params);
  const Params& params() const { return m_params; }
  void renderFrame(Duration sinceStart, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) override;
  SceneTruth truthAt(Duration sinceStart, int frameWidth, int frameHeight) const override;

 private:
  explicit CardScene(const Params& params);
  Params m_params;
  struct Cache;
  std::shared_ptr<Cache> m_cache;
};

// A face photograph held before the camera, placed so that its face has the given centre and width.
class FacePhotoScene final : public TruthfulScene {
 public:
  struct Params {
    Photo photo = Photo::Astronaut;
    double faceCenterX = 0.5, faceCenterY = 0.42;
    double faceWidth = 0.45;
    double rotationDegrees = 0;
    double noiseSigma = 0;
    Motion motion{};
  };
  static std::shared_ptr<FacePhotoScene> create(const Params& params);
  const Params& params() const { return m_params; }
  void renderFrame(Duration sinceStart, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) override;
  SceneTruth truthAt(Duration sinceStart, int frameWidth, int frameHeight) const override;

 private:
  explicit FacePhotoScene(const Params& params);
  Params m_params;
  struct Cache;
  std::shared_ptr<Cache> m_cache;
};

// A person (a face photograph, large) holding the front of a card below the chin: two faces, the
// person's the larger.
class HandHeldCardScene final : public TruthfulScene {
 public:
  struct Params {
    Photo person = Photo::Astronaut;
    Photo portrait = Photo::GraceHopper;
    double faceCenterX = 0.5, faceCenterY = 0.27, faceWidth = 0.62;
    double cardCenterX = 0.5, cardCenterY = 0.78, cardWidth = 0.92, cardRotationDegrees = -3;
    double noiseSigma = 0;
    Motion motion{};
  };
  static std::shared_ptr<HandHeldCardScene> create(const Params& params);
  const Params& params() const { return m_params; }
  void renderFrame(Duration sinceStart, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) override;
  SceneTruth truthAt(Duration sinceStart, int frameWidth, int frameHeight) const override;

 private:
  explicit HandHeldCardScene(const Params& params);
  Params m_params;
  struct Cache;
  std::shared_ptr<Cache> m_cache;
};

// Nothing before the camera: a room with a window, a door and a picture frame, no face, no card.
class EmptyRoomScene final : public TruthfulScene {
 public:
  static std::shared_ptr<EmptyRoomScene> create(std::uint32_t seed = 1, double noiseSigma = 0);
  void renderFrame(Duration sinceStart, std::uint8_t* bgra, int width, int height, std::size_t bytesPerRow) override;
  SceneTruth truthAt(Duration, int, int) const override { return {}; }

 private:
  EmptyRoomScene(std::uint32_t seed, double noiseSigma);
  std::uint32_t m_seed;
  double m_noiseSigma;
  struct Cache;
  std::shared_ptr<Cache> m_cache;
};

}  // namespace platform::testing::scenes
