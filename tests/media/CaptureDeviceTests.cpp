/*
 * Checks the camera devices, media permissions and audio session against simulated hardware. Each
 * test sets up cameras, scenes or an authorization status through SimulatedMedia, then reads the
 * effect through CaptureDevice or AudioSession. That state belongs to the process, so the fixture
 * resets it before each test. Permission answers arrive on another thread, so those tests keep
 * their results in atomics and wait for a counter before reading them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "CaptureTestSupport.h"
#include "platform/core/NotificationCenter.h"
#include "platform/media/AudioSession.h"
#include "platform/media/CaptureDevice.h"
#include "platform/testing/SimulatedMedia.h"

using namespace platform;
using platform::testing::SimulatedMedia;

namespace {

class CaptureDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    SimulatedMedia::reset();
    AudioSession::sharedInstance().resetForTesting();
  }
};

// Returns the first video device at that position, or null when there is none.
std::shared_ptr<CaptureDevice> camera(CaptureDevicePosition position) {
  for (auto& d : CaptureDevice::devicesWithMediaType(MediaType::Video))
    if (d->position() == position) return d;
  return nullptr;
}

}  // namespace

TEST_F(CaptureDevices, CamerasHavePositionsAndTheBackOneIsTheDefault) {
  auto devices = CaptureDevice::devicesWithMediaType(MediaType::Video);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(CaptureDevice::defaultDeviceWithMediaType(MediaType::Video)->position(), CaptureDevicePosition::Back);
  ASSERT_TRUE(camera(CaptureDevicePosition::Front));
  // Look-ups hand out the same objects, so modes persist between them.
  EXPECT_EQ(camera(CaptureDevicePosition::Front), camera(CaptureDevicePosition::Front));
  // The unique ID leads back to the same object and not to an equal copy.
  EXPECT_EQ(CaptureDevice::deviceWithUniqueID(devices[1]->uniqueID()), devices[1]);

  // A device without a back camera: only the front one, and it is the default.
  auto old = camera(CaptureDevicePosition::Back);
  // Replaces the whole set of cameras. The object held in old survives through its shared pointer,
  // but it reports itself disconnected and can no longer be locked.
  SimulatedMedia::setCameras({{CaptureDevicePosition::Front, false, false, 4, nullptr}});
  EXPECT_FALSE(camera(CaptureDevicePosition::Back));
  EXPECT_EQ(CaptureDevice::defaultDeviceWithMediaType(MediaType::Video)->position(), CaptureDevicePosition::Front);
  EXPECT_FALSE(old->isConnected());
  EXPECT_FALSE(old->lockForConfiguration().ok());

  SimulatedMedia::setCameras({});
  EXPECT_FALSE(CaptureDevice::defaultDeviceWithMediaType(MediaType::Video));
}

TEST_F(CaptureDevices, ModesNeedTheLockAndSupport) {
  auto back = camera(CaptureDevicePosition::Back);
  auto front = camera(CaptureDevicePosition::Front);
  ASSERT_TRUE(back && front);
  EXPECT_TRUE(back->hasFlash() && back->hasTorch());
  EXPECT_FALSE(front->hasFlash() || front->hasTorch());

  // Without the lock nothing changes.
  EXPECT_FALSE(back->setFlashMode(CaptureFlashMode::Auto).ok());
  EXPECT_EQ(back->flashMode(), CaptureFlashMode::Off);

  // Both cameras are locked for the whole table, so a refusal there comes from missing support or
  // a value out of range and not from the lock.
  ASSERT_TRUE(back->lockForConfiguration().ok());
  ASSERT_TRUE(front->lockForConfiguration().ok());
  struct Case {
    const char* what;
    std::function<Status()> change;
    bool ok;
  };
  // The cases run in order on the same two cameras, and the values they leave are checked after
  // the loop. Turning off a flash that the front camera lacks is accepted, while turning it on is
  // refused. Zoom runs from 1 up to and including the format's maximum.
  const Case cases[] = {
      {"back flash auto", [&] { return back->setFlashMode(CaptureFlashMode::Auto); }, true},
      {"front flash on", [&] { return front->setFlashMode(CaptureFlashMode::On); }, false},
      {"front flash off", [&] { return front->setFlashMode(CaptureFlashMode::Off); }, true},
      {"back torch on", [&] { return back->setTorchMode(CaptureTorchMode::On); }, true},
      {"front torch on", [&] { return front->setTorchMode(CaptureTorchMode::On); }, false},
      {"focus auto", [&] { return back->setFocusMode(CaptureFocusMode::AutoFocus); }, true},
      {"focus point", [&] { return back->setFocusPointOfInterest({0.2, 0.7}); }, true},
      {"focus point outside", [&] { return back->setFocusPointOfInterest({1.5, 0.5}); }, false},
      {"zoom at max", [&] { return back->setVideoZoomFactor(back->activeFormat().videoMaxZoomFactor); }, true},
      {"zoom past max", [&] { return front->setVideoZoomFactor(front->activeFormat().videoMaxZoomFactor + 0.5); }, false},
      {"zoom below 1", [&] { return back->setVideoZoomFactor(0.5); }, false},
      {"monitoring", [&] { return back->setSubjectAreaChangeMonitoringEnabled(true); }, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.change().ok(), c.ok) << c.what;
  back->unlockForConfiguration();
  front->unlockForConfiguration();

  EXPECT_EQ(back->flashMode(), CaptureFlashMode::Auto);
  EXPECT_EQ(front->flashMode(), CaptureFlashMode::Off);
  EXPECT_EQ(front->torchMode(), CaptureTorchMode::Off);
  EXPECT_EQ(back->focusMode(), CaptureFocusMode::AutoFocus);
  // The one accepted change of focus mode counts; setting the point of interest adds nothing.
  EXPECT_EQ(back->focusCount(), 1);
  // The zoom set at the maximum is still there, so the later request for 0.5 was refused without
  // touching it. The front camera likewise stays at 1.
  EXPECT_DOUBLE_EQ(back->videoZoomFactor(), 16);
  EXPECT_DOUBLE_EQ(front->videoZoomFactor(), 1);
  EXPECT_TRUE(back->isSubjectAreaChangeMonitoringEnabled());
  EXPECT_FALSE(back->setFocusMode(CaptureFocusMode::Locked).ok());  // unlocked again

  // A new scene is a subject-area change for the camera that watches for one.
  std::atomic<int> changes{0};
  auto observation = NotificationCenter::defaultCenter().addObserver(
      CaptureDeviceSubjectAreaDidChangeNotification, [&](const Notification&) { ++changes; });
  // Both scenes change, but monitoring was switched on for the back camera alone, so one
  // notification is expected. The count is read without waiting, which relies on delivery before
  // setScene returns.
  SimulatedMedia::setScene(CaptureDevicePosition::Back, platform::testing::makeSolidColorScene(1, 2, 3));
  SimulatedMedia::setScene(CaptureDevicePosition::Front, platform::testing::makeSolidColorScene(1, 2, 3));
  EXPECT_EQ(changes.load(), 1);
}

TEST_F(CaptureDevices, PermissionAnswersPerStatus) {
  // userAnswer is what the simulated user would reply if asked. Where the status is already
  // decided it is the opposite of the expected result, so a reply taken from the dialog would
  // show. asked is the number of dialogs expected.
  struct Case {
    AuthorizationStatus status;
    bool userAnswer;
    bool granted;
    AuthorizationStatus after;
    int asked;
  };
  const Case cases[] = {
      {AuthorizationStatus::Authorized, false, true, AuthorizationStatus::Authorized, 0},
      {AuthorizationStatus::Denied, true, false, AuthorizationStatus::Denied, 0},
      {AuthorizationStatus::Restricted, true, false, AuthorizationStatus::Restricted, 0},
      {AuthorizationStatus::NotDetermined, true, true, AuthorizationStatus::Authorized, 1},
      {AuthorizationStatus::NotDetermined, false, false, AuthorizationStatus::Denied, 1},
  };
  for (auto type : {MediaType::Video, MediaType::Audio}) {
    for (const auto& c : cases) {
      // Clears the count of access requests and the status left by the previous case.
      SimulatedMedia::reset();
      SimulatedMedia::setAuthorization(type, c.status, c.userAnswer);
      EXPECT_EQ(CaptureDevice::authorizationStatusForMediaType(type), c.status);
      std::atomic<int> answers{0};
      // Starts as the opposite of the expected answer, so the check passes only if the handler has
      // written it.
      std::atomic<bool> granted{!c.granted};
      std::atomic<bool> onCallingThread{false};
      const auto caller = std::this_thread::get_id();
      CaptureDevice::requestAccessForMediaType_completionHandler(type, [&](bool g) {
        granted = g;
        onCallingThread = std::this_thread::get_id() == caller;
        // Counted last, so once the waiting thread sees the count the other two results are
        // already stored.
        ++answers;
      });
      ASSERT_TRUE(capture_test::waitUntil([&] { return answers.load() == 1; }));
      EXPECT_EQ(granted.load(), c.granted);
      EXPECT_FALSE(onCallingThread.load());
      EXPECT_EQ(CaptureDevice::authorizationStatusForMediaType(type), c.after);
      EXPECT_EQ(SimulatedMedia::accessRequestCount(type), c.asked);
      // Asking again never shows the dialog a second time.
      CaptureDevice::requestAccessForMediaType_completionHandler(type, [&](bool) { ++answers; });
      // This wait also keeps answers in scope until the second handler, which refers to it, has
      // counted.
      ASSERT_TRUE(capture_test::waitUntil([&] { return answers.load() == 2; }));
      EXPECT_EQ(SimulatedMedia::accessRequestCount(type), c.asked);
    }
  }
}

TEST_F(CaptureDevices, AudioSessionCategoriesAndRecordPermission) {
  auto& audio = AudioSession::sharedInstance();
  EXPECT_TRUE(audio.setCategory(AudioSessionCategoryPlayAndRecord).ok());
  // An unknown category is refused and the one set before stays in force.
  EXPECT_FALSE(audio.setCategory("AVAudioSessionCategoryLoud").ok());
  EXPECT_EQ(audio.category(), AudioSessionCategoryPlayAndRecord);
  EXPECT_TRUE(audio.setActive(true).ok());
  EXPECT_TRUE(audio.isActive());

  // The record permission is the microphone's authorisation.
  SimulatedMedia::setAuthorization(MediaType::Audio, AuthorizationStatus::NotDetermined, false);
  EXPECT_EQ(audio.recordPermission(), AudioSessionRecordPermission::Undetermined);
  std::atomic<int> answers{0};
  // Starts as true, so the refusal read below must come from the handler.
  std::atomic<bool> granted{true};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  audio.requestRecordPermission([&](bool g) {
    granted = g;
    elsewhere = std::this_thread::get_id() != caller;
    ++answers;
  });
  ASSERT_TRUE(capture_test::waitUntil([&] { return answers.load() == 1; }));
  EXPECT_FALSE(granted.load());
  EXPECT_TRUE(elsewhere.load());
  // The refusal given through the audio session is stored as the microphone's status, so both
  // interfaces report it.
  EXPECT_EQ(audio.recordPermission(), AudioSessionRecordPermission::Denied);
  EXPECT_EQ(CaptureDevice::authorizationStatusForMediaType(MediaType::Audio), AuthorizationStatus::Denied);
}
