// The system's image picker with the camera as its source ("the system camera"): a full-screen live
// picture from the back camera with a shutter ("拍照") and a cancel button ("取消"). The photo the
// shutter takes goes to the delegate as the original image (upright as the phone was held); cancel
// tells the delegate, whose default answer dismisses the picker. The picker never dismisses itself
// after a photo: dismissing it then is left to the delegate.
//
//   if (platform::ImagePickerController::isSourceTypeAvailable(platform::ImagePickerControllerSourceType::Camera)) {
//     auto picker = platform::ImagePickerController::create();
//     picker->setSourceType(platform::ImagePickerControllerSourceType::Camera);
//     picker->setDelegate(self);
//     presenter->presentViewController_animated_completion(picker, true);
//   }
//
// Only the camera source exists on this platform; the photo library sources are never available.
// Starting and stopping the camera block until it answers, so they run on the picker's own serial
// queue; the photo arrives on a platform thread and is handed to the delegate on the main thread.
// Threading: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/DispatchQueue.h"
#include "platform/graphics/Image.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/CaptureVideoPreviewLayer.h"
#include "platform/media/StillImageOutput.h"
#include "platform/ui/Button.h"
#include "platform/ui/ViewController.h"

namespace platform {

class ImagePickerController;

// Raw values as callers written for phone image pickers expect them.
enum class ImagePickerControllerSourceType : int { PhotoLibrary = 0, Camera = 1, SavedPhotosAlbum = 2 };

inline constexpr const char* kImagePickerMediaTypeImage = "public.image";

// What the picker hands over: the media type and the photo as taken.
struct ImagePickerMediaInfo {
  std::string mediaType = kImagePickerMediaTypeImage;
  std::shared_ptr<Image> originalImage;  // null when the photo could not be decoded
  std::shared_ptr<Image> editedImage;    // never set: editing is not offered
};

class ImagePickerControllerDelegate {
 public:
  virtual ~ImagePickerControllerDelegate() = default;
  virtual void imagePickerController_didFinishPickingMediaWithInfo(ImagePickerController& picker,
                                                                   const ImagePickerMediaInfo& info) = 0;
  // Default: dismiss the picker, animated.
  virtual void imagePickerControllerDidCancel(ImagePickerController& picker);
};

class ImagePickerController : public ViewController {
 public:
  static std::shared_ptr<ImagePickerController> create();
  ~ImagePickerController() override;
  std::string className() const override { return "ImagePickerController"; }

  // True for the camera source when the device has a camera.
  static bool isSourceTypeAvailable(ImagePickerControllerSourceType sourceType);

  ImagePickerControllerSourceType sourceType() const { return m_sourceType; }
  void setSourceType(ImagePickerControllerSourceType sourceType) { m_sourceType = sourceType; }
  bool allowsEditing() const { return m_allowsEditing; }
  void setAllowsEditing(bool allows) { m_allowsEditing = allows; }
  std::shared_ptr<ImagePickerControllerDelegate> delegate() const { return m_delegate.lock(); }
  void setDelegate(std::weak_ptr<ImagePickerControllerDelegate> delegate) { m_delegate = std::move(delegate); }

  // The screen's parts, for the person using it (and the scripted user).
  std::shared_ptr<Button> shutterButton() const { return m_shutter; }
  std::shared_ptr<Button> cancelButton() const { return m_cancel; }
  const std::shared_ptr<CaptureSession>& session() const { return m_session; }
  const std::shared_ptr<DispatchQueue>& sessionQueue() const { return m_sessionQueue; }

  // The shutter and cancel buttons' actions.
  void takePicture();
  void cancel();

  void loadView() override;
  void viewWillAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;

 protected:
  ImagePickerController() = default;

 private:
  void deliver(const Data& jpeg);

  ImagePickerControllerSourceType m_sourceType = ImagePickerControllerSourceType::PhotoLibrary;
  bool m_allowsEditing = false;
  bool m_capturing = false;
  std::weak_ptr<ImagePickerControllerDelegate> m_delegate;
  std::shared_ptr<CaptureSession> m_session;
  std::shared_ptr<StillImageOutput> m_stillOutput;
  std::shared_ptr<CaptureVideoPreviewLayer> m_previewLayer;
  std::shared_ptr<Button> m_shutter;
  std::shared_ptr<Button> m_cancel;
  std::shared_ptr<DispatchQueue> m_sessionQueue = DispatchQueue::createSerial("ImagePickerSessionQueue");
};

}  // namespace platform
