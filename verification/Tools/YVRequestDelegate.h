// What a verification call hands back: the request, the dictionary that was sent, the caller's tag,
// the answer's bytes (or none) and the transport error (or none).
// Threading: called on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kit/BrivanKitExport.h"
#include "platform/core/Error.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Json.h"

namespace brivan {

class YVNetworkRequest;

class BRIVAN_EXPORT YVRequestDelegate {
 public:
  virtual ~YVRequestDelegate() = default;
  virtual void callback_forParams_forTag_responseData_error(const std::shared_ptr<YVNetworkRequest>& request,
                                                            const platform::Json& params, std::int64_t tag,
                                                            const std::optional<platform::Data>& responseData,
                                                            const std::optional<platform::Error>& error) = 0;
};

using YVRequestHandler = std::function<void(const std::shared_ptr<YVNetworkRequest>& request,
                                            const platform::Json& params, std::int64_t tag,
                                            const std::optional<platform::Data>& responseData,
                                            const std::optional<platform::Error>& error)>;

}  // namespace brivan
