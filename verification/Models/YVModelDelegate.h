// The screen side of a model call: told when a call starts and when its answer has been read.
// Implemented by the verification screens' base and by the client log. Models hold it weakly.
// Threading: called on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"

namespace brivan {

class YVNetModel;

class BRIVAN_EXPORT YVModelDelegate {
 public:
  virtual ~YVModelDelegate() = default;
  virtual void loadingBegin_forTag(const std::shared_ptr<YVNetModel>& model, std::int64_t tag) = 0;
  virtual void loadingFinish_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>& model, std::int64_t tag,
                                                   bool isSuccess, const std::optional<std::string>& code) = 0;
};

}  // namespace brivan
