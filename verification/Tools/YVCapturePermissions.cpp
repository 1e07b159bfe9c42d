/*
 * Asks for both permissions independently, so a refusal of one does not stop the other from being
 * reported. Only the camera's current status affects the return value.
 */
#include "verification/Tools/YVCapturePermissions.h"

#include "platform/core/RunLoop.h"
#include "platform/media/AudioSession.h"
#include "platform/media/CaptureDevice.h"

namespace brivan {

bool yvRequestCapturePermissions(const YVPermissionRefused& refused) {
  // The answers come from platform threads; the screens decide on the main thread.
  platform::AudioSession::sharedInstance().requestRecordPermission([refused](bool granted) {
    // The callback is captured by copy, since the answer may come after the caller's own object is
    // gone.
    if (!granted) platform::RunLoop::main().async([refused] { refused(7, "没有麦克风权限"); });
  });
  switch (platform::CaptureDevice::authorizationStatusForMediaType(platform::MediaType::Video)) {
    case platform::AuthorizationStatus::NotDetermined:
      platform::CaptureDevice::requestAccessForMediaType_completionHandler(
          platform::MediaType::Video, [refused](bool granted) {
            if (!granted) platform::RunLoop::main().async([refused] { refused(8, "没有摄像头权限"); });
          });
      // The answer is still open: true here does not mean that access was granted.
      return true;
    case platform::AuthorizationStatus::Denied:
      refused(8, "没有摄像头权限");
      return false;
    case platform::AuthorizationStatus::Restricted:
    case platform::AuthorizationStatus::Authorized:
      break;
  }
  return true;
}

}  // namespace brivan
