// What the reference service itself checks, seen through the kit's calls.
#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "TestModels.h"
#include "platform/foundation/Base64.h"
#include "verification/Models/YVBindModel.h"
#include "verification/Models/YVMemberDetailModel.h"

#ifdef BRIVAN_TEST_CLIPS
#include "platform/storage/FileManager.h"
#include "platform/testing/TestEnvironment.h"
#include "support/MediaClips.h"
#endif

using namespace brivan;
using namespace yvtest;

namespace {

// Sends request envelopes to the reference service and compares the code that comes back through
// the kit's models, so each refusal is tied to one fault in the request. The static builders make
// the envelopes, call() sends one and waits for its completion, and openSession() makes the
// session that an "FM" photo is refused without. The tests build on state kept by the service: the
// session, the configured pool of characters and the member record left by earlier steps decide
// what later calls answer, so the order of calls matters.
class YVService : public ServiceTest {
 protected:
  std::optional<std::string> call(Json envelope) {
    auto probe = ProbeModel::create();
    std::optional<std::string> code;
    bool done = false;
    // The handler writes to locals of this function by reference, so the wait below has to see it
    // finish before call() returns.
    probe->doRequest_withTag_withCompletionHandler(std::move(envelope), 1, [&](std::int64_t, bool, const auto& c) {
      code = c;
      done = true;
    });
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A call that never completes is recorded as a failure and returns an empty optional,
    // which equals none of the expected codes.
    EXPECT_TRUE(waitFor([&] { return done; }));
    return code;
  }
  // The assertions in here end only this helper, not the test that called it, so a session that
  // fails to open is followed by failures of the calls that depend on it.
  void openSession(const std::string& uid) {
    auto bind = YVBindModel::initWithUid(uid);
    auto delegate = std::make_shared<RecordingDelegate>();
    bind->checkExistWithTag_withModelDelegate(0, delegate);
    // Waiting for the first entry is also what makes reading finished[0] on the next line valid.
    ASSERT_TRUE(waitFor([&] { return !delegate->finished.empty(); }));
    ASSERT_TRUE(delegate->finished[0].success);
  }
  // "type" appears twice: the outer one is the command, the inner one says which photo it is, such
  // as "FM" or "BC".
  static Json image(const std::string& uid, const std::string& type, const platform::Data& bytes) {
    return Json{{"type", "UPLOAD_IMG_V3"}, {"uid", uid},
                {"body", {{"type", type}, {"autoShoot", 1}, {"img", platform::base64::encode(bytes)}}}};
  }
  // The command is a parameter because upload and update share one body. The vcode is fixed, so
  // cases built with this helper differ only in command, user, type and bytes.
  static Json speech(const std::string& command, const std::string& uid, const std::string& type,
                     const platform::Data& bytes) {
    return Json{{"type", command}, {"uid", uid},
                {"body", {{"type", type}, {"vcode", "光看强军"}, {"video", platform::base64::encode(bytes)}}}};
  }
};

}  // namespace

