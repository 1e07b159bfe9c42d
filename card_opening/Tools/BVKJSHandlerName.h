// The names of the bridge handlers that the flow's pages call. The web flow controller registers
// eight of them; "isConnected" and "readIDCardInfo" are named for pages and hosts but not served.
// Threading: constants.
#pragma once

#include "kit/BrivanKitExport.h"

namespace brivan {

BRIVAN_EXPORT extern const char* const BVKJSHandlerNamePageInit;         // "pageInit"
BRIVAN_EXPORT extern const char* const BVKJSHandlerNamePageJump;         // "pageJump"
BRIVAN_EXPORT extern const char* const BVKJSHandlerNamePageBack;         // "pageBack"
BRIVAN_EXPORT extern const char* const BVKJSHandlerNameIsConnected;      // "isConnected"
BRIVAN_EXPORT extern const char* const BVKJSHandlerNameWebViewLoading;   // "webViewLoading"
BRIVAN_EXPORT extern const char* const BVKJSHandlerNameCallPay;          // "callPay"
BRIVAN_EXPORT extern const char* const BVKJSHandlerNameRegisterMethod;   // "registerMethods"
BRIVAN_EXPORT extern const char* const BVKJSHandlerNameReadIDCardInfo;   // "readIDCardInfo"
BRIVAN_EXPORT extern const char* const BVKJSHandlerNameFaceRecognition;  // "faceVerification"
BRIVAN_EXPORT extern const char* const BVKJSHandlerNameTakePhotos;       // "takePhotos"

}  // namespace brivan
