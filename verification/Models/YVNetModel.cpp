/*
 * Runs one service call at a time for a model and reports the outcome as a success flag with a
 * text code. A new call cancels the one before it, posts the envelope and passes the reply to
 * readAnswer, which lets the subclass's fillValues take values only when the code is the string
 * "0". Refusals made without a request are reported later from the main run loop, and a generation
 * counter drops them once they are cancelled or a newer call has started. The model must be owned
 * by a shared_ptr, because calls use shared_from_this.
 */
#include "verification/Models/YVNetModel.h"

#include <charconv>
#include <cmath>
#include <exception>

#include "platform/core/RunLoop.h"
#include "platform/device/Device.h"
#include "platform/foundation/Log.h"
#include "verification/Tools/SYSI.h"

namespace brivan {

namespace {

// Filled on first use by apicodeDic and not freed here, so the references it hands out stay valid.
std::vector<std::pair<std::string, std::string>>* g_apicodeDic = nullptr;

// With three places 12.5 is first written "12.500" and then cut to "12.5". Zeros are cut only when
// there is a point, otherwise 120 with no places would become "12".
std::string decimalText(double value, int places) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, places);
  std::string text(buffer, result.ptr);
  // Plain decimal notation: no trailing zeros after the point, no "-0".
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  // Negative zero reaches this line as "-0".
  if (text == "-0") text = "0";
  return text;
}

// The answer as the debug line shows it: the session id never goes to the log.
// Answers carry the member's identity (number, name, birth date, sex, mobile) and the session id:
// a debug line keeps the code and the message and shows the body's members with their values
// masked, so that the line tells which fields came back and nothing of what they hold.
Json masked(const Json& value) {
  // Keys and nesting survive while the values go: {"uid":"u1","sex":null} becomes
  // {"uid":"***","sex":null}. Lists keep their length.
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = masked(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(masked(item));
    return out;
  }
  // A null stays visible, so the line still tells an empty field from a filled one; numbers and
  // booleans are masked like text.
  return value.is_null() ? value : Json("***");
}

std::string loggableAnswer(const platform::Data& bytes, const platform::Result<Json>& parsed) {
  if (!parsed.ok() || !parsed.value().is_object())
    return "(" + std::to_string(bytes.size()) + " bytes, no JSON object: " +
           platform::log::excerpt(platform::stringFromData(bytes), 200) + ")";
  Json line = Json::object();
  for (auto it = parsed.value().begin(); it != parsed.value().end(); ++it) {
    // Only string values are shown for these keys: a numeric code, or an object under "msg", is
    // masked like the rest.
    bool plain = (it.key() == "code" || it.key() == "msg" || it.key() == "message") && it.value().is_string();
    line[it.key()] = plain ? it.value() : masked(it.value());
  }
  return platform::log::excerpt(platform::json::write(line), 1000);
}

}  // namespace

// cancel() must not use shared_from_this, which would throw once destruction has begun.
YVNetModel::~YVNetModel() { cancel(); }

const std::vector<std::pair<std::string, std::string>>& YVNetModel::apicodeDic() {
  if (!g_apicodeDic) {
    g_apicodeDic = new std::vector<std::pair<std::string, std::string>>{
        {"0", "成功"},
        {"-1", "返回的数据格式不正确"},
        {"-2", "网络错误,查看网络连接是否正常"},
        {"MSG-0001", "缺少参数"},
        {"MSG-0002", "参数错误"},
        {"MSG-0003", "需要登录"},
        {"MSG-0004", "权限不足"},
        {"MSG-0005", "登录失败"},
        {"MSG-0006", "不存在的请求类型"},
        {"MSG-0007", "身份证号已经存在"},
        {"MSG-0008", "未找到会员"},
        {"MSG-0009", "会员已经是您的朋友,不需要添加"},
        {"MSG-0010", "消息不存在"},
        {"MSG-0011", "获取短信验证码失败"},
        {"MSG-0012", "json格式错误"},
        {"MSG-0013", "人脸图片尚未检测"},
        {"MSG-0014", "未找到登记的人脸图片"},
        {"MSG-0015", "调用人脸接口失败"},
        {"MSG-0016", "更新失败：未找到记录"},
        {"MSG-0017", "不正确的短信验证码"},
        {"MSG-0018", "错误的KEY"},
        {"MSG-0019", "错误的TOKEN"},
        {"MSG-0020", "非法访问"},
        {"MSG-0021", "电话号码已存在"},
        {"MSG-0022", "人脸匹配失败"},
        {"MSG-0023", "密钥错误"},
        {"MSG-0024", "APP已停用"},
        {"MSG-0025", "渠道未绑定"},
        {"MSG-0026", "余额不足"},
        {"MSG-0027", "appId为空或错误"},
        {"MSG-0028", "uid为空或错误"},
        {"MSG-0029", "uid已经存在"},
        {"MSG-9999", "其它错误"},
    };
  }
  return *g_apicodeDic;
}

