/*
 * Sends the held model's registration again and reduces its completion to one callback with a
 * result code and a fixed text.
 */
#include "verification/YVBinder.h"

namespace brivan {

std::shared_ptr<YVBinder> YVBinder::initWithBindModel(std::shared_ptr<YVBindModel> bindModel) {
  return std::shared_ptr<YVBinder>(new YVBinder(std::move(bindModel)));
}

std::uint64_t YVBinder::bindWithCallback(YVCallBack callback) {
  if (!m_bindModel) return 0;
  m_bindModel->toRegisterWithTag_withCompletionHandler(
      1, [callback = std::move(callback)](std::int64_t, bool success, const std::optional<std::string>& code) {
        if (!callback) return;
        // Success reports 0 and ignores the code argument; a failure maps it through YVSDKModel.
        if (success) callback(0, std::string("成功"));
        else callback(YVSDKModel::getResultCodeByModelCode(code), std::string("失败"));
      });
  return 0;
}

}  // namespace brivan