TEST_F(YVService, ChecksSessionsUserIdsAndMedia) {
  const platform::Data jpeg = readFixture("face.jpg");
  // Just the signature that opens a PNG file, enough to be real bytes that are not a JPEG.
  const platform::Data png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_EQ(call(image("s-1", "FM", jpeg)), "MSG-0003");  // no session yet
  EXPECT_EQ(call(image("s-1", "BC", jpeg)), "0");         // the host's card photo needs none
  // Only "s-1" gets a session, and it is never registered. The cases below lean on both facts:
  // "s-2" is answered MSG-0020, and commands that need a bound user are answered MSG-0008 although
  // the session is there.
  openSession("s-1");
  struct Case {
    const char* name;
    Json envelope;
    std::optional<std::string> code;
  };
  // Takes its envelope by value, so only the copy's command changes and the body stays exactly
  // what the upload case sends.
  const auto asUpdate = [](Json envelope) {
    envelope["type"] = "UPDATE_IMG_V3";
    return envelope;
  };
  // Each refused media case breaks one thing and keeps the rest valid: the wrong video type comes
  // with a real MP4, and the wrong bytes come with the right type "SPEECH". The update of a "BC"
  // photo expects MSG-0002 and not the MSG-0008 of the "IF" update, so for that photo the type
  // decides, not the missing binding.
  const std::vector<Case> cases = {
      {"face photo", image("s-1", "FM", jpeg), "0"},
      {"hand-held portrait", image("s-1", "IFC", jpeg), "0"},
      {"not a JPEG", image("s-1", "FM", png), "MSG-0002"},
      {"unknown side", image("s-1", "XX", jpeg), "MSG-0002"},
      {"another user's session", image("s-2", "FM", jpeg), "MSG-0020"},
      {"speech video", speech("UPLOAD_VIDEO_V3", "s-1", "SPEECH", tinyMP4()), "0"},
      {"video not MP4", speech("UPLOAD_VIDEO_V3", "s-1", "SPEECH", jpeg), "MSG-0002"},
      {"video without SPEECH", speech("UPLOAD_VIDEO_V3", "s-1", "VIDEO", tinyMP4()), "MSG-0002"},
      {"update video of an unbound user", speech("UPDATE_VIDEO_V3", "s-1", "SPEECH", tinyMP4()), "MSG-0008"},
      {"unknown command", Json{{"type", "NO_SUCH_V3"}, {"uid", "s-1"}}, "MSG-0006"},
      {"empty user id", Json{{"type", "MEMBER_DETAIL_V3"}, {"uid", ""}}, "MSG-0028"},
      {"no user id", Json{{"type", "MEMBER_DETAIL_V3"}}, "MSG-0028"},
      {"log without user id", Json{{"type", "UPLOAD_LOG_V3"}, {"body", {{"content", Json::array()}}}}, "0"},
      // each command reaches its own checks
      {"log entry not an object", Json{{"type", "UPLOAD_LOG_V3"}, {"body", {{"content", {1}}}}}, "MSG-0002"},
      {"session without a mobile number", Json{{"type", "INIT_V3"}, {"uid", "s-1"}, {"body", Json::object()}},
       "MSG-0001"},
      {"binding without a name", Json{{"type", "REGISTER_V3"}, {"uid", "s-1"}, {"body", Json::object()}},
       "MSG-0001"},
      {"unbinding for no known reason",
       Json{{"type", "UNBIND_UID_V3"}, {"uid", "s-1"}, {"body", {{"reasonCode", "05"}}}}, "MSG-0002"},
      {"update photo of an unbound user", asUpdate(image("s-1", "IF", jpeg)), "MSG-0008"},
      {"update of the host's card photo", asUpdate(image("s-1", "BC", jpeg)), "MSG-0002"},
      {"verification of an unbound user", Json{{"type", "IDCARD_VERIFICATION_V3"}, {"uid", "s-1"}}, "MSG-0008"},
      {"mobile number of an unbound user",
       Json{{"type", "MEMBER_MOBILENO_UPD"}, {"uid", "s-1"}, {"body", {{"mobileNo", "13800000000"}}}}, "MSG-0008"},
      {"properties of an unbound user", Json{{"type", "UPDATE_PROPERTY_V3"}, {"uid", "s-1"}}, "MSG-0008"},
  };
  // A mismatch does not stop the loop, and the name tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(call(c.envelope), c.code) << c.name;
}

TEST_F(YVService, ReviewStateSetOnTheServiceReachesTheRecord) {
  openSession("rv-1");
  auto bind = YVBindModel::initWithUid("rv-1");
  bind->setMemberName("张三");
  bind->setIdcard("11010519491231002X");
  bind->setMobileNo("13700000000");
  auto live = YVLiveModel::create();
  // Sends an upload and returns the id the service issued for it, read from the answer's body
  // under the given key. The id is looked at once the call is done, so this relies on the fill
  // hook having run by then.
  auto idOf = [&](Json envelope, const char* key) {
    auto probe = ProbeModel::create();
    std::optional<std::string> id;
    probe->fill = [&](const Json& answer) {
      id = platform::json::stringForKey(answer["body"], key);
      return true;
    };
    bool done = false;
    probe->doRequest_withTag_withCompletionHandler(std::move(envelope), 1, [&](auto, bool, const auto&) { done = true; });
    EXPECT_TRUE(waitFor([&] { return done; }));
    return id;
  };
  // The ids must exist before registration, which refers to the media by id only. The two card
  // sides go on the bind model, the face photo and the video on the live model.
  bind->setImgId3(idOf(image("rv-1", "IF", readFixture("card_front.jpg")), "imgId"));
  bind->setImgId4(idOf(image("rv-1", "IB", readFixture("card_back.jpg")), "imgId"));
  live->setImgId(idOf(image("rv-1", "FM", readFixture("face.jpg")), "imgId"));
  live->setVideoId(idOf(speech("UPLOAD_VIDEO_V3", "rv-1", "SPEECH", tinyMP4()), "videoId"));
  bind->setLiveModel(live);
  // Empty means no answer yet, false means refused. The wait needs only an answer, and the
  // assertion after it checks which one it was.
  std::optional<bool> registered;
  bind->toRegisterWithTag_withCompletionHandler(1, [&](auto, bool ok, const auto&) { registered = ok; });
  ASSERT_TRUE(waitFor([&] { return registered.has_value(); }));
  ASSERT_TRUE(*registered);

  // Written straight into the service, past the kit, so the values compared below can only have
  // reached the model through the member detail request. It comes after registration, which gives
  // the service a member to set it on.
  ASSERT_TRUE(service->setReviewState(kAppId, "rv-1", -1, "照片模糊", "0110", true));
  auto model = YVMemberDetailModel::create();
  std::optional<int> code;
  model->getMemberDetailByUid_withTag_withYVCallback("rv-1", 1, [&](int c, const auto&) { code = c; });
  ASSERT_TRUE(waitFor([&] { return code.has_value(); }));
  ASSERT_EQ(*code, 0);
  auto detail = model->memberDetail();
  EXPECT_EQ(detail->recommend_index, -1);
  EXPECT_EQ(detail->recommend_remark, "照片模糊");
  EXPECT_EQ(detail->recommend_statusBit, "0110");
  EXPECT_TRUE(detail->recommend_automatic);
  EXPECT_EQ(YVMemberDetail::recommendText(detail->recommend_index), "以上资料未通过审核");
  ASSERT_TRUE(detail->memberModel->videoUrl);
  // Only the path is checked, not the host or the name of the file.
  EXPECT_NE(detail->memberModel->videoUrl->find("/yvsdk/file/"), std::string::npos);

  // A new speech video for the bound user puts the video back to "being checked".
  service->setCheckStatus(kAppId, "rv-1", 1, 1, 2);
  // The status set just before holds 1, 1 and 2 and no 0, so the 0 read next must come from this
  // upload. The same command was refused with MSG-0008 for the unbound "s-1".
  EXPECT_EQ(call(speech("UPDATE_VIDEO_V3", "rv-1", "SPEECH", tinyMP4())), "0");
  EXPECT_EQ(service->member(kAppId, "rv-1")->videoState, 0);
}