// A code outside the table gives nullopt, as does a missing code, so callers must handle the lack
// of a text.
std::optional<std::string> YVNetModel::getCodeDescription(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  for (const auto& [key, text] : apicodeDic()) {
    if (key == *code) return text;
  }
  return std::nullopt;
}

// Cuts the number down to the given places, working on its decimal text so that binary rounding
// does not move a digit. With one place 1.29 gives "1.2" and -1.25 gives "-1.3": the digits are
// cut to 1.2, then one step of 0.1 is added before the sign returns.
std::string YVNetModel::notRounding_afterPoint(float price, int position) {
  if (!std::isfinite(price)) return "NaN";
  if (position < 0) position = 0;
  // The upper limit also keeps decimalText inside its 64-character buffer: the largest float needs
  // 39 digits, and with sign, point and 20 places that makes 61.
  if (position > 20) position = 20;
  // The float's shortest decimal form is the number rounded down, as a decimal number would be.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, price, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.erase(0, 1);
  auto point = text.find('.');
  std::string whole = point == std::string::npos ? text : text.substr(0, point);
  std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
  bool dropped = false;
  if (static_cast<int>(fraction.size()) > position) {
    // Tested before the resize, which removes the digits that decide whether a negative number has
    // to step down.
    dropped = fraction.find_first_not_of('0', static_cast<size_t>(position)) != std::string::npos;
    fraction.resize(static_cast<size_t>(position));
  }
  double magnitude = std::stod(whole + (fraction.empty() ? "" : "." + fraction));
  // Toward minus infinity: a negative number that lost digits moves one step down.
  if (negative && dropped) magnitude += std::pow(10.0, -position);
  return decimalText(negative ? -magnitude : magnitude, position);
}

Json YVNetModel::getDeviceInfo() {
  auto bounds = platform::device::mainScreenBounds();
  Json device = Json::object();
  device["cid"] = SYSI::uuid();
  device["os"] = SYSI::systemName() + "-" + SYSI::systemVersion();
  device["vendor"] = "Apple";
  device["model"] = SYSI::deviceModelDec();
  // Whole numbers joined by a comma: bounds of 390 by 844 give "390,844".
  device["resolution"] = notRounding_afterPoint(static_cast<float>(bounds.width), 0) + "," +
                         notRounding_afterPoint(static_cast<float>(bounds.height), 0);
  if (auto version = SYSI::appVersion()) device["myVersion"] = *version;
  return device;
}

// A subclass that expects answers must override this; with the default even an answer with code
// "0" is reported as "-1".
bool YVNetModel::fillValues_forTag_forParams(const Json& /*answer*/, std::int64_t /*tag*/, const Json& /*params*/) {
  return false;
}

// Hook for subclasses to add to or change the envelope; what it returns is what gets posted.
Json YVNetModel::prepareParam(Json dictionary) { return dictionary; }

