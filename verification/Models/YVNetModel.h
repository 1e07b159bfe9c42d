// A model that makes at most one verification call at a time, reads the answer envelope, lets the
// concrete model read the answer body (fillValues_forTag_forParams) and reports the outcome to a
// screen delegate or to a block as (success, code): "-2" for a transport failure, "-1" for an answer
// that cannot be read, else the service's code.
//
//   model->doRequest_withTag_withCompletionHandler(envelope, 3, [](auto tag, bool ok, auto code) {});
//
// Starting a call, cancel() and releasing the model each cancel the running call, whose answer then
// never arrives. A delegate call whose delegate has gone is dropped unread.
// Ownership: the screen delegate is held weakly (the caller keeps it); a completion block holds the
// model until its answer is delivered, once, on the main thread. isLoading() is true from a delegate
// call's start (a local refusal included) until its answer, cancel() or the next call.
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "verification/Models/YVModelDelegate.h"
#include "verification/Tools/YVNetworkRequest.h"
#include "verification/YVBaseModel.h"

namespace brivan {

class BRIVAN_EXPORT YVNetModel : public YVBaseModel, public YVRequestDelegate {
 public:
  using CompletionHandler = std::function<void(std::int64_t tag, bool isSuccess, const std::optional<std::string>& code)>;

  ~YVNetModel() override;
  std::string className() const override { return "YVNetModel"; }

  void doRequest_withTag_withModelDelegate(Json dictionary, std::int64_t tag, std::weak_ptr<YVModelDelegate> delegate);
  void doRequest_withTag_withCompletionHandler(Json dictionary, std::int64_t tag, CompletionHandler handler);

  // Reads the answer of a successful call; false means it did not hold what was expected.
  virtual bool fillValues_forTag_forParams(const Json& answer, std::int64_t tag, const Json& params);
  // Completes the dictionary before it is sent.
  virtual Json prepareParam(Json dictionary);

  void callBackForYVModelDelegate_forTag_isSuccess_code(const std::shared_ptr<YVModelDelegate>& delegate,
                                                        std::int64_t tag, bool isSuccess,
                                                        const std::optional<std::string>& code);
  std::shared_ptr<YVNetworkRequest> newYVRequest();
  void cancel();
  bool isLoading() const { return m_isLoading; }
  const std::shared_ptr<YVNetworkRequest>& yvRequest() const { return m_yvRequest; }

  void callback_forParams_forTag_responseData_error(const std::shared_ptr<YVNetworkRequest>& request,
                                                    const Json& params, std::int64_t tag,
                                                    const std::optional<platform::Data>& responseData,
                                                    const std::optional<platform::Error>& error) override;

  // The message table: every code with its fixed text, in table order.
  static const std::vector<std::pair<std::string, std::string>>& apicodeDic();
  static std::optional<std::string> getCodeDescription(const std::optional<std::string>& code);
  // The device facts object of the session start and the registration.
  static Json getDeviceInfo();
  // The number rounded toward minus infinity at the given decimal places, in plain decimal notation.
  static std::string notRounding_afterPoint(float price, int position);

 protected:
  YVNetModel() = default;
  // A call refused before anything is sent (a required value is missing): reported like an answer,
  // on a later turn of the main loop, unless another call or cancel() comes first.
  void refuseLocally_withTag_withModelDelegate(std::int64_t tag, std::string code,
                                              std::weak_ptr<YVModelDelegate> delegate);
  void refuseLocally_withTag_withCompletionHandler(std::int64_t tag, std::string code, CompletionHandler handler);
  // Reads an answer (bytes or error) into (success, code), calling fillValues on a "0" answer.
  std::pair<bool, std::optional<std::string>> readAnswer(const Json& params, std::int64_t tag,
                                                         const std::optional<platform::Data>& responseData,
                                                         const std::optional<platform::Error>& error,
                                                         const char* logPrefix);

 private:
  std::shared_ptr<YVNetworkRequest> m_yvRequest;
  bool m_isLoading = false;
  // Counts calls started and cancelled, so that a local refusal knows whether it still stands.
  std::uint64_t m_callGeneration = 0;
};

}  // namespace brivan
