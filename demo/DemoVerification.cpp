// The verification client against the reference verification service, without screens: a session
// start, both card sides uploaded, a registration with the ids of a stand-in liveness result, a
// member-detail read and a log flush. Each step prints the result code and message the host sees.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "DemoSteps.h"
#include "VerificationService.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Settings.h"
#include "platform/graphics/Image.h"
#include "verification/Models/YVBindModel.h"
#include "verification/Models/YVMemberDetailModel.h"
#include "verification/Tools/NIMLog.h"
#include "verification/YVSDK.h"

namespace {

using brivan::Json;

constexpr const char* kUid = "demo-user-0001";

// What steps 60 to 64 hand on to each other. Step 60 fills it; 61 and 62 continue with the same
// `bind`, so the uploaded image ids are there when the registration is sent; 64 uses `appId` to
// look up the stored logs and then stops the service.
struct State {
  std::unique_ptr<brivan::services::VerificationService> service;
  std::shared_ptr<brivan::YVBindModel> bind;
  std::string appId;
};

// The static local is built on first use and lives until the program ends, so the service keeps
// running between steps.
State& state() {
  static State s;
  return s;
}

// Reads the whole file in binary mode, so the image bytes arrive unchanged. A file that cannot be
// opened gives empty data, not an error.
platform::Data fixture(const std::string& name) {
  std::ifstream in(std::string(BRIVAN_VERIFICATION_FIXTURES) + "/" + name, std::ios::binary);
  return platform::Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the main run loop for up to 20 seconds, which lets callbacks arrive while the step waits.
// Returns false when the time runs out before `done` holds.
bool wait(const std::function<bool()>& done) {
  return platform::RunLoop::main().runUntil(done, platform::seconds(20));
}

// Prints a (success, code) outcome the way the host receives it.
bool report(const char* what, bool success, const std::optional<std::string>& code) {
  // Both the number and the message are derived from the same service code. `success` is returned
  // untouched, so callers can print and pass on the outcome in one expression; the code has no
  // influence on it.
  auto result = brivan::YVSDKModel::getResultCodeByModelCode(code);
  auto message = brivan::YVSDKModel::getCodeDescription(code);
  std::printf("  %-28s result %d, %s (service code %s)\n", what, result, message.value_or("<no message>").c_str(),
              code.value_or("<none>").c_str());
  return success;
}

// Waits for the delegate report of one model call.
struct Screen : brivan::YVModelDelegate {
  // Two levels of absence: an empty outer optional means no report yet, while an empty inner one
  // means a report that came without a code.
  std::optional<std::pair<bool, std::optional<std::string>>> outcome;
  // Clearing at the start of a call lets one Screen serve several calls in turn, as in step 61;
  // otherwise the second wait would end at once on the first call's outcome.
  void loadingBegin_forTag(const std::shared_ptr<brivan::YVNetModel>&, std::int64_t) override { outcome.reset(); }
  void loadingFinish_forTag_isSuccess_code(const std::shared_ptr<brivan::YVNetModel>&, std::int64_t, bool ok,
                                           const std::optional<std::string>& code) override {
    outcome = std::make_pair(ok, code);
  }
  bool awaitReport(const char* what) {
    // A timeout is printed like a failed call, with "-2" as the code in place of one from the
    // service.
    if (!wait([this] { return outcome.has_value(); })) return report(what, false, std::string("-2"));
    return report(what, outcome->first, outcome->second);
  }
};

// Stands in for the liveness screen's uploads (face photo and speech video), which come with that screen.
class StandInLiveness : public brivan::YVSDKModel {
 public:
  static std::shared_ptr<StandInLiveness> create() {
    return finishCreate(std::shared_ptr<StandInLiveness>(new StandInLiveness()));
  }
  std::optional<std::string> id;
  // Serves both uploads: it takes `imgId` if the body has one, otherwise `videoId`. A missing body
  // or an answer with neither id returns false.
  bool fillValues_forTag_forParams(const Json& answer, std::int64_t, const Json&) override {
    const Json* body = platform::json::objectForKey(answer, "body");
    if (!body) return false;
    id = platform::json::stringForKey(*body, "imgId");
    if (!id) id = platform::json::stringForKey(*body, "videoId");
    return id.has_value();
  }
};

// Sends one envelope and waits for its completion. Returns the id only if the call succeeded; a
// timeout gives nullopt without printing a line, and a failure is printed first.
std::optional<std::string> standInUpload(const char* what, Json envelope) {
  auto model = StandInLiveness::create();
  std::optional<std::pair<bool, std::optional<std::string>>> outcome;
  model->doRequest_withTag_withCompletionHandler(std::move(envelope), 1, [&](std::int64_t, bool ok, const auto& code) {
    outcome = std::make_pair(ok, code);
  });
  if (!wait([&] { return outcome.has_value(); })) return std::nullopt;
  report(what, outcome->first, outcome->second);
  return outcome->first ? model->id : std::nullopt;
}

}  // namespace

BRIVAN_DEMO_STEP(60, "Verification: reference service and session start") {
  auto& s = state();
  auto& settings = platform::Settings::shared();
  brivan::services::VerificationServiceOptions options;
  options.certificateFile = std::string(BRIVAN_PKI_DIR) + "/server.pem";
  options.privateKeyFile = std::string(BRIVAN_PKI_DIR) + "/server.key";
  options.appId = settings.get(platform::settings::kVerificationAppId);
  options.appSecret = settings.get(platform::settings::kVerificationAppSecret);
  s.appId = options.appId;
  std::string error;
  for (int i = 1; i <= 20 && !s.service; ++i) {
    options.address = "127.0.0." + std::to_string(i);
    s.service = brivan::services::VerificationService::start(options, &error);
  }
  if (!s.service) {
    std::printf("  cannot start the verification service: %s\n", error.c_str());
    return false;
  }
  std::printf("  verification service at %s/yvsdk/call\n", s.service->baseURL().c_str());
  // The host and the trust anchor are set before the first request, which goes out with checkExist
  // below.
  settings.set(platform::settings::kVerificationHostName, options.address);
  settings.set(platform::settings::kExtraTrustAnchors, std::string(BRIVAN_PKI_DIR) + "/ca.pem");
  brivan::YVSDK::configWithAppId_withAppSecret(options.appId, options.appSecret);

  brivan::NIMLog::setUid(kUid);
  s.bind = brivan::YVBindModel::initWithUid(kUid);
  s.bind->setMobileNo("13800000000");
  s.bind->setMemberName("张三");
  s.bind->setIdcard("11010519491231002X");
  auto screen = std::make_shared<Screen>();
  s.bind->checkExistWithTag_withModelDelegate(0, screen);
  bool ok = screen->awaitReport("INIT_V3");
  std::printf("  user id bound already: %s; card quality threshold %.1f; characters %s\n",
              s.bind->exist_uid() ? "yes" : "no", static_cast<double>(brivan::YVSDKModel::getIdcard_qualityV2_min()),
              brivan::YVSDKModel::getPreSetAuthCodeHZSet().c_str());
  brivan::NIMLog::logWithMsg_withTarget("会话已开始", nullptr);
  return ok;
}

BRIVAN_DEMO_STEP(61, "Verification: card image uploads") {
  auto& s = state();
  // `bind` is missing if step 60 could not start the service. It is set even when the session
  // start itself failed, so this check does not prove that a session exists.
  if (!s.bind) return false;
  auto screen = std::make_shared<Screen>();
  bool ok = true;
  for (bool front : {true, false}) {
    auto image = platform::Image::fromData(fixture(front ? "card_front.jpg" : "card_back.jpg"));
    // On the first pass `front` is true: card_front.jpg, the head side, tag 2. On the second it is
    // card_back.jpg with tag 3.
    s.bind->uploadIDcardImage_isHead_withTag_withModelDelegate(image, front, front ? 2 : 3, screen);
    // Waiting here keeps the uploads one after the other on the shared screen. The wait stands
    // left of `&&`, so the back is still awaited and printed when the front failed.
    ok = screen->awaitReport(front ? "UPLOAD_IMG_V3 front (IF)" : "UPLOAD_IMG_V3 back (IB)") && ok;
  }
  std::printf("  image ids: %s, %s\n", s.bind->imgId3().value_or("-").c_str(), s.bind->imgId4().value_or("-").c_str());
  brivan::NIMLog::logWithMsg_withTarget("身份证已上传", nullptr);
  return ok;
}

BRIVAN_DEMO_STEP(62, "Verification: registration with a stand-in liveness result") {
  auto& s = state();
  if (!s.bind) return false;
  auto live = brivan::YVLiveModel::create();
  live->setUid(kUid);
  std::string face = platform::base64::encode(fixture("face.jpg"));
  // A failed upload stores an empty id and the step goes on; the step's result comes from the
  // registration report alone.
  live->setImgId(standInUpload("UPLOAD_IMG_V3 face (FM)",
                               Json{{"type", "UPLOAD_IMG_V3"}, {"uid", kUid},
                                    {"body", {{"type", "FM"}, {"autoShoot", 1}, {"img", face}}}}));
  // An ISO media file header with an empty media box: the service checks the container, not the pictures.
  const unsigned char mp4[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                               'i', 's', 'o', 'm', 'm', 'p', '4', '1', 0, 0, 0, 8, 'm', 'd', 'a', 't'};
  live->setVideoId(standInUpload(
      "UPLOAD_VIDEO_V3 (SPEECH)",
      Json{{"type", "UPLOAD_VIDEO_V3"}, {"uid", kUid},
           {"body", {{"type", "SPEECH"}, {"vcode", "光看强军"}, {"vcodeTimeInterval", {"1.5", "1.5", "1.5", "1.5"}},
                     {"encoder", "H264"}, {"width", 352}, {"height", 288}, {"durationSecond", 6},
                     {"video", platform::base64::encode(platform::Data(std::begin(mp4), std::end(mp4)))}}}}));
  // Both ids are in the model before it is handed over, and it is handed over before the
  // registration starts.
  s.bind->setLiveModel(live);
  auto screen = std::make_shared<Screen>();
  s.bind->toRegisterWithTag_withModelDelegate(7, screen);
  bool ok = screen->awaitReport("REGISTER_V3");
  // The detail is printed if the model holds one, and its absence does not fail the step.
  if (auto detail = s.bind->memberDetail()) {
    std::printf("  member %s: %s, review \"%s\", front image %s\n", detail->uid.value_or("-").c_str(),
                detail->memberModel->memberName.value_or("-").c_str(),
                brivan::YVMemberDetail::recommendText(detail->recommend_index).c_str(),
                detail->idcardModel->front_imgUrl.value_or("-").c_str());
  }
  brivan::NIMLog::logWithMsg_withTarget("注册完成", nullptr);
  return ok;
}

// Reads through a model of its own and needs nothing from `bind`, but it relies on the host, trust
// anchor and credentials that step 60 set, and on its service still running.
BRIVAN_DEMO_STEP(63, "Verification: member-detail read") {
  auto model = brivan::YVMemberDetailModel::create();
  std::optional<std::pair<int, std::optional<std::string>>> result;
  // This call reports a result number and message directly, so it needs neither a Screen nor
  // `report`. Zero counts as success below.
  model->getMemberDetailByUid_withTag_withYVCallback(kUid, 2, [&](int code, const std::optional<std::string>& m) {
    result = std::make_pair(code, m);
  });
  if (!wait([&] { return result.has_value(); })) return false;
  std::printf("  %-28s result %d, %s\n", "MEMBER_DETAIL_V3", result->first, result->second.value_or("-").c_str());
  if (auto d = model->memberDetail()) {
    std::printf("  check states: front %d, back %d, video %d; can edit name and number: %s\n",
                d->checkStatus_idcardFront, d->checkStatus_idcardBack, d->checkStatus_video,
                d->canEditNameAndIdcard() ? "yes" : "no");
  }
  return result->first == 0;
}

BRIVAN_DEMO_STEP(64, "Verification: log flush") {
  auto& s = state();
  // The log store is not always an array, so its size is taken only when it is one; otherwise the
  // count is 0.
  std::printf("  pending lines: %zu\n", brivan::NIMLog::Logs().is_array() ? brivan::NIMLog::Logs().size() : 0u);
  brivan::NIMLog::flushWithTarget("DemoVerification");
  // The flush counts as ended once `nimlog()` is empty or false. That alone does not show success,
  // so the next line also requires the pending lines to be gone.
  bool done = wait([] { return !brivan::NIMLog::nimlog(); });
  bool ok = done && brivan::NIMLog::Logs().is_null();
  // The wait yields no service code, so the step supplies "0" or "-2" itself to print in the same
  // form as the others.
  report("UPLOAD_LOG_V3", ok, ok ? std::optional<std::string>("0") : std::optional<std::string>("-2"));
  std::printf("  lines stored by the service: %zu\n", s.service ? s.service->logs(s.appId).size() : 0u);
  // Stopped last, after the stored lines have been counted and no later step in this group needs
  // it.
  if (s.service) s.service->stop();
  return ok;
}
