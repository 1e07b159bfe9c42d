// What the host's developer sees when a binding cannot work: the host's callback keeps its code and
// message, and one warning at the default log level names the cause. Warnings never carry the
// credentials or the session.
#include "BindingFlowFixture.h"
#include "TestModels.h"
#include "platform/foundation/Log.h"
#include "platform/storage/Bundle.h"
#include "platform/testing/TestEnvironment.h"

using namespace bindingtest;

namespace {

struct Line {
  log::Level level;
  std::string tag;
  std::string text;
};

// Every line that passes the level, for the life of the object.
class CapturedLog {
 public:
  CapturedLog() {
    log::setSinkForTesting([this](log::Level level, std::string_view tag, std::string_view text) {
      lines.push_back({level, std::string(tag), std::string(text)});
    });
  }
  ~CapturedLog() { log::setSinkForTesting(nullptr); }
  std::vector<std::string> warnings(const std::string& tag) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.level >= log::Level::Warning && l.tag == tag) out.push_back(l.text);
    return out;
  }
  // No line shows a secret: the app secret, the session id, a key.
  void expectNoSecrets() const {
    for (const auto& l : lines) {
      EXPECT_EQ(l.text.find(yvtest::kAppSecret), std::string::npos) << l.text;
      auto session = YVSDKModel::sessionId();
      if (session && !session->empty()) {
        EXPECT_EQ(l.text.find(*session), std::string::npos) << l.text;
      }
    }
  }
  std::vector<Line> lines;
};

class ErrorReportingTest : public BindingFlowTest {
 protected:
  // A variant-A binding to its end; the callback's values.
  Outcome bind(const std::string& uid) {
    Outcome o;
    YVSDK::bindForUid_withMobile_withCallback(uid, std::string("13800000001"), first(o));
    EXPECT_TRUE(pumpUntil([&] { return o.calls > 0; })) << uid;
    pump(1);  // the flow is gone, and nothing more is reported
    // The client log's upload after the flow has its answer too: nothing of this binding reaches
    // the next case.
    EXPECT_TRUE(pumpUntil([] { return YVNetworkRequest::yvNetworkRequests().empty(); })) << uid;
    EXPECT_EQ(o.calls, 1) << uid;
    return o;
  }
};

constexpr const char* kNetworkMessage = "网络错误,查看网络连接是否正常";
constexpr const char* kNobodyThere = "127.0.0.254";

}  // namespace

// ---- the transport ----

TEST_F(ErrorReportingTest, TransportFailuresKeepTheCallbackAndAreWarnedOnceWithTheirCause) {
  const std::string where = yvtest::processAddress() + ":9527";
  const std::string missingAnchors = (platform::testing::scratchDirectory() / "no-such-anchors.pem").string();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string cause;
  } cases[] = {
      {"untrusted", [] { Settings::shared().set(settings::kExtraTrustAnchors, yvtest::pki("unknown-ca.pem")); },
       "INIT_V3 failed: certificate of " + where + " not trusted: unable to get local issuer certificate"},
      {"anchors missing", [&] { Settings::shared().set(settings::kExtraTrustAnchors, missingAnchors); },
       "INIT_V3 failed: certificate of " + where + " not trusted: unable to get local issuer certificate; "
       "trust-anchor file missing: " + missingAnchors},
  };
  for (const auto& c : cases) {
    c.arrange();
    CapturedLog captured;
    Outcome o = bind(std::string("down-") + c.name);
    EXPECT_EQ(o.code, 6) << c.name;
    EXPECT_EQ(o.message, kNetworkMessage) << c.name;
    // The client log's upload that follows fails the same way: still one line.
    auto warnings = captured.warnings("YVNetworkRequest");
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0], c.cause) << c.name;
    captured.expectNoSecrets();
  }
}

