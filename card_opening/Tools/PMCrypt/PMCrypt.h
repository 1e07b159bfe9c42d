// Request keys and the encipherment of credential tokens.
//
//   platform::Data key = brivan::PMCrypt::privateKeyWithTmsi_appKey_timeStamp(appId, appKey, seconds);
//   std::string token = brivan::PMCrypt::encryptStringWithSourceString_key(plain, key);
//
// Keys come from qe_get_key (qe_key.h) with the time in milliseconds; an absent string counts as
// empty. Encipherment: the UTF-8 bytes zero-padded to a multiple of 16, AES-128-CBC (qe_aes.h),
// written as standard Base64 with padding and no line breaks; nothing records the plain length, and
// a source of exactly 16·n bytes gets no extra block. Decipherment reads Base64 leniently, cuts the
// plain text at its first zero byte and gives an absent result for bytes that are not UTF-8.
// Nothing here reports errors: a key that is not 16 bytes gives an empty (encipherment) or absent
// (decipherment) result.
// Threading: any thread (reentrant).
#pragma once

#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/foundation/Data.h"

namespace brivan {

class BRIVAN_EXPORT PMCrypt {
 public:
  // From the host application's bundle identifier, tmsi and the time.
  static platform::Data privateKeyWithTmsi_timeStamp(const std::optional<std::string>& tmsi, double timeStamp);
  // From appKey, tmsi and the time.
  static platform::Data privateKeyWithTmsi_appKey_timeStamp(const std::optional<std::string>& tmsi,
                                                            const std::optional<std::string>& appKey,
                                                            double timeStamp);
  static std::string encryptStringWithSourceString_key(const std::string& source, const platform::Data& key);
  static std::optional<std::string> decryptStringWithSourceString_key(const std::string& source,
                                                                      const platform::Data& key);
};

}  // namespace brivan