#ifdef BRIVAN_TEST_CLIPS
// The screen's recording upload is checked whole; its four characters are counted by code point,
// so a pool of characters outside the basic plane can be read too.
TEST_F(YVService, TheSpeechVideosFourCharactersAreCountedByCodePointFromThePool) {
  const auto clip = platform::testing::scratchDirectory() / "speech-six-seconds.mp4";
  ASSERT_EQ(brivan::testing::makeClip(clip, {.seconds = 6}), "");
  // Read once and used for every case, so pool and vcode are all that differ between them.
  const platform::Data video = platform::files::readFile(clip).value();
  auto upload = [&](const std::string& vcode) {
    // The figures belong together: four intervals of 1.5 seconds, one for each character, make the
    // 6 of durationSecond and of the clip. A clip of another length needs all of them changed.
    Json body = {{"type", "SPEECH"},       {"vcode", vcode},    {"vcodeTimeInterval", {"1.5", "1.5", "1.5", "1.5"}},
                 {"encoder", "H264"},      {"width", 352},      {"height", 288},
                 {"durationSecond", 6},    {"db2List", std::vector<int>(120, 60)},
                 {"video", platform::base64::encode(video)}};
    return call(Json{{"type", "UPLOAD_VIDEO_V3"}, {"uid", "cp-1"}, {"body", std::move(body)}});
  };
  struct Case {
    const char* name;
    std::string pool, vcode;
    std::optional<std::string> code;
  };
  // Two characters outside the basic plane take four UTF-16 units, so counting units would wrongly
  // take them for four characters. The four-character case there has eight units and must still
  // pass. The combining mark makes five code points out of what looks like four characters. Both
  // accepted draws from a pool repeat a character, so repeats are allowed.
  const Case cases[] = {
      {"four characters of the pool", "光看强军", "光军看光", "0"},
      {"four characters outside the basic plane", "𠀀𠀁𪚥", "𠀀𪚥𠀁𠀀", "0"},
      {"two characters outside the basic plane are two", "𠀀𠀁", "𠀀𠀁", "MSG-0002"},
      {"a character not in the pool", "光看强军", "光看强大", "MSG-0002"},
      {"a combining mark is no character", "光看强军", "光看强军\u0301", "MSG-0002"},
      {"a pool with nothing to draw: the screen drew from its own", "", "望科专大", "0"},
  };
  for (const Case& c : cases) {
    // Names the case in failures raised inside openSession() too, where the loop variable is not
    // in sight.
    SCOPED_TRACE(c.name);
    // The pool is set before the session is opened, and both are done again for each case, so no
    // case runs on the session of the pool before it.
    service->setConfigMap(Json{{"preSetAuthCodeHZSet", c.pool}});
    openSession("cp-1");
    EXPECT_EQ(upload(c.vcode), c.code);
  }
  // With an error code passed in, a file that cannot be removed neither throws nor fails the test.
  std::error_code ignored;
  std::filesystem::remove(clip, ignored);
}
#endif
