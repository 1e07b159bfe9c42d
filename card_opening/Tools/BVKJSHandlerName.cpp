/*
 * Holds the exact strings that pages use to address the bridge handlers, so a changed value no
 * longer matches the pages.
 */
#include "card_opening/Tools/BVKJSHandlerName.h"

namespace brivan {

// The header's extern declarations give these constants external linkage; a namespace-scope const
// would otherwise be local to this source.
const char* const BVKJSHandlerNamePageInit = "pageInit";
const char* const BVKJSHandlerNamePageJump = "pageJump";
const char* const BVKJSHandlerNamePageBack = "pageBack";
const char* const BVKJSHandlerNameIsConnected = "isConnected";
const char* const BVKJSHandlerNameWebViewLoading = "webViewLoading";
const char* const BVKJSHandlerNameCallPay = "callPay";
const char* const BVKJSHandlerNameRegisterMethod = "registerMethods";
const char* const BVKJSHandlerNameReadIDCardInfo = "readIDCardInfo";
const char* const BVKJSHandlerNameFaceRecognition = "faceVerification";
const char* const BVKJSHandlerNameTakePhotos = "takePhotos";

}  // namespace brivan