// A delegate that has gone away is passed in as null, and the result is then dropped silently.
void YVNetModel::callBackForYVModelDelegate_forTag_isSuccess_code(const std::shared_ptr<YVModelDelegate>& delegate,
                                                                  std::int64_t tag, bool isSuccess,
                                                                  const std::optional<std::string>& code) {
  if (!delegate) return;
  delegate->loadingFinish_forTag_isSuccess_code(std::static_pointer_cast<YVNetModel>(shared_from_this()), tag,
                                                isSuccess, code);
}

// Moves the generation on as well, so a refusal still waiting in the run loop is not delivered
// into the new call.
std::shared_ptr<YVNetworkRequest> YVNetModel::newYVRequest() {
  cancel();
  ++m_callGeneration;
  m_yvRequest = YVNetworkRequest::create();
  return m_yvRequest;
}

void YVNetModel::cancel() {
  // A waiting refusal has no request that could be cancelled; the changed counter is what stops
  // it.
  ++m_callGeneration;
  // also when the call in flight is a local refusal, which has no request but counts as loading
  m_isLoading = false;
  if (!m_yvRequest) return;
  // The member is emptied before the request is told, so code reached from its cancel() already
  // finds the model without a request.
  auto request = std::move(m_yvRequest);
  m_yvRequest.reset();
  request->cancel();
}

void YVNetModel::doRequest_withTag_withModelDelegate(Json dictionary, std::int64_t tag,
                                                     std::weak_ptr<YVModelDelegate> delegate) {
  PLATFORM_ASSERT_MAIN_THREAD();
  auto request = newYVRequest();
  // The delegate may drop the model when told: keep it alive to the end of this call.
  auto self = std::static_pointer_cast<YVNetModel>(shared_from_this());
  if (auto d = delegate.lock()) d->loadingBegin_forTag(self, tag);
  Json params = prepareParam(std::move(dictionary));
  // Has to be set before posting, because the answer's callback finds the delegate through the
  // request's argument.
  request->setArgument(delegate);
  m_isLoading = true;
  request->postParameters_forTag_forDelegete(std::move(params), tag,
                                             std::weak_ptr<YVRequestDelegate>(std::shared_ptr<YVRequestDelegate>(self)));
}

// Unlike the delegate form this announces no start of loading, and the answer is read even when
// the handler is empty.
void YVNetModel::doRequest_withTag_withCompletionHandler(Json dictionary, std::int64_t tag, CompletionHandler handler) {
  PLATFORM_ASSERT_MAIN_THREAD();
  auto request = newYVRequest();
  Json params = prepareParam(std::move(dictionary));
  // The block holds the model, so the answer is read whoever else still holds it.
  auto self = std::static_pointer_cast<YVNetModel>(shared_from_this());
  request->postParameters_forTag_callback(
      std::move(params), tag,
      [self, handler = std::move(handler)](const std::shared_ptr<YVNetworkRequest>& answering, const Json& sent,
                                           std::int64_t answerTag, const std::optional<platform::Data>& data,
                                           const std::optional<platform::Error>& error) {
        // Cleared before the handler runs, so a call started from the handler keeps its own
        // request. The comparison protects a newer request from a late answer to an older one.
        if (self->m_yvRequest == answering) self->m_yvRequest.reset();
        auto [success, code] = self->readAnswer(sent, answerTag, data, error, "----------- 返回的结果是2：");
        if (handler) handler(answerTag, success, code);
      });
}

// Gives the delegate the same start and finish as a real call. The finish is queued, so it cannot
// arrive before this method has returned.
void YVNetModel::refuseLocally_withTag_withModelDelegate(std::int64_t tag, std::string code,
                                                         std::weak_ptr<YVModelDelegate> delegate) {
  cancel();
  // Taken after cancel(): if the counter then stands at 5, a following request moves it to 7, and
  // the queued refusal sees the difference and stays silent.
  std::uint64_t generation = m_callGeneration;
  auto self = std::static_pointer_cast<YVNetModel>(shared_from_this());
  if (auto d = delegate.lock()) d->loadingBegin_forTag(self, tag);
  m_isLoading = true;
  // Held weakly, so a waiting refusal does not keep a dropped model alive; its delegate then hears
  // no finish.
  std::weak_ptr<YVNetModel> weakSelf = self;
  platform::RunLoop::main().async([weakSelf, generation, tag, code, delegate] {
    auto model = weakSelf.lock();
    if (!model || model->m_callGeneration != generation) return;
    model->m_isLoading = false;
    model->callBackForYVModelDelegate_forTag_isSuccess_code(delegate.lock(), tag, false, code);
  });
}