// Each process makes its host object once, so each of these cases has its own: a host where no
// service listens (a loopback address no test's service takes, so none can start there meanwhile),
// and a host that cannot exist.
class UnreachableHostTest : public ErrorReportingTest {
 protected:
  void expectWarned(const char* host, const std::string& cause) {
    Settings::shared().set(settings::kVerificationHostName, host);
    if (YVNetworkRequest::host().hostName() != host)
      GTEST_SKIP() << "the host object was made earlier in this process (ctest runs each case on its own)";
    CapturedLog captured;
    Outcome o = bind(std::string("nowhere-") + host);
    EXPECT_EQ(o.code, 6);
    EXPECT_EQ(o.message, kNetworkMessage);
    EXPECT_EQ(captured.warnings("YVNetworkRequest"), std::vector<std::string>{cause});
    captured.expectNoSecrets();
  }
};

TEST_F(UnreachableHostTest, AServiceThatIsDownIsWarnedAsARefusedConnection) {
  expectWarned(kNobodyThere, std::string("INIT_V3 failed: connection refused at ") + kNobodyThere + ":9527");
}

TEST_F(UnreachableHostTest, AnUnknownHostIsWarnedAsANameNotResolved) {
  expectWarned("yv-service.invalid", "INIT_V3 failed: name not resolved: yv-service.invalid");
}

// At the debug level each failed call writes its line once, naming its command: the binding's
// INIT_V3 and the client log's upload after it are two calls, not one line twice.
TEST_F(ErrorReportingTest, DebugLinesOfFailedCallsNameTheirCommand) {
  Settings::shared().set(settings::kVerificationHostName, kNobodyThere);
  if (YVNetworkRequest::host().hostName() != kNobodyThere)
    GTEST_SKIP() << "the host object was made earlier in this process (ctest runs each case on its own)";
  Settings::shared().set(settings::kLogLevel, "debug");
  std::vector<std::string> failures;
  {
    CapturedLog captured;
    bind("debug-1");
    for (const auto& l : captured.lines)
      if (l.level == log::Level::Debug && l.text.find("网络回来了,有错误:") != std::string::npos) failures.push_back(l.text);
    captured.expectNoSecrets();
  }
  Settings::shared().reset(settings::kLogLevel);
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0].rfind("INIT_V3 网络回来了,有错误:", 0), 0u) << failures[0];
  for (size_t i = 0; i < failures.size(); ++i)
    for (size_t j = i + 1; j < failures.size(); ++j) EXPECT_NE(failures[i], failures[j]);
}

// A call that gets through clears the memory of the last cause: the next outage is told again.
TEST_F(ErrorReportingTest, ACauseIsToldAgainAfterACallGotThrough) {
  auto call = [](const std::string& uid) {
    auto model = yvtest::ProbeModel::create();
    std::optional<bool> ok;
    model->doRequest_withTag_withCompletionHandler(Json{{"type", "MEMBER_DETAIL_V3"}, {"uid", uid}}, 1,
                                                   [&](std::int64_t, bool success, const std::optional<std::string>&) {
                                                     ok = success;
                                                   });
    EXPECT_TRUE(yvtest::waitFor([&] { return ok.has_value(); }));
  };
  Settings::shared().set(settings::kExtraTrustAnchors, yvtest::pki("unknown-ca.pem"));
  CapturedLog captured;
  call("again-1");
  call("again-2");
  EXPECT_EQ(captured.warnings("YVNetworkRequest").size(), 1u);
  Settings::shared().set(settings::kExtraTrustAnchors, yvtest::pki("ca.pem"));
  call("again-3");  // answered (the member is unknown: a service code, not a transport failure)
  Settings::shared().set(settings::kExtraTrustAnchors, yvtest::pki("unknown-ca.pem"));
  call("again-4");
  auto warnings = captured.warnings("YVNetworkRequest");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("MEMBER_DETAIL_V3 failed: certificate of ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1], warnings[0]);
}

// ---- the facade's silent cases ----

TEST_F(ErrorReportingTest, ABindingWithNothingToShowItOnIsWarnedAndCalledBack) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* warning;
  } cases[] = {
      {"no key window", [] { Application::shared().resetForTesting(); }, "there is no key window: nothing can be presented"},
      {"no root", [&] { window->setRootViewController(nullptr); window->makeKeyAndVisible(); },
       "the key window has no root view controller: nothing can be presented"},
  };
  for (const auto& c : cases) {
    window = Window::create();
    window->makeKeyAndVisible();
    window->setRootViewController(root);
    c.arrange();
    CapturedLog captured;
    Outcome o = bind(std::string("nowindow-") + c.name);
    EXPECT_EQ(o.code, 5) << c.name;
    EXPECT_EQ(o.message, "其它错误") << c.name;
    EXPECT_EQ(captured.warnings("YVBaseViewController"), std::vector<std::string>{c.warning}) << c.name;
    EXPECT_EQ(callsOf("INIT_V3"), 0) << c.name;
    captured.expectNoSecrets();
  }
}

