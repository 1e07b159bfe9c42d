// Arbitrary answer bytes through the answer reading of every verification model and command: each
// call must report exactly once, as success or with a code, and never crash. The same bytes, when
// they are JSON, go through the records and the binding cache's reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "verification/Models/YVBindModel.h"
#include "verification/Models/YVMemberDetailModel.h"
#include "verification/Tools/NIMLog.h"

namespace {

using brivan::Json;

struct CountingDelegate : brivan::YVModelDelegate {
  int finished = 0;
  void loadingBegin_forTag(const std::shared_ptr<brivan::YVNetModel>&, std::int64_t) override {}
  void loadingFinish_forTag_isSuccess_code(const std::shared_ptr<brivan::YVNetModel>&, std::int64_t, bool success,
                                           const std::optional<std::string>& code) override {
    ++finished;
    // A success is always reported with the code "0".
    if (success && code != std::optional<std::string>("0")) std::abort();
  }
};

void feed(const std::shared_ptr<brivan::YVNetModel>& model, const Json& sent, const platform::Data& bytes) {
  auto delegate = std::make_shared<CountingDelegate>();
  auto request = brivan::YVNetworkRequest::create();
  request->setArgument(delegate);
  model->callback_forParams_forTag_responseData_error(request, sent, 1, bytes, std::nullopt);
  if (delegate->finished != 1) std::abort();
}

Json sent(const char* type, Json body = Json()) {
  Json envelope{{"type", type}, {"uid", "fuzz"}};
  if (!body.is_null()) envelope["body"] = std::move(body);
  return envelope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::Data bytes(data, data + size);
  for (const char* type : {"INIT_V3", "REGISTER_V3", "UNBIND_UID_V3", "UPLOAD_IMG_V3", "OTHER"}) {
    auto bind = brivan::YVBindModel::initWithUid("fuzz");
    feed(bind, sent(type, Json{{"type", "IF"}}), bytes);
  }
  for (const char* type : {"MEMBER_DETAIL_V3", "IDCARD_VERIFICATION_V3", "MEMBER_MOBILENO_UPD", "UPDATE_PROPERTY_V3",
                           "UPDATE_IMG_V3", "UPLOAD_IMG_V3"}) {
    feed(brivan::YVMemberDetailModel::create(), sent(type, Json{{"type", "BC"}}), bytes);
  }
  feed(brivan::NIMLog::create(), sent("UPLOAD_LOG_V3"), bytes);

  auto parsed = platform::json::parse(bytes, true);
  if (parsed.ok()) {
    const Json& value = parsed.value();
    auto detail = brivan::YVMemberDetail::initWithDataDictionary(value);
    (void)detail->toDictionary();
    (void)detail->canEditNameAndIdcard();
    auto bind = brivan::YVBindModel::initWithUid("fuzz");
    bind->setUseCache(true);
    bind->fromDictionary(value);
    (void)bind->toDictionary();
  }
  return 0;
}