void YVNetModel::refuseLocally_withTag_withCompletionHandler(std::int64_t tag, std::string code,
                                                            CompletionHandler handler) {
  cancel();
  std::uint64_t generation = m_callGeneration;
  // Like a call made with a block, the refusal holds the model until it is delivered.
  auto self = std::static_pointer_cast<YVNetModel>(shared_from_this());
  platform::RunLoop::main().async([self, generation, tag, code, handler = std::move(handler)] {
    if (self->m_callGeneration != generation) return;
    if (handler) handler(tag, false, code);
  });
}

// Maps the outcomes to codes: a transport error gives "-2", missing or unreadable data "-1", and a
// refusal by the service its own code, so {"code":"MSG-0008"} returns false with "MSG-0008". The
// error is looked at first, so data that comes with one is ignored.
std::pair<bool, std::optional<std::string>> YVNetModel::readAnswer(const Json& params, std::int64_t tag,
                                                                   const std::optional<platform::Data>& responseData,
                                                                   const std::optional<platform::Error>& error,
                                                                   const char* logPrefix) {
  if (error) return {false, std::string("-2")};
  if (!responseData) return {false, std::string("-1")};
  auto parsed = platform::json::parse(*responseData, true);
  if (platform::log::enabled(platform::log::Level::Debug)) {
    platform::log::debug(className(), logPrefix + loggableAnswer(*responseData, parsed));
  }
  if (!parsed.ok() || !parsed.value().is_object()) return {false, std::string("-1")};
  const Json& answer = parsed.value();
  const Json* code = platform::json::member(answer, "code");
  if (code && code->is_string() && code->get_ref<const std::string&>() == "0") {
    bool filled = false;
    // A typed read of an unexpected JSON value can throw; caught here, it becomes an ordinary
    // failed call. Fields that fillValues set before the throw stay set.
    try {
      filled = fillValues_forTag_forParams(answer, tag, params);
    } catch (const std::exception&) {
      filled = false;
    }
    // The service accepted the call but the model could not use the answer, so success is
    // withdrawn and "-1" reported.
    if (filled) return {true, std::string("0")};
    return {false, std::string("-1")};
  }
  // A code that is no string is no code the kit knows (a number 0 must not read as success).
  if (code && code->is_string()) return {false, code->get<std::string>()};
  // Reached when the code is missing or no string: {"code":0} fails with no code at all.
  return {false, std::nullopt};
}

// Receives the answers of calls made with a model delegate. If the delegate is gone the answer is
// not even read, so the model's fields stay unchanged, whereas the handler form still fills them.
void YVNetModel::callback_forParams_forTag_responseData_error(const std::shared_ptr<YVNetworkRequest>& request,
                                                              const Json& params, std::int64_t tag,
                                                              const std::optional<platform::Data>& responseData,
                                                              const std::optional<platform::Error>& error) {
  m_isLoading = false;
  // Forgotten before the delegate is told, so a new call made from its finish method is not
  // cleared afterwards.
  if (m_yvRequest && m_yvRequest == request) m_yvRequest.reset();
  auto delegate = request ? request->argument().lock() : nullptr;
  if (!delegate) return;
  auto self = shared_from_this();  // the delegate may drop the model when told
  auto [success, code] = readAnswer(params, tag, responseData, error, "----------- 返回的结果是1：");
  callBackForYVModelDelegate_forTag_isSuccess_code(delegate, tag, success, code);
}

}  // namespace brivan