TEST_F(ErrorReportingTest, ABindingWithoutAnAppIdIsWarnedAndTheServicesRefusalReachesTheHost) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* warning;
  } cases[] = {
      {"empty", [] { YVSDK::configWithAppId_withAppSecret(std::string(), std::string(yvtest::kAppSecret)); },
       "the app id is empty: the service will refuse the binding"},
      {"never configured", [] { YVSDKModel::resetProcessValuesForTesting(); },
       "not configured (configWithAppId_withAppSecret): the service will refuse the binding"},
  };
  for (const auto& c : cases) {
    c.arrange();
    CapturedLog captured;
    Outcome o = bind(std::string("noapp-") + c.name);
    EXPECT_EQ(o.code, 3) << c.name;
    EXPECT_EQ(o.message, "appId为空或错误") << c.name;
    EXPECT_EQ(captured.warnings("YVSDK"), std::vector<std::string>{c.warning}) << c.name;
    captured.expectNoSecrets();
  }
  // Configured, nothing is said.
  YVSDK::configWithAppId_withAppSecret(yvtest::kAppId, yvtest::kAppSecret);
  CapturedLog captured;
  Outcome o;
  YVSDK::bindForUid_withMobile_withCallback("noapp-configured", std::string("13800000001"), first(o));
  EXPECT_TRUE(captured.warnings("YVSDK").empty());
}

// Without the host's resource folder the screens have no images (a back button without its arrow
// is invisible but still there): told once, and once for an image the folder lacks.
TEST_F(ErrorReportingTest, MissingScreenImagesAreWarnedOnce) {
  const auto bare = platform::testing::scratchDirectory() / "BareHost";
  std::filesystem::create_directories(bare);
  Settings::shared().set(settings::kMainBundlePath, bare.string());
  Bundle::resetForTesting();
  {
    CapturedLog captured;
    Outcome o;
    YVSDK::bindForUid_withMobile_withCallback("bare-1", std::string("13800000001"), first(o));
    ASSERT_TRUE(pumpUntil([&] { return topAs<YVRelatedViewController>() != nullptr; }));
    EXPECT_FALSE(YVBaseViewController::yvImageNamed("yv_back_blue"));
    EXPECT_EQ(captured.warnings("YVBaseViewController"),
              std::vector<std::string>{"YVSDK.bundle is missing from " + bare.string() + ": the screens show no images"});
  }
  Settings::shared().reset(settings::kMainBundlePath);
  Bundle::resetForTesting();
  CapturedLog captured;
  EXPECT_TRUE(YVBaseViewController::yvImageNamed("yv_back_blue"));
  EXPECT_FALSE(YVBaseViewController::yvImageNamed("no_such_image"));
  EXPECT_FALSE(YVBaseViewController::yvImageNamed("no_such_image"));
  EXPECT_EQ(captured.warnings("YVBaseViewController"), std::vector<std::string>{"no image no_such_image in YVSDK.bundle"});
}
