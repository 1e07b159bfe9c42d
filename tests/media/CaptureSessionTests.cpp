/*
 * These tests drive a capture session end to end: a simulated camera draws a scene, the session
 * passes frames to data, still, movie and preview outputs, and the checks read back pixels, sizes,
 * orientations, errors and counters. Scenes are painted so that a few sampled pixels reveal a
 * turn, flip, crop or zoom. The camera simulation and the settings are shared by the whole
 * process, so the fixture resets both around each test. Callbacks may run on other threads, so
 * tests publish results through atomics and wait for them before reading. A session normally gets
 * its input and outputs first, then its connection settings, then the start.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <thread>

#include "CaptureTestSupport.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/foundation/Settings.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/media/CaptureVideoPreviewLayer.h"
#include "platform/media/MovieFileOutput.h"
#include "platform/media/StillImageOutput.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/View.h"

using namespace platform;
using capture_test::FrameRecorder;
using capture_test::sessionWithCamera;
using capture_test::waitUntil;
using platform::testing::SimulatedMedia;

namespace {

// The top-left quarter of the sensor frame is red, the rest dark blue: shows how a picture was turned.
class CornerScene : public platform::testing::CameraScene {
 public:
  // The time argument is ignored, so each frame is identical and a test may sample whichever one
  // comes last. Rows are reached through the stride, which may be larger than w * 4.
  void renderFrame(Duration, std::uint8_t* bgra, int w, int h, std::size_t stride) override {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = bgra + std::size_t(y) * stride + std::size_t(x) * 4;
        // Integer halves bound the corner: at 1280x720 it covers x 0 to 639 and y 0 to 359.
        const bool corner = x < w / 2 && y < h / 2;
        // Bytes are in blue, green, red, alpha order. The corner's red of 230 passes isRed, while
        // the remainder has no red and a blue of 120, so it fails on two channels at once.
        p[0] = corner ? 0 : 120, p[1] = 0, p[2] = corner ? 230 : 0, p[3] = 255;
      }
  }
};

// A centre square of green on grey: a digital zoom fills the picture with green.
class CentreScene : public platform::testing::CameraScene {
 public:
  void renderFrame(Duration, std::uint8_t* bgra, int w, int h, std::size_t stride) override {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = bgra + std::size_t(y) * stride + std::size_t(x) * 4;
        // The square takes the middle half of each side. At 640x480 the strict comparisons give x
        // 161 to 479 and y 121 to 359, so a zoom of a little over 2 is needed before grey leaves
        // the picture on all sides.
        const bool centre = std::abs(x - w / 2) < w / 4 && std::abs(y - h / 2) < h / 4;
        p[0] = centre ? 0 : 128, p[1] = centre ? 200 : 128, p[2] = centre ? 0 : 128, p[3] = 255;
      }
  }
};

// Expects BGRA bytes. The limits are loose on purpose: JPEG coding and scaling shift the painted
// 230 somewhat, and the test still has to tell red from dark blue.
bool isRed(const std::uint8_t* p) { return p[2] > 180 && p[1] < 60 && p[0] < 60; }
// Gives a pointer into plane 0 of the buffer, at four bytes per pixel, so it fits BGRA buffers
// only. Nothing checks the coordinates, and the pointer must not outlive the buffer.
const std::uint8_t* pixel(const PixelBuffer& b, int x, int y) {
  return b.baseAddress(0) + std::size_t(y) * b.bytesPerRow(0) + std::size_t(x) * 4;
}

// Fixture that isolates tests from each other. Resetting before as well as after means that a test
// starts from defaults whatever ran earlier, and leaves no scene, frame rate, stall or device
// setting to the next one.
class CaptureSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    SimulatedMedia::reset();
    Settings::shared().reset(settings::kMediaDevices);
  }
  void TearDown() override {
    SimulatedMedia::reset();
    Settings::shared().reset(settings::kMediaDevices);
  }

  // Builds a data output with a fresh recorder as its delegate and adds it to the session. The
  // recorder comes back through the reference parameter, replacing what the caller held. Without a
  // queue it makes a serial one, so frames are handled one at a time.
  std::shared_ptr<VideoDataOutput> addDataOutput(CaptureSession& session, std::shared_ptr<FrameRecorder>& recorder,
                                                 std::shared_ptr<DispatchQueue> queue = nullptr,
                                                 PixelBuffer::Format format = PixelBuffer::Format::BGRA32) {
    auto output = VideoDataOutput::create();
    output->setVideoSettings({format});
    recorder = std::make_shared<FrameRecorder>();
    output->setSampleBufferDelegate_queue(recorder, queue ? queue : DispatchQueue::createSerial("VideoDataOutputQueue"));
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns the output.
    EXPECT_TRUE(session.addOutput(output).ok());
    return output;
  }
};

}  // namespace

// Runs a real session per preset and measures the delivered frame, so a preset is judged by its
// pixels rather than by its name. Photo and High have no size in their names, hence the explicit
// table.
TEST_F(CaptureSessions, PresetsGiveTheirFrameSizesAndUnknownOnesAreRefused) {
  const std::pair<const char*, Size> cases[] = {
      {CaptureSessionPreset352x288, {352, 288}},
      {CaptureSessionPreset640x480, {640, 480}},
      {CaptureSessionPreset1280x720, {1280, 720}},
      {CaptureSessionPresetPhoto, {1280, 960}},
      {CaptureSessionPresetHigh, {1280, 720}},
  };
  // A faster camera shortens the wait for the first frame in each of the five sessions.
  SimulatedMedia::setFrameRate(60);
  for (const auto& [preset, size] : cases) {
    auto session = sessionWithCamera(CaptureDevicePosition::Back, preset);
    std::shared_ptr<FrameRecorder> recorder;
    addDataOutput(*session, recorder);
    ASSERT_TRUE(session->startRunning().ok()) << preset;
    // Waiting for the count is what makes the last() calls below usable: before the first frame
    // there is no sample to look at.
    ASSERT_TRUE(waitUntil([&] { return recorder->count.load() >= 1; })) << preset;
    auto frame = recorder->last()->imageBuffer();
    EXPECT_EQ(frame->width(), int(size.width)) << preset;
    EXPECT_EQ(frame->height(), int(size.height)) << preset;
    EXPECT_EQ(recorder->last()->formatDescription().cleanAperture().size.width, size.width);
    session->stopRunning();
  }
  auto session = CaptureSession::create();
  // The query and the setter have to agree: the first says no, the second returns an error naming
  // the rejected preset. The final check shows that a refusal leaves the session on High, the
  // preset it was created with.
  EXPECT_FALSE(session->canSetSessionPreset("AVCaptureSessionPreset4000x3000"));
  auto refused = session->setSessionPreset("AVCaptureSessionPreset4000x3000");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().description.find("AVCaptureSessionPreset4000x3000"), std::string::npos);
  EXPECT_EQ(session->sessionPreset(), CaptureSessionPresetHigh);
}

// Walks one still output and one camera input through adding, refusal and removal across two
// sessions. A connection exists only while the output and an input of the asked media type are in
// the same session.
TEST_F(CaptureSessions, InputsAndOutputsBelongToOneSessionAndConnectOnlyThere) {
  auto back = CaptureDevice::defaultDeviceWithMediaType(MediaType::Video);
  auto input = CaptureDeviceInput::deviceInputWithDevice_error(back).value();
  auto a = CaptureSession::create();
  auto b = CaptureSession::create();
  auto still = StillImageOutput::create();

  // Not in a session yet: no connection.
  EXPECT_FALSE(still->connectionWithMediaType(MediaType::Video));
  ASSERT_TRUE(a->addOutput(still).ok());
  EXPECT_FALSE(still->connectionWithMediaType(MediaType::Video));  // no camera yet
  ASSERT_TRUE(a->canAddInput(input));
  ASSERT_TRUE(a->addInput(input).ok());
  auto connection = still->connectionWithMediaType(MediaType::Video);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->device(), back);
  // Still connections start out as Portrait, unlike data output connections, which start in the
  // sensor's own LandscapeRight.
  EXPECT_EQ(connection->videoOrientation(), VideoOrientation::Portrait);
  EXPECT_FALSE(still->connectionWithMediaType(MediaType::Audio));

  // An input that is already placed is refused everywhere, even by the session that holds it; the
  // same goes for the output offered to b.
  EXPECT_FALSE(a->canAddInput(input));
  EXPECT_FALSE(b->canAddInput(input));
  EXPECT_FALSE(b->canAddOutput(still));
  EXPECT_FALSE(a->canAddOutput(StillImageOutput::create()));  // one of a kind
  EXPECT_TRUE(a->canAddOutput(VideoDataOutput::create()));
  // A second camera input: one per media type.
  auto front = CaptureDeviceInput::deviceInputWithDevice_error(
      CaptureDevice::devicesWithMediaType(MediaType::Video)[1]).value();
  // The refusal depends on what a already holds, not on the device: b has no camera yet and would
  // take the same input.
  EXPECT_FALSE(a->canAddInput(front));
  EXPECT_TRUE(b->canAddInput(front));

  // Removing the output must clear both its connection and its link to the session, since that
  // link is what kept b from accepting it.
  a->removeOutput(still);
  EXPECT_FALSE(still->connectionWithMediaType(MediaType::Video));
  EXPECT_FALSE(still->session());
  EXPECT_TRUE(b->canAddOutput(still));
  a->removeInput(input);
  EXPECT_TRUE(b->canAddInput(input));

  // A camera that may not be used gives no input.
  SimulatedMedia::setAuthorization(MediaType::Video, AuthorizationStatus::Denied);
  // Permission is checked when the input is made, so the same device that gave a working input at
  // the top of the test now gives an error.
  auto denied = CaptureDeviceInput::deviceInputWithDevice_error(back);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().code, kCaptureErrorApplicationIsNotAuthorizedToUseDevice);
  EXPECT_FALSE(CaptureDeviceInput::deviceInputWithDevice_error(nullptr).ok());
}

// Delivers a solid colour in both pixel formats and checks the thread, the format, the colour, the
// order of timestamps and the quiet after a stop.
TEST_F(CaptureSessions, FramesReachTheDelegateOnItsQueueInEitherFormat) {
  SimulatedMedia::setScene(CaptureDevicePosition::Back, platform::testing::makeSolidColorScene(200, 40, 10));
  for (auto format : {PixelBuffer::Format::BGRA32, PixelBuffer::Format::YpCbCr420BiPlanarFullRange}) {
    auto session = sessionWithCamera(CaptureDevicePosition::Back, CaptureSessionPreset352x288);
    auto queue = DispatchQueue::createSerial("VideoDataOutputQueue");
    std::shared_ptr<FrameRecorder> recorder;
    addDataOutput(*session, recorder, queue, format);
    // Written on the delegate's queue and read on the test thread, hence atomic. It only ever
    // turns true, so one frame on the wrong queue is remembered.
    std::atomic<bool> offQueue{false};
    recorder->onFrame = [&](const SampleBuffer&) {
      if (!queue->isCurrent()) offQueue = true;
    };
    EXPECT_FALSE(session->isRunning());
    ASSERT_TRUE(session->startRunning().ok());
    EXPECT_TRUE(session->isRunning());
    // Three frames rather than one, so that the first and last recorded samples differ and their
    // timestamps can be compared.
    ASSERT_TRUE(waitUntil([&] { return recorder->count.load() >= 3; }));
    session->stopRunning();
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(offQueue.load());
    auto sample = recorder->last();
    auto pixels = sample->imageBuffer();
    ASSERT_EQ(pixels->format(), format);
    // Both formats are compared as BGRA. The tolerance of 4 below absorbs the rounding of a trip
    // through YCbCr: a red of 200 may come back as 197, for example.
    auto bgra = pixels->convertedToBGRA().value();
    const std::uint8_t* p = pixel(*bgra, 100, 100);
    EXPECT_NEAR(p[2], 200, 4);
    EXPECT_NEAR(p[1], 40, 4);
    EXPECT_NEAR(p[0], 10, 4);
    EXPECT_TRUE(sample->attachments().is_object());
    EXPECT_GT(recorder->samples[recorder->samples.size() - 1]->presentationTimeStamp(),
              recorder->samples[0]->presentationTimeStamp());
    // After the stop returned, nothing more arrives but a frame that was already being handed over.
    const int after = recorder->entered.load();
    // A predicate that is never true turns runUntil into a timed wait that keeps the main run loop
    // turning, so work posted there still gets done.
    RunLoop::main().runUntil([] { return false; }, seconds(0.05));
    const int settled = recorder->entered.load();
    EXPECT_LE(settled - after, 1);
    // The second wait proves silence: the count may move by one in the first interval, but must
    // not change in this one.
    RunLoop::main().runUntil([] { return false; }, seconds(0.1));
    EXPECT_EQ(recorder->entered.load(), settled);
  }
}

// Makes the delegate slower than the camera and checks that surplus frames are dropped and
// counted, with no backlog building up.
TEST_F(CaptureSessions, ABusyDelegateLosesLateFramesInsteadOfQueueingThem) {
  SimulatedMedia::setFrameRate(60);
  auto session = sessionWithCamera(CaptureDevicePosition::Back, CaptureSessionPreset352x288);
  std::shared_ptr<FrameRecorder> recorder;
  auto output = addDataOutput(*session, recorder);
  // At 60 frames a second a period is about 16.7 ms, so 50 ms of work lets roughly one frame in
  // three through. Eight frames taken then mean about sixteen dropped, which is why dropped must
  // exceed delivered.
  recorder->busyFor = 0.05;  // three frame periods
  ASSERT_TRUE(session->startRunning().ok());
  ASSERT_TRUE(waitUntil([&] { return recorder->count.load() >= 8; }));
  session->stopRunning();
  // One frame in the delegate at a time, even though the camera goes on producing while it is
  // busy.
  EXPECT_EQ(recorder->maxInFlight.load(), 1);
  EXPECT_GT(output->droppedFrameCount(), output->deliveredFrameCount());
  // Delivered frames are those the delegate took: at most the one in hand was still pending.
  EXPECT_LE(output->deliveredFrameCount() - recorder->count.load(), 1);
}

TEST_F(CaptureSessions, ConnectionOrientationTurnsDataFramesAndMirroringFlipsThem) {
  SimulatedMedia::setScene(CaptureDevicePosition::Back, std::make_shared<CornerScene>());
  struct Case {
    VideoOrientation orientation;
    bool mirrored;
    int width, height;
    int redX, redY;  // a point in the red quarter of the turned frame
  };
  // Points follow from the sensor point (40, 40) in a 352x288 frame, to within a pixel. A mirror
  // gives x = 351 - 40 = 311. A clockwise quarter turn gives (287 - 40, 40) = (247, 40), the
  // opposite one (40, 311), and a half turn (311, 247). The red quarter is 176x144, so the points
  // lie well inside it.
  const Case cases[] = {
      {VideoOrientation::LandscapeRight, false, 352, 288, 40, 40},
      {VideoOrientation::LandscapeRight, true, 352, 288, 312, 40},
      {VideoOrientation::Portrait, false, 288, 352, 248, 40},  // sensor top-left ends top-right
      {VideoOrientation::PortraitUpsideDown, false, 288, 352, 40, 312},
      {VideoOrientation::LandscapeLeft, false, 352, 288, 312, 248},
  };
  for (const auto& c : cases) {
    auto session = sessionWithCamera(CaptureDevicePosition::Back, CaptureSessionPreset352x288);
    std::shared_ptr<FrameRecorder> recorder;
    auto output = addDataOutput(*session, recorder);
    auto connection = output->connectionWithMediaType(MediaType::Video);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->videoOrientation(), VideoOrientation::LandscapeRight);  // the sensor's own
    // Set before the start, so that no frame is delivered with the default orientation and the
    // last one is sure to show this case.
    connection->setVideoOrientation(c.orientation);
    connection->setVideoMirrored(c.mirrored);
    ASSERT_TRUE(session->startRunning().ok());
    ASSERT_TRUE(waitUntil([&] { return recorder->count.load() >= 1; }));
    session->stopRunning();
    auto frame = recorder->last()->imageBuffer();
    // Portrait cases swap width and height: the pixels themselves are turned here, whereas a still
    // photo keeps sensor pixels and records the turn in a tag.
    EXPECT_EQ(frame->width(), c.width);
    EXPECT_EQ(frame->height(), c.height);
    EXPECT_TRUE(isRed(pixel(*frame, c.redX, c.redY))) << int(c.orientation) << " mirrored " << c.mirrored;
    EXPECT_EQ(recorder->mirrored, c.mirrored);
  }
}

// Covers the photo path: accepted codecs, the two ways a request fails, and the orientation
// written into each JPEG.
TEST_F(CaptureSessions, StillPhotosAreJPEGWithTheConnectionsOrientation) {
  SimulatedMedia::setScene(CaptureDevicePosition::Back, std::make_shared<CornerScene>());
  auto session = sessionWithCamera(CaptureDevicePosition::Back, CaptureSessionPreset1280x720);
  auto still = StillImageOutput::create();
  EXPECT_FALSE(still->setOutputSettings({"png"}).ok());
  ASSERT_TRUE(still->setOutputSettings({VideoCodecJPEG}).ok());
  ASSERT_TRUE(session->addOutput(still).ok());
  auto connection = still->connectionWithMediaType(MediaType::Video);

  // Not running: an error, on another thread, and no photo.
  std::atomic<int> answers{0};
  // Not atomic itself: the handler writes it before incrementing answers, and the test reads it
  // only after seeing the new count. Swapping those two steps in the handler would create a data
  // race.
  std::optional<Error> failure;
  still->captureStillImageAsynchronouslyFromConnection_completionHandler(
      connection, [&](std::shared_ptr<SampleBuffer> photo, std::optional<Error> error) {
        EXPECT_FALSE(photo);
        failure = error;
        ++answers;
      });
  ASSERT_TRUE(waitUntil([&] { return answers.load() == 1; }));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, kCaptureErrorSessionNotRunning);
  // A missing connection is also reported through the handler, not by silence, so a caller can
  // rely on getting an answer.
  still->captureStillImageAsynchronouslyFromConnection_completionHandler(
      nullptr, [&](std::shared_ptr<SampleBuffer> photo, std::optional<Error> error) {
        EXPECT_FALSE(photo);
        EXPECT_TRUE(error);
        ++answers;
      });
  // The handlers hold references to locals of this test, so each request must be answered before
  // the test moves on.
  ASSERT_TRUE(waitUntil([&] { return answers.load() == 2; }));

  ASSERT_TRUE(session->startRunning().ok());
  // The image orientation says how a viewer must turn the sensor's picture. The sensor is
  // LandscapeRight, so that case needs no turn and is Up, while Portrait needs a clockwise quarter
  // turn and is Right.
  const std::pair<VideoOrientation, ImageOrientation> cases[] = {
      {VideoOrientation::Portrait, ImageOrientation::Right},
      {VideoOrientation::LandscapeRight, ImageOrientation::Up},
      {VideoOrientation::PortraitUpsideDown, ImageOrientation::Left},
      {VideoOrientation::LandscapeLeft, ImageOrientation::Down},
  };
  for (const auto& [videoOrientation, imageOrientation] : cases) {
    // Changed while the session runs: the next photo must pick it up without a restart.
    connection->setVideoOrientation(videoOrientation);
    std::shared_ptr<SampleBuffer> photo;
    std::atomic<bool> done{false};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    still->captureStillImageAsynchronouslyFromConnection_completionHandler(
        connection, [&](std::shared_ptr<SampleBuffer> p, std::optional<Error> error) {
          EXPECT_FALSE(error);
          photo = std::move(p);
          elsewhere = std::this_thread::get_id() != caller;
          // Set last, because it releases the waiting test thread, which then reads photo and
          // elsewhere.
          done = true;
        });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    ASSERT_TRUE(photo);
    EXPECT_TRUE(elsewhere.load());
    // A photo sample carries encoded JPEG data instead of a pixel buffer; the frame sample at the
    // end of the test is the reverse case and yields no JPEG.
    EXPECT_FALSE(photo->imageBuffer());
    auto jpeg = StillImageOutput::jpegStillImageNSDataRepresentation(*photo);
    ASSERT_TRUE(jpeg.ok());
    auto image = decodeJPEG(jpeg.value());
    ASSERT_TRUE(image.ok());
    // Pixels as the sensor saw them; the orientation is recorded in the photo.
    EXPECT_EQ(image.value()->pixelWidth(), 1280);
    EXPECT_EQ(image.value()->pixelHeight(), 720);
    EXPECT_EQ(image.value()->orientation(), imageOrientation);
    // The attachments tell the same orientation as the file's tag.
    EXPECT_EQ(photo->attachments().value("Orientation", 0), exifOrientationOf(imageOrientation));
    // Row 100, byte 400, which is pixel (100, 100) at four bytes each. It lies in the red 640x360
    // quarter for all four orientations because the stored pixels are never turned.
    EXPECT_TRUE(isRed(reinterpret_cast<const std::uint8_t*>(&image.value()->bitmap()->data()[(100 * image.value()->bitmap()->bytesPerRow()) + 400])));
  }
  session->stopRunning();

  // A frame sample holds no photo.
  auto frame = PixelBuffer::create(PixelBuffer::Format::BGRA32, 4, 4).value();
  EXPECT_FALSE(StillImageOutput::jpegStillImageNSDataRepresentation(*SampleBuffer::createWithPixelBuffer(frame, seconds(0))).ok());
}

TEST_F(CaptureSessions, ScaleAndCropZoomsThePhotoLikeThePreview) {
  SimulatedMedia::setScene(CaptureDevicePosition::Back, std::make_shared<CentreScene>());
  auto session = sessionWithCamera(CaptureDevicePosition::Back, CaptureSessionPreset640x480);
  auto still = StillImageOutput::create();
  ASSERT_TRUE(session->addOutput(still).ok());
  auto connection = still->connectionWithMediaType(MediaType::Video);
  // A factor of 2.5 keeps the middle 256x192 of 640x480, x from 192 to 448 and y from 144 to 336.
  // That lies inside the green square, so no grey should remain even at the edges. A factor of 2
  // would put the square's border right on the photo's.
  connection->setVideoScaleAndCropFactor(2.5);
  EXPECT_DOUBLE_EQ(connection->videoScaleAndCropFactor(), 2.5);
  ASSERT_TRUE(session->startRunning().ok());
  std::shared_ptr<SampleBuffer> photo;
  std::atomic<bool> done{false};
  still->captureStillImageAsynchronouslyFromConnection_completionHandler(
      connection, [&](std::shared_ptr<SampleBuffer> p, std::optional<Error>) {
        photo = std::move(p);
        done = true;
      });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  session->stopRunning();
  ASSERT_TRUE(photo);
  auto image = decodeJPEG(photo->dataBuffer()).value();
  // The centre half (green) now fills the whole photo, corners included.
  for (auto [x, y] : {std::pair{5, 5}, std::pair{634, 5}, std::pair{5, 474}, std::pair{320, 240}}) {
    auto p = image->bitmap()->pixelAt(x, y);
    // The scene's green is 200 and its grey 128 in each channel. These limits allow for JPEG loss
    // yet reject grey twice, by too little green and too much red.
    EXPECT_GT(p.g, 150) << x << "," << y;
    EXPECT_LT(p.r, 60) << x << "," << y;
  }
  // A factor above the maximum is clamped to it rather than refused or ignored.
  connection->setVideoScaleAndCropFactor(9);
  EXPECT_DOUBLE_EQ(connection->videoScaleAndCropFactor(), connection->videoMaxScaleAndCropFactor());
}

// Checks the preview for both cameras, first as the image the layer holds and then as drawn inside
// a view. The two cameras show the same scene, so the mirror is the only expected difference.
TEST_F(CaptureSessions, PreviewLayerShowsTheLiveFrameUprightAndMirrorsTheFrontCamera) {
  SimulatedMedia::setScene(CaptureDevicePosition::Back, std::make_shared<CornerScene>());
  SimulatedMedia::setScene(CaptureDevicePosition::Front, std::make_shared<CornerScene>());
  for (auto position : {CaptureDevicePosition::Back, CaptureDevicePosition::Front}) {
    auto session = sessionWithCamera(position, CaptureSessionPreset1280x720);
    auto layer = CaptureVideoPreviewLayer::layerWithSession(session);
    layer->setVideoGravity(LayerVideoGravityResizeAspectFill);
    EXPECT_EQ(layer->contentsGravity(), LayerContentsGravity::ResizeAspectFill);
    ASSERT_TRUE(layer->connection());
    // Read before anything sets it: mirroring is the default for the front camera alone.
    EXPECT_EQ(layer->connection()->isVideoMirrored(), position == CaptureDevicePosition::Front);
    EXPECT_FALSE(layer->contentsImage());  // nothing seen yet
    ASSERT_TRUE(session->startRunning().ok());
    ASSERT_TRUE(waitUntil([&] { return layer->currentFrame() != nullptr; }));
    auto image = layer->contentsImage();
    ASSERT_TRUE(image);
    // Upright means that the 1280x720 sensor frame arrives turned, with its sides swapped.
    EXPECT_EQ(image->size().width, 720);
    EXPECT_EQ(image->size().height, 1280);

    // A render of a view holding the layer shows the picture: the sensor's top-left quarter stands
    // at the top right (back camera) or, in the mirror, the top left (front camera).
    auto view = View::create(Rect::make(0, 0, 90, 160));
    // The 90x160 bounds have the same 9:16 shape as the 720x1280 picture, so aspect-fill crops
    // nothing and the sample points map straight to it.
    layer->setFrame(view->bounds());
    view->layer()->addSublayer(layer);
    auto rendered = renderView(view, 1);
    ASSERT_TRUE(rendered);
    const bool front = position == CaptureDevicePosition::Front;
    // In the 90x160 render the red quarter is 45 wide and 80 high, so both points lie well inside
    // their own top quarter. The point at (45, 150) further down must be blue for either camera.
    auto topRight = rendered->bitmap()->pixelAt(80, 10), topLeft = rendered->bitmap()->pixelAt(10, 10);
    EXPECT_EQ(topRight.r > 180, !front);
    EXPECT_EQ(topLeft.r > 180, front);
    EXPECT_LT(rendered->bitmap()->pixelAt(45, 150).r, 60);
    session->stopRunning();
  }
}

// A missing camera is not a start error: the session counts as running and the delegate just hears
// nothing.
TEST_F(CaptureSessions, AStartWithoutACameraRunsWithoutFrames) {
  auto session = CaptureSession::create();
  std::shared_ptr<FrameRecorder> recorder;
  addDataOutput(*session, recorder);
  ASSERT_TRUE(session->startRunning().ok());
  EXPECT_TRUE(session->isRunning());
  RunLoop::main().runUntil([] { return false; }, seconds(0.1));
  EXPECT_EQ(recorder->count.load(), 0);
  session->stopRunning();
}

// Silences a running camera and follows the failure to each place it is reported: the session
// state, the notification, the pending photo and the result of a restart.
TEST_F(CaptureSessions, ACameraThatStopsDeliveringStopsTheSessionWithAnError) {
  // Shortened so that giving up takes a fraction of a second; the two-second bound further down
  // leaves ample room for slow machines.
  SimulatedMedia::setStallTimeout(seconds(0.3));
  auto session = sessionWithCamera(CaptureDevicePosition::Back, CaptureSessionPreset352x288);
  auto still = StillImageOutput::create();
  ASSERT_TRUE(session->addOutput(still).ok());
  std::atomic<int> runtimeErrors{0};
  std::atomic<long> firstCode{0};
  auto observation = NotificationCenter::defaultCenter().addObserver(
      CaptureSessionRuntimeErrorNotification, [&](const Notification& n) {
        // Only the first error stores its code. The failed restart later posts a second one, which
        // raises the count but leaves firstCode alone.
        if (++runtimeErrors == 1) firstCode = n.userInfo.value("code", 0L);
      });
  ASSERT_TRUE(session->startRunning().ok());
  SimulatedMedia::setStalled(CaptureDevicePosition::Back, true);
  RunLoop::main().runUntil([] { return false; }, seconds(0.1));  // a frame already drawn may still come
  // A photo asked for now never gets a frame: it fails when the session gives up.
  std::atomic<bool> answered{false};
  std::optional<Error> failure;
  still->captureStillImageAsynchronouslyFromConnection_completionHandler(
      still->connectionWithMediaType(MediaType::Video), [&](std::shared_ptr<SampleBuffer> photo, std::optional<Error> e) {
        EXPECT_FALSE(photo);
        failure = e;
        answered = true;
      });
  const auto began = std::chrono::steady_clock::now();
  // All three effects are awaited together, so the test does not depend on which of them comes
  // first.
  ASSERT_TRUE(waitUntil([&] { return !session->isRunning() && answered.load() && runtimeErrors.load() == 1; }, 3));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(runtimeErrors.load(), 1);
  EXPECT_EQ(firstCode.load(), kCaptureErrorDeviceWasDisconnected);
  ASSERT_TRUE(session->lastRuntimeError());
  EXPECT_EQ(session->lastRuntimeError()->code, kCaptureErrorDeviceWasDisconnected);
  ASSERT_TRUE(failure);

  // Starting again with the camera still silent fails within the deadline.
  auto restarted = session->startRunning();
  // The code differs from the one above: a camera that falls silent after delivering counts as
  // disconnected, while one that gives nothing from the start yields no captured data, and
  // startRunning itself returns that error.
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error().code, kCaptureErrorNoDataCaptured);
  // Checked with no further wait, so the failed start must have posted its notification by the
  // time it returns.
  EXPECT_EQ(runtimeErrors.load(), 2);
  EXPECT_FALSE(session->isRunning());
  SimulatedMedia::setStalled(CaptureDevicePosition::Back, false);
  // Neither failure is permanent: once frames flow again, the same session starts without being
  // rebuilt.
  EXPECT_TRUE(session->startRunning().ok());
  session->stopRunning();
}

TEST_F(CaptureSessions, ScenesChangeWhileRunningAndPresetsChangeTheRunningCamera) {
  SimulatedMedia::setScene(CaptureDevicePosition::Front, platform::testing::makeSolidColorScene(250, 0, 0));
  auto session = sessionWithCamera(CaptureDevicePosition::Front, CaptureSessionPreset352x288);
  std::shared_ptr<FrameRecorder> recorder;
  addDataOutput(*session, recorder);
  ASSERT_TRUE(session->startRunning().ok());
  ASSERT_TRUE(waitUntil([&] { return recorder->count.load() >= 1; }));
  // Index 2 is red and index 0 blue in BGRA, so the change of scene shows as the bright value
  // moving from one to the other.
  EXPECT_GT(pixel(*recorder->last()->imageBuffer(), 5, 5)[2], 240);
  SimulatedMedia::setScene(CaptureDevicePosition::Front, platform::testing::makeSolidColorScene(0, 0, 250));
  // Frames of the old scene may still be on their way, so the test waits for the colour rather
  // than for one more frame.
  ASSERT_TRUE(waitUntil([&] {
    auto last = recorder->last();
    return last && pixel(*last->imageBuffer(), 5, 5)[0] > 240;
  }));
  session->beginConfiguration();
  ASSERT_TRUE(session->setSessionPreset(CaptureSessionPreset640x480).ok());
  session->commitConfiguration();
  EXPECT_TRUE(session->isRunning());
  // The session was never stopped, so a width of 640 shows that the preset change reached the
  // running camera. Earlier 352-wide frames may still arrive first.
  ASSERT_TRUE(waitUntil([&] { return recorder->last()->imageBuffer()->width() == 640; }));
  session->stopRunning();
}

TEST_F(CaptureSessions, ImageAndVideoFileScenes) {
  const auto dir = platform::testing::scratchDirectory();
  // A picture whose left half is red and right half green, as a file.
  auto made = PixelBuffer::create(PixelBuffer::Format::BGRA32, 64, 32).value();
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      std::uint8_t* p = made->mutableBaseAddress(0) + y * made->bytesPerRow(0) + x * 4;
      p[0] = 0, p[1] = x < 32 ? 0 : 220, p[2] = x < 32 ? 220 : 0, p[3] = 255;
    }
  // The byte range spans 32 full rows including any row padding, which is why bytesPerRow is
  // passed along with the width.
  auto image = Image::createWithPixels(64, 32, made->bytesPerRow(0), PixelFormat::bgrx(),
                                       Data(made->baseAddress(0), made->baseAddress(0) + made->bytesPerRow(0) * 32));
  const auto png = dir / "halves.png";
  {
    // The scope ends with the file closed, so its contents are flushed before the scene loader
    // opens it.
    auto bytes = encodePNG(*image).value();
    FILE* f = std::fopen(png.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // A file that cannot be loaded gives a null scene at creation, so the caller learns of it before
  // a camera uses it.
  EXPECT_FALSE(platform::testing::makeImageScene((dir / "absent.png").string()));
  auto scene = platform::testing::makeImageScene(png.string(), 3);
  ASSERT_TRUE(scene);
  auto frame = PixelBuffer::create(PixelBuffer::Format::BGRA32, 128, 128).value();
  // Called directly, with no session, so only the scene's own scaling is tested.
  scene->renderFrame(seconds(1), frame->mutableBaseAddress(0), 128, 128, frame->bytesPerRow(0));
  // Filling 128x128 from 64x32 scales by 4 to 256x128 and cuts 64 columns from each side. Column
  // 20 then comes from source column (20 + 64) / 4 = 21, in the red half, and column 108 from (108
  // + 64) / 4 = 43, in the green half.
  EXPECT_TRUE(isRed(pixel(*frame, 20, 64)));  // aspect-fill: the middle of the picture, both halves
  EXPECT_GT(pixel(*frame, 108, 64)[1], 180);

#ifdef BRIVAN_HAS_GSTREAMER
  // A file that exists but holds no video must be refused just like an absent one.
  const auto garbage = dir / "garbage.mp4";
  {
    FILE* f = std::fopen(garbage.c_str(), "wb");
    std::fputs("not a movie", f);
    std::fclose(f);
  }
  EXPECT_FALSE(platform::testing::makeVideoFileScene(garbage.string()));
  EXPECT_FALSE(platform::testing::makeVideoFileScene((dir / "absent.mp4").string()));
#endif
}

TEST_F(CaptureSessions, SystemDevicesComeFromGStreamer) {
#ifndef BRIVAN_HAS_GSTREAMER
  GTEST_SKIP() << "built without GStreamer";
#else
  // Has to come before the devices are listed, since this setting decides which cameras the list
  // describes.
  Settings::shared().set(settings::kMediaDevices, "system");
  // Machines here have no camera: a test source stands in for the V4L2 device.
  SimulatedMedia::setSystemCameraSourceForTesting("videotestsrc is-live=true pattern=red ! video/x-raw,framerate=30/1");
  auto devices = CaptureDevice::devicesWithMediaType(MediaType::Video);
  // Fatal on a mismatch, because the next lines index both entries.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->position(), CaptureDevicePosition::Back);
  EXPECT_EQ(devices[1]->position(), CaptureDevicePosition::Front);
  auto session = sessionWithCamera(CaptureDevicePosition::Back, CaptureSessionPreset640x480);
  std::shared_ptr<FrameRecorder> recorder;
  addDataOutput(*session, recorder);
  auto layer = CaptureVideoPreviewLayer::layerWithSession(session);
  ASSERT_TRUE(session->startRunning().ok());
  ASSERT_TRUE(waitUntil([&] { return recorder->count.load() >= 5; }));
  session->stopRunning();
  auto frame = recorder->last()->imageBuffer();
  EXPECT_EQ(frame->width(), 640);
  EXPECT_EQ(frame->height(), 480);
  EXPECT_TRUE(isRed(pixel(*frame, 320, 240)));
  // The layer sits in no view, yet it must have received frames too: the session feeds preview and
  // data output side by side.
  EXPECT_TRUE(layer->currentFrame());

  // A stand-in that cannot be built is a clear error, not a hang.
  SimulatedMedia::setSystemCameraSourceForTesting("nosuchelement");
  auto broken = sessionWithCamera(CaptureDevicePosition::Back, CaptureSessionPreset352x288);
  auto started = broken->startRunning();
  ASSERT_FALSE(started.ok());
  EXPECT_FALSE(broken->isRunning());

  // Switching back gives the simulated cameras again, as new devices.
  Settings::shared().reset(settings::kMediaDevices);
  // The list still holds the old device objects, which stay usable but must report that they are
  // gone once the setting changes.
  EXPECT_FALSE(devices[0]->isConnected());
#endif
}

// Repeats whole session lifetimes and compares thread and open file counts with a baseline, to
// catch anything a stop or a destructor leaves behind.
TEST_F(CaptureSessions, StartingAndStoppingFiftyTimesLeavesNothingBehind) {
  const auto dir = platform::testing::scratchDirectory() / "cycles";
  std::filesystem::create_directories(dir);
  // One complete lifetime with its outputs attached; everything it creates is local and released
  // on return. A fatal assertion in here leaves only this lambda, so the loops below carry on with
  // the next cycle.
  auto cycle = [&]([[maybe_unused]] int i, bool record, bool microphone = true) {
    auto session = sessionWithCamera(CaptureDevicePosition::Front, CaptureSessionPreset352x288);
    // Skipped when the caller wants no microphone and also when the machine offers none; the rest
    // of the cycle is the same.
    if (auto mic = microphone ? CaptureDevice::defaultDeviceWithMediaType(MediaType::Audio) : nullptr) {
      ASSERT_TRUE(session->addInput(CaptureDeviceInput::deviceInputWithDevice_error(mic).value()).ok());
    }
    std::shared_ptr<FrameRecorder> recorder;
    addDataOutput(*session, recorder);
    auto photo = StillImageOutput::create();
    ASSERT_TRUE(session->addOutput(photo).ok());
    auto movie = MovieFileOutput::create();
    ASSERT_TRUE(session->addOutput(movie).ok());
    auto layer = CaptureVideoPreviewLayer::layerWithSession(session);
    ASSERT_TRUE(session->startRunning().ok());
    ASSERT_TRUE(waitUntil([&] { return recorder->count.load() >= 1; }));
    if (record) {
      std::atomic<bool> taken{false};
      photo->captureStillImageAsynchronouslyFromConnection_completionHandler(
          photo->connectionWithMediaType(MediaType::Video), [&](auto, auto) { taken = true; });
      ASSERT_TRUE(waitUntil([&] { return taken.load(); }));
#ifdef BRIVAN_HAS_GSTREAMER  // movies are written with GStreamer
      struct Done : FileOutputRecordingDelegate {
        std::atomic<bool> finished{false};
        void captureOutput_didFinishRecordingToOutputFileAtURL_fromConnections_error(
            MovieFileOutput&, const std::filesystem::path&, const std::vector<std::shared_ptr<CaptureConnection>>&,
            const std::optional<Error>&) override {
          finished = true;
        }
      };
      auto done = std::make_shared<Done>();
      const auto file = dir / ("cycle" + std::to_string(i) + ".mp4");
      movie->startRecordingToOutputFileURL_recordingDelegate(file, done);
      // Waits for some recorded material before stopping, so the movie is not ended while still
      // empty.
      ASSERT_TRUE(waitUntil([&] { return movie->recordedDuration() >= seconds(0.2); }));
      movie->stopRecording();
      // The file may be removed only after the delegate reports the end, because until then the
      // output can still be writing it.
      ASSERT_TRUE(waitUntil([&] { return done->finished.load(); }));
      std::filesystem::remove(file);
#endif
    }
    session->stopRunning();
  };
  // Warm up what lives for the process (the global queue, GStreamer's own threads and registry).
  cycle(0, true);
  RunLoop::main().runUntil([] { return false; }, seconds(0.2));
  // Taken after one full recording cycle and a short rest, so threads and files that live as long
  // as the process are part of the baseline and do not look like leaks.
  const int threads = capture_test::threadCount();
  const int files = capture_test::openFileCount();

  // Speeds up the fifty cycles, each of which has to wait for at least one frame.
  SimulatedMedia::setFrameRate(120);
  // Every tenth cycle records: i = 0, 10, 20, 30 and 40, five in all. The others test the plain
  // start and stop, which is much quicker.
  for (int i = 0; i < 50; ++i) cycle(i, i % 10 == 0);
#ifdef BRIVAN_HAS_GSTREAMER
  // The machine's camera path: each start builds a pipeline, each stop must take it down.
  Settings::shared().set(settings::kMediaDevices, "system");
  SimulatedMedia::setSystemCameraSourceForTesting("videotestsrc is-live=true ! video/x-raw,framerate=60/1");
  // (without the system microphone: that is the microphone's own concern and has its own checks)
  for (int i = 0; i < 10; ++i) cycle(i, false, false);
  Settings::shared().reset(settings::kMediaDevices);
#endif
  // The frame queues end with their outputs; give them a moment to be joined.
  EXPECT_TRUE(waitUntil([&] { return capture_test::threadCount() <= threads; }, 3))
      << capture_test::threadCount() << " threads, " << threads << " before";
  // At most the baseline, not exactly equal: files closed since the measurement are fine, extra
  // ones are not.
  EXPECT_LE(capture_test::openFileCount(), files);
  // Each recording cycle deletes its own movie, so an entry found here is either an unremoved
  // movie or a leftover of the writing.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}
