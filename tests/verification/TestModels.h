// Small models and delegates that record what the model layer tells them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "verification/Models/YVSDKModel.h"

namespace yvtest {

using brivan::Json;

// A model whose body reading the test decides.
class ProbeModel : public brivan::YVSDKModel {
 public:
  // The object is already owned by a shared_ptr when finishCreate gets it.
  static std::shared_ptr<ProbeModel> create() { return finishCreate(std::shared_ptr<ProbeModel>(new ProbeModel())); }
  // Accepts an answer by default; a test replaces it to inspect the body or to refuse it.
  std::function<bool(const Json&)> fill = [](const Json&) { return true; };
  int fillCalls = 0;
  // Tag and parameters are ignored; the count goes up even when fill returns false.
  bool fillValues_forTag_forParams(const Json& answer, std::int64_t, const Json&) override {
    ++fillCalls;
    return fill(answer);
  }
};

// One completed call, stored by value so that it can be checked after the model is gone.
struct Finish {
  std::int64_t tag;
  bool success;
  std::optional<std::string> code;
};

struct RecordingDelegate : brivan::YVModelDelegate {
  // Kept apart from finished, so a call that began but has not ended can be seen.
  std::vector<std::int64_t> begun;
  std::vector<Finish> finished;
  void loadingBegin_forTag(const std::shared_ptr<brivan::YVNetModel>&, std::int64_t tag) override {
    begun.push_back(tag);
  }
  void loadingFinish_forTag_isSuccess_code(const std::shared_ptr<brivan::YVNetModel>&, std::int64_t tag, bool ok,
                                           const std::optional<std::string>& code) override {
    finished.push_back({tag, ok, code});
  }
};

}  // namespace yvtest
