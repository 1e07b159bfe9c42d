// What the second callback form hands the host on success: the binding's model, so that the host
// decides when the registration is sent again (bindWithCallback).
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "verification/Models/YVBindModel.h"

namespace brivan {

class BRIVAN_EXPORT YVBinder : public std::enable_shared_from_this<YVBinder> {
 public:
  static std::shared_ptr<YVBinder> initWithBindModel(std::shared_ptr<YVBindModel> bindModel);

  // Registers the stored model again (tag 1): (0, "成功") or (mapped result code, "失败"). Returns 0.
  std::uint64_t bindWithCallback(YVCallBack callback);

  const std::shared_ptr<YVBindModel>& bindModel() const { return m_bindModel; }

 private:
  explicit YVBinder(std::shared_ptr<YVBindModel> bindModel) : m_bindModel(std::move(bindModel)) {}
  std::shared_ptr<YVBindModel> m_bindModel;
};

}  // namespace brivan
