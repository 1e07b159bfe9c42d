/*
 * Runs face detection on camera frames and lays boxes over the preview where faces are found. A
 * frame enters on the serial queue made with the video output, is wrapped as an image, searched,
 * and passed to the hook before any drawing. Drawing is then posted to the main queue, where the
 * preview's geometry is read and each face rectangle is turned from sensor pixels into preview
 * coordinates. The detector is shared between threads under a mutex and is made by the first frame
 * that needs it.
 */
#include "verification/Tools/FaceDetectViewController.h"

#include <cmath>

#include "platform/core/DispatchQueue.h"
#include "platform/ui/Layer.h"

namespace brivan {

namespace {
constexpr const char* kFaceLayerName = "FaceLayer";
constexpr double kPi = 3.14159265358979323846;
}  // namespace

std::shared_ptr<FaceDetectViewController> FaceDetectViewController::create() {
  auto vc = std::shared_ptr<FaceDetectViewController>(new FaceDetectViewController());
  vc->init();
  return vc;
}

void FaceDetectViewController::setPropertyInit() {
  // The base defaults go first, so the values set below are the ones that stand.
  CaptureViewController::setPropertyInit();
  setUseFaceDetect(true);
  setDrawFaceBoxes(true);
  setYesBackCamera(false);
}

std::shared_ptr<platform::FaceDetector> FaceDetectViewController::faceDetector() const {
  // The frame queue may be creating the detector at this moment. The caller gets its own shared
  // pointer, which stays valid if the detector is replaced later.
  std::lock_guard<std::mutex> lock(m_detectorMutex);
  return m_faceDetector;
}

void FaceDetectViewController::setFaceDetector(std::shared_ptr<platform::FaceDetector> detector) {
  std::lock_guard<std::mutex> lock(m_detectorMutex);
  m_faceDetector = std::move(detector);
}

std::shared_ptr<platform::CaptureOutput> FaceDetectViewController::createCaptureDataOutput() {
  auto output = platform::VideoDataOutput::create();
  output->setVideoSettings({platform::PixelBuffer::Format::BGRA32});
  // Detection can take longer than a frame interval; late frames are dropped, so the boxes lag by
  // little and no backlog of buffers builds up.
  output->setAlwaysDiscardsLateVideoFrames(true);
  m_videoDataOutputQueue = platform::DispatchQueue::createSerial("VideoDataOutputQueue");
  output->setSampleBufferDelegate_queue(weakFrameDelegate(), m_videoDataOutputQueue);
  // The output is not in the session yet, so it has no connection to switch off here.
  if (auto connection = output->connectionWithMediaType(platform::MediaType::Video)) connection->setEnabled(false);
  return output;
}

void FaceDetectViewController::captureOutput_didOutputSampleBuffer_fromConnection(
    platform::CaptureOutput&, const std::shared_ptr<platform::SampleBuffer>& sampleBuffer,
    platform::CaptureConnection& connection) {
  // A sample without a picture ends here, so the hook is not called for it.
  if (!sampleBuffer || !sampleBuffer->imageBuffer()) return;
  auto image = platform::CIImage::imageWithCVPixelBuffer_options(sampleBuffer->imageBuffer(), sampleBuffer->attachments());
  std::vector<platform::FaceFeature> found = detectFaceFromImage(*image);
  std::optional<std::vector<platform::FaceFeature>> faces;
  // An empty result stays as no value, so a present list holds at least one face.
  if (!found.empty()) faces = std::move(found);
  // The hook runs synchronously and even when drawing is off; a slow override holds up the next
  // frame.
  faceDetecting_fromImage_didOutputSampleBuffer(faces, image, sampleBuffer);
  if (!drawFaceBoxes()) return;
  // These values are copied out now because the block below runs later, when the connection
  // reference may no longer be valid; copying also avoids keeping the sample buffer alive.
  const platform::Rect clearAperture = sampleBuffer->formatDescription().cleanAperture();
  const platform::DeviceOrientation orientation = platform::device::orientation();
  const bool framesMirrored = connection.isVideoMirrored();
  // A queued block must not keep a dismissed screen alive. The strong reference is taken only
  // while the block runs on the main thread.
  std::weak_ptr<FaceDetectViewController> weak = std::static_pointer_cast<FaceDetectViewController>(shared_from_this());
  platform::DispatchQueue::main()->async([weak, faces, clearAperture, orientation, framesMirrored] {
    auto self = weak.lock();
    if (!self) return;
    // The boxes must stand where the preview shows the faces. The front camera's preview is
    // mirrored while its frames are not, so the flag that matters is whether the preview's picture
    // and the frames differ, not the frames' own.
    const auto preview = self->previewLayer();
    const auto previewConnection = preview ? preview->connection() : nullptr;
    // Without a preview connection both flags are equal, so the boxes are not mirrored. A mirrored
    // preview over unmirrored frames gives true; two mirrored pictures give false.
    const bool previewMirrored = previewConnection ? previewConnection->isVideoMirrored() : framesMirrored;
    self->drawFaceBoxesForFeatures_forVideoBox_orientation_isVideoMirrored(faces, clearAperture, orientation,
                                                                           previewMirrored != framesMirrored);
  });
}

std::vector<platform::FaceFeature> FaceDetectViewController::detectFaceFromImage(const platform::CIImage& image) {
  std::shared_ptr<platform::FaceDetector> detector;
  {
    // The lock covers only creating and copying the pointer. Detection runs outside it, so
    // setFaceDetector does not wait for a frame, and the local copy keeps a replaced detector
    // alive until the search ends.
    std::lock_guard<std::mutex> lock(m_detectorMutex);
    if (!m_faceDetector) m_faceDetector = platform::FaceDetector::create({platform::DetectorAccuracy::Low});
    detector = m_faceDetector;
  }
  return detector->featuresInImage_options(image, {getExifOrientation()});
}

int FaceDetectViewController::getExifOrientation() const {
  // Held upright, the sensor's frames stand a quarter turn clockwise from the picture (6). Turned to
  // landscape left (top to the left) the back camera's frames stand upright (1) and the front
  // camera's, which faces the other way, upside down (3); landscape right is the reverse.
  switch (platform::device::orientation()) {
    case platform::DeviceOrientation::PortraitUpsideDown: return 8;
    case platform::DeviceOrientation::LandscapeLeft: return yesBackCamera() ? 1 : 3;
    case platform::DeviceOrientation::LandscapeRight: return yesBackCamera() ? 3 : 1;
    // Portrait and every orientation not listed above count as held upright.
    default: return 6;
  }
}

void FaceDetectViewController::faceDetecting_fromImage_didOutputSampleBuffer(
    const std::optional<std::vector<platform::FaceFeature>>&, const platform::CIImage::Ptr&,
    const std::shared_ptr<platform::SampleBuffer>&) {}

// Example: a 300 × 600 view and a 1280 × 720 aperture give ratios 0.5 and 0.5625. Aspect-fill then
// takes the full height and a width of 720 * 600 / 1280 = 337.5, starting at x = -18.75;
// aspect-fit takes the full width and a height of about 533.3, starting at y = 33.3.
platform::Rect FaceDetectViewController::videoPreviewBoxForGravity_frameSize_apertureSize(
    const std::string& gravity, platform::Size frameSize, platform::Size apertureSize) const {
  const double fw = frameSize.width, fh = frameSize.height, aw = apertureSize.width, ah = apertureSize.height;
  // These three are divisors below; the view's width is only a numerator, so zero is harmless
  // there.
  if (fh <= 0 || aw <= 0 || ah <= 0) return {};
  const double viewRatio = fw / fh, apertureRatio = ah / aw;  // the aperture turned upright
  // An unknown gravity name keeps this zero size and yields an empty box at the view's centre.
  platform::Size size{0, 0};
  if (gravity == platform::LayerVideoGravityResizeAspectFill) {
    size = viewRatio > apertureRatio ? platform::Size{fw, aw * fw / ah} : platform::Size{ah * fh / aw, fh};
  } else if (gravity == platform::LayerVideoGravityResizeAspect) {
    size = viewRatio > apertureRatio ? platform::Size{ah * fh / aw, fh} : platform::Size{fw, aw * fw / ah};
  } else if (gravity == platform::LayerVideoGravityResize) {
    size = {fw, fh};
  }
  // Centred on the view: a picture larger than the view (aspect-fill) starts before its edge.
  return platform::Rect::make((fw - size.width) / 2, (fh - size.height) / 2, size.width, size.height);
}

void FaceDetectViewController::drawFaceBoxesForFeatures_forVideoBox_orientation_isVideoMirrored(
    const std::optional<std::vector<platform::FaceFeature>>& features, platform::Rect clearAperture,
    platform::DeviceOrientation orientation, bool isVideoMirrored) {
  auto preview = previewLayer();
  if (!preview) return;
  platform::LayerTransaction::begin();
  // Without this, reused layers would glide from one face position to the next instead of jumping
  // there.
  platform::LayerTransaction::setDisableActions(true);
  // Every face layer is hidden first and shown again only if a face claims it, so leftovers from a
  // frame with more faces stay hidden. The name check spares other sublayers.
  for (const auto& layer : preview->sublayers())
    if (layer->name() == kFaceLayerName) layer->setHidden(true);
  if (!features || features->empty()) {
    // The early exit must commit too, to close the transaction opened above.
    platform::LayerTransaction::commit();
    return;
  }
  const platform::Size aperture = clearAperture.size;
  // The box is worked out from the screen view's size, so the mapping relies on the preview layer
  // filling that view.
  const platform::Rect box =
      videoPreviewBoxForGravity_frameSize_apertureSize(preview->videoGravity(), view()->frame().size, aperture);
  // This index only moves forward across the faces, so a layer already given to one face is not
  // given to another.
  std::size_t next = 0;
  for (const platform::FaceFeature& face : *features) {
    // Example: with a 360 × 640 box at the origin and a 1280 × 720 aperture, both scales are 0.5.
    // A face at (200, 100) sized 160 × 120 lands at (50, 100) sized 60 × 80.
    const platform::Rect b = face.bounds;
    // The sensor frame is landscape: its x runs down the upright preview, its y across it.
    platform::Rect r = platform::Rect::make(b.origin.y * box.width() / aperture.height,
                                            b.origin.x * box.height() / aperture.width,
                                            b.size.height * box.width() / aperture.height,
                                            b.size.width * box.height() / aperture.width);
    // Until here x is measured from the box's left edge. Mirroring measures it from the right edge
    // instead: x = 50 and width 60 in a box 360 wide give 360 - 60 - 50 = 250.
    if (isVideoMirrored)
      r.origin.x = box.origin.x + box.width() - r.size.width - r.origin.x;
    else
      r.origin.x += box.origin.x;
    r.origin.y += box.origin.y;

    std::shared_ptr<platform::Layer> layer;
    // Read again for each face, since the previous pass may have added a layer.
    const auto& sublayers = preview->sublayers();
    while (next < sublayers.size() && !(sublayers[next]->name() == kFaceLayerName && sublayers[next]->isHidden())) ++next;
    if (next < sublayers.size()) {
      layer = sublayers[next++];
      layer->setHidden(false);
    } else {
      layer = platform::Layer::create();
      layer->setName(kFaceLayerName);
      preview->addSublayer(layer);
      // No hidden layer is left once the scan reaches the end, so the index skips the new layer
      // and later faces create their own.
      next = preview->sublayers().size();
    }
    layer->setFrame(r);
    switch (orientation) {
      case platform::DeviceOrientation::Portrait: layer->setTransform(platform::AffineTransform::rotation(0)); break;
      case platform::DeviceOrientation::PortraitUpsideDown: layer->setTransform(platform::AffineTransform::rotation(kPi)); break;
      case platform::DeviceOrientation::LandscapeLeft: layer->setTransform(platform::AffineTransform::rotation(kPi / 2)); break;
      case platform::DeviceOrientation::LandscapeRight: layer->setTransform(platform::AffineTransform::rotation(-kPi / 2)); break;
      // Other orientations leave the transform alone, so a reused layer keeps its last rotation.
      default: break;
    }
  }
  platform::LayerTransaction::commit();
}

}  // namespace brivan
