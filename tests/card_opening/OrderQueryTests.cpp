// Order-detail queries against the running reference service, over mutual TLS on loopback.
#include <gtest/gtest.h>

#include <set>

#include "KitTestSupport.h"
#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Tools/PMNetworking/PMHTTPSessionManager.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/System.h"
#include "services/card_opening/CardService.h"
#include "support/RawTlsServer.h"

using namespace brivan;
using platform::Error;
using platform::Json;
using service::CardService;
using service::CardServiceFault;

namespace {

// Runs order queries through the kit against a service started by the fixture, and checks both
// what the caller gets and what the service received. Set-up trusts the test CA, starts the
// service, points the base URL at it and registers the application; the query helper then turns
// the main run loop until the completion has filled an Answer. Tests disturb one side: a fault in
// the service, or the kit's bundle, settings or registration. Those are process-wide, so teardown
// resets bundle, settings and clock, while the next set-up registers afresh.
struct Answer {
  // A count rather than a flag, so that a completion called twice is noticed.
  int calls = 0;
  bool onMain = false;
  std::optional<Json> json;
  std::optional<Error> error;
};

class CardOpeningOrderQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = platform::Settings::shared();
    s.set(platform::settings::kExtraTrustAnchors, kittest::pki("ca.pem"));
    startService("server");
    BrivanKit::registerApp_appKey("app-1", "key-1");
  }
  void TearDown() override {
    // The pointer is null when the service could not be started.
    if (m_service) m_service->stop();
    kittest::restoreKitBundle();
    platform::Settings::shared().resetAll();
    platform::setWallClockForTesting(std::nullopt);
  }

  // Can be called again within a test to change the server certificate. The old service is stopped
  // first, and the new one needs its application and order entered again, starts with no recorded
  // requests, and becomes the kit's target through the base URL setting.
  void startService(const std::string& cert) {
    if (m_service) m_service->stop();
    service::CardServiceOptions options;
    options.certificateFile = kittest::pki(cert + ".pem");
    options.privateKeyFile = kittest::pki(cert + ".key");
    std::string why;
    m_service = CardService::start(options, &why);
    ASSERT_TRUE(m_service) << why;
    m_service->registerApp("app-1", "key-1");
    m_service->addOrder("app-1", "S1001",
                        {{"phone", "13800000000"}, {"money", "50.00"}, {"cityName", "杭州"}, {"packageName", "畅聊套餐"}, {"reached", 4}});
    platform::Settings::shared().set(platform::settings::kServiceBaseURL, m_service->baseURL());
  }

  // Turns the asynchronous query into a blocking call. It waits on the main run loop, where the
  // completion is delivered, so it must be called from the main thread.
  Answer query(std::optional<std::string> orderId, BVKStep step, double wait = 20) {
    // Shared with the completion, because after a timed-out wait a late call would otherwise write
    // into a stack frame that is gone.
    auto answer = std::make_shared<Answer>();
    BrivanKit::queryOrderWithOrderId_step_result(std::move(orderId), step,
                                                 [answer](std::optional<Json> json, std::optional<Error> error) {
                                                   ++answer->calls;
                                                   answer->onMain = platform::RunLoop::isMainThread();
                                                   answer->json = std::move(json);
                                                   answer->error = std::move(error);
                                                 });
    // EXPECT and not ASSERT, since the fatal form can only be used in functions that return void.
    // After a timeout the caller gets an Answer without json or error.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return answer->calls > 0; }, platform::seconds(wait)));
    // Nothing more arrives later.
    platform::RunLoop::main().drain();
    EXPECT_EQ(answer->calls, 1);
    return *answer;
  }

  std::unique_ptr<CardService> m_service;
};

}  // namespace

TEST_F(CardOpeningOrderQuery, QuerySucceedsWithExactlyTheSixMembers) {
  Answer a = query("S1001", BVKStepCardAudit);
  ASSERT_FALSE(a.error) << a.error->toString();
  EXPECT_TRUE(a.onMain);
  ASSERT_TRUE(a.json && a.json->is_object());
  EXPECT_EQ((*a.json)["code"], "0") << a.json->dump();
  EXPECT_EQ((*a.json)["data"]["searchType"], "CARD_AUDIT");
  EXPECT_EQ((*a.json)["data"]["auditStatus"], "审核通过");

  auto bodies = m_service->receivedBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json& body = bodies.front();
  std::set<std::string> keys;
  for (const auto& [k, v] : body.items()) {
    keys.insert(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  // Comparing whole sets catches an additional member as well as a missing one.
  EXPECT_EQ(keys, (std::set<std::string>{"sysOrderId", "searchType", "appId", "appKey", "token", "timestamp"}));
  EXPECT_EQ(body["sysOrderId"], "S1001");
  EXPECT_EQ(body["searchType"], "CARD_AUDIT");
  EXPECT_EQ(body["appId"], "app-1");
  EXPECT_EQ(body["appKey"], "key-1");
  // The timestamp is text in milliseconds with whole-second precision: ten digits of seconds
  // followed by "000". "1700000000000" passes, since its part from index 10 on is "000".
  EXPECT_EQ(body["timestamp"].get<std::string>().substr(10), "000");
  // Pretty-printed JSON with the content type of the request.
  auto raw = m_service->receivedRequests();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw.front().contentType, "application/json");
  EXPECT_NE(raw.front().body.find("{\n  \""), std::string::npos) << raw.front().body;
}

TEST_F(CardOpeningOrderQuery, BodyThatCannotBeWrittenFailsAtOnceOnTheCallingThread) {
  bool called = false;
  std::optional<Error> error;
  // The byte 0xFF cannot occur in UTF-8, so the order id cannot be written as JSON. Capturing
  // locals by reference is enough because the completion runs before this call returns.
  BrivanKit::queryOrderWithOrderId_step_result("S\xff", BVKStepCardPay, [&](std::optional<Json> json, std::optional<Error> e) {
    called = true;
    EXPECT_FALSE(json);
    error = e;
  });
  EXPECT_TRUE(called);  // before the run loop has turned
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, platform::kCocoaErrorDomain);
  // The condition is never true, so the loop turns for the full 0.2 seconds and a request sent by
  // mistake would have time to reach the service.
  platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(0.2));
  EXPECT_EQ(m_service->requestCount(), 0);
}

TEST_F(CardOpeningOrderQuery, WrappersAndMultiBitStepsPostTheirStepCodes) {
  using Wrapper = void (*)(std::optional<std::string>, BVKQueryResult);
  const std::pair<Wrapper, const char*> wrappers[] = {
      {&BrivanKit::queryChooseNumberDetailWithOrderId_result, "CARD_PANEL"},
      {&BrivanKit::queryChoosePackageDetailWithOrderId_result, "PACKAGE_SELECTION"},
      {&BrivanKit::queryUploadInfoDetailWithOrderId_result, "UPLOAD_DATA"},
      {&BrivanKit::queryPaymentDetailWithOrderId_result, "CARD_PAY"},
      {&BrivanKit::queryReviewDetailWithOrderId_result, "CARD_AUDIT"},
      {&BrivanKit::queryWriteCardDetailWithOrderId_result, "CARD_WRITING"},
      {&BrivanKit::queryActivatetionDetailWithOrderId_result, "CARD_ACTIVATE"},
  };
  int done = 0;
  // All seven queries are started before the loop turns, so their answers may come in any order;
  // only their number is awaited.
  for (const auto& [wrapper, code] : wrappers)
    wrapper("S1001", [&done](std::optional<Json> json, std::optional<Error> error) {
      EXPECT_TRUE(json) << (error ? error->toString() : "");
      ++done;
    });
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return done == 7; }, platform::seconds(30)));
  // 3 is 2 + 1, and the higher bit chooses the code, so this posts PACKAGE_SELECTION a second
  // time.
  Answer three = query("S1001", 3);
  ASSERT_TRUE(three.json);
  EXPECT_EQ((*three.json)["data"]["searchType"], "PACKAGE_SELECTION");

  // A multiset ignores the order of arrival but keeps duplicates: seven wrapper posts and the one
  // for step 3 make eight entries, two of them PACKAGE_SELECTION.
  std::multiset<std::string> posted;
  for (const auto& body : m_service->receivedBodies()) posted.insert(body["searchType"].get<std::string>());
  EXPECT_EQ(posted, (std::multiset<std::string>{"CARD_PANEL", "PACKAGE_SELECTION", "PACKAGE_SELECTION", "UPLOAD_DATA",
                                                "CARD_PAY", "CARD_AUDIT", "CARD_WRITING", "CARD_ACTIVATE"}));
}

TEST_F(CardOpeningOrderQuery, AnswersArePassedOnWhateverTheirStatus) {
  // An HTTP error status does not become an Error: the JSON body is delivered as the result, and
  // callers have to look at its "code".
  m_service->setFault(CardServiceFault::HTTP500JSON);
  Answer a500 = query("S1001", BVKStepCardPay);
  ASSERT_TRUE(a500.json) << a500.error->toString();
  EXPECT_EQ((*a500.json)["code"], "500");

  m_service->setFault(CardServiceFault::StringFragment);
  // A bare string is accepted as a service answer, unlike in jsObject, which refuses top-level
  // fragments.
  Answer fragment = query("S1001", BVKStepCardPay);
  ASSERT_TRUE(fragment.json);
  EXPECT_EQ(*fragment.json, Json("处理中"));

  // The service's own refusals are JSON answers too.
  m_service->setFault(CardServiceFault::None);
  Answer unknown = query("S404", BVKStepCardPay);
  ASSERT_TRUE(unknown.json);
  EXPECT_EQ((*unknown.json)["code"], "1005");
}

TEST_F(CardOpeningOrderQuery, UnreadableAnswersArriveAsTheParsersError) {
  // Both faults end in the same domain and code, so a caller cannot tell an empty body from a
  // malformed one by these.
  for (auto fault : {CardServiceFault::EmptyBody, CardServiceFault::NonJSON}) {
    m_service->setFault(fault);
    Answer a = query("S1001", BVKStepCardPay);
    EXPECT_FALSE(a.json);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->domain, platform::kCocoaErrorDomain);
    EXPECT_EQ(a.error->code, 3840);
  }
}

TEST_F(CardOpeningOrderQuery, ADeeplyNestedAnswerIsAFormatErrorNotACrash) {
  std::string deep;
  // Each round opens an object and an array, which makes 200,000 levels, and the second loop
  // closes them in matching order. The text is well-formed, so only its depth can be the reason
  // for the refusal; parsing it by plain recursion could exhaust the stack.
  for (int i = 0; i < 100000; ++i) deep += "{\"d\":[";
  for (int i = 0; i < 100000; ++i) deep += "]}";
  m_service->setRawAnswer(deep);
  Answer a = query("S1001", BVKStepCardPay);
  EXPECT_FALSE(a.json);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->domain, platform::kCocoaErrorDomain);
  EXPECT_EQ(a.error->code, 3840);
}

TEST_F(CardOpeningOrderQuery, AnAnswerCutOffInItsHeadersIsALostConnection) {
  // The reply stops inside a header line, so no body is ever reached and the error comes from the
  // URL domain, not from the parser.
  nettest::RawTlsServer cut("HTTP/1.1 200 OK\r\nContent-Type: application/js");
  ASSERT_TRUE(cut.start());
  platform::Settings::shared().set(platform::settings::kServiceBaseURL, cut.baseURL());
  Answer a = query("S1001", BVKStepCardPay);
  EXPECT_FALSE(a.json);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->domain, platform::kURLErrorDomain) << a.error->toString();
  EXPECT_EQ(a.error->code, platform::kURLErrorNetworkConnectionLost);
}

TEST_F(CardOpeningOrderQuery, StalledServiceTimesOut) {
  // Has to stay well below the 20 seconds that the query helper waits, or the helper would give up
  // before the kit reports its timeout.
  platform::Settings::shared().set(platform::settings::kRequestTimeoutInterval, "0.5");
  m_service->setFault(CardServiceFault::Stall, 30);
  Answer a = query("S1001", BVKStepCardPay);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->domain, platform::kURLErrorDomain);
  EXPECT_EQ(a.error->code, platform::kURLErrorTimedOut);
}

TEST_F(CardOpeningOrderQuery, ServersThatCannotBeTrustedAreRefused) {
  for (const char* cert : {"rogue-server", "expired", "payment"}) {
    startService(cert);
    Answer a = query("S1001", BVKStepCardPay);
    ASSERT_TRUE(a.error) << cert;
    EXPECT_EQ(a.error->domain, platform::kURLErrorDomain) << cert;
    EXPECT_EQ(a.error->code, platform::kURLErrorServerCertificateUntrusted) << cert << ": " << a.error->toString();
    // Each round has its own service, so zero means that this server was refused before it
    // received any request.
    EXPECT_EQ(m_service->requestCount(), 0) << cert;
  }
}

// Without a usable identity no certificate is sent, and the service's refusal is the query's error:
// a client-certificate error of its own, not a cancel. The warning says what is wrong with the
// archive, and never shows the passphrase.
TEST_F(CardOpeningOrderQuery, WithoutAUsableClientArchiveTheQueryFailsWithACertificateError) {
  const char* passphrase = "s3cret-passphrase-wrong";
  struct Case {
    std::string archive, bytes, passphrase;
    long code;
    const char* warning;
  } cases[] = {
      {"", "", "", platform::kURLErrorClientCertificateRequired, "client.cer is missing from the kit's bundle"},
      {"", "broken archive", "", platform::kURLErrorClientCertificateRequired,
       "cannot be imported: the data is not a PKCS#12 archive"},
      {"client.p12", "", passphrase, platform::kURLErrorClientCertificateRequired,
       "cannot be imported: the archive cannot be opened with this passphrase"},
      {"rogue-client.p12", "", "", platform::kURLErrorClientCertificateRejected, nullptr},
  };
  for (const auto& c : cases) {
    kittest::useKitBundleWithArchive(c.archive, c.bytes);
    platform::Settings::shared().set(platform::settings::kClientArchivePassphrase, c.passphrase);
    std::vector<std::string> warnings;
    platform::log::setSinkForTesting([&](platform::log::Level level, std::string_view, std::string_view m) {
      if (level >= platform::log::Level::Warning) warnings.emplace_back(m);
    });
    Answer a = query("S1001", BVKStepCardPay);
    platform::log::setSinkForTesting(nullptr);
    ASSERT_TRUE(a.error) << c.archive << c.bytes;
    EXPECT_EQ(a.error->domain, platform::kURLErrorDomain);
    EXPECT_EQ(a.error->code, c.code) << a.error->toString();
    EXPECT_NE(a.error->code, platform::kURLErrorCancelled);
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u) << c.archive << c.bytes;
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
    for (const auto& w : warnings) EXPECT_EQ(w.find(passphrase), std::string::npos) << w;
  }
  EXPECT_EQ(m_service->requestCount(), 0);
}

// The base address is written without a trailing slash; one given with it (or with several) names
// the same service, and the query's path keeps a single slash.
TEST_F(CardOpeningOrderQuery, ATrailingSlashInTheBaseAddressIsDropped) {
  int reached = 0;
  for (const char* tail : {"/", "//"}) {
    platform::Settings::shared().set(platform::settings::kServiceBaseURL, m_service->baseURL() + tail);
    Answer a = query("S1001", BVKStepCardPay);
    EXPECT_FALSE(a.error) << tail << ": " << (a.error ? a.error->toString() : "");
    ASSERT_TRUE(a.json) << tail;
    EXPECT_EQ(m_service->requestCount(), ++reached);  // the order-detail endpoint answered
  }
}

TEST_F(CardOpeningOrderQuery, QueriesWithMissingMembersAreNotSent) {
  struct Case {
    std::optional<std::string> orderId;
    BVKStep step;
    bool dropKey;
    long code;
  } cases[] = {
      {std::nullopt, BVKStepCardPay, false, BVKErrorMissingOrderId},
      {"S1001", 0, false, BVKErrorNoStepCode},
      {"S1001", 256, false, BVKErrorNoStepCode},
      {"S1001", BVKStepCardPay, true, BVKErrorMissingAppKey},
  };
  for (const auto& c : cases) {
    // Registers again in every round, so that a key dropped in one round is not missing in the
    // next.
    BrivanKit::registerApp_appKey("app-1", "key-1");
    if (c.dropKey) {
      BrivanKit::registerApp_steps("app-1", 0);
      BVKConfig::defaultConfig()->setAppKey(std::nullopt);
    }
    Answer a = query(c.orderId, c.step);
    EXPECT_FALSE(a.json);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->domain, kBVKErrorDomain);
    EXPECT_EQ(a.error->code, c.code);
    EXPECT_TRUE(a.onMain);
  }
  // The last round left the key out, so the key is put back and only the id is missing for the
  // next query.
  BVKConfig::defaultConfig()->setAppId(std::nullopt);
  BVKConfig::defaultConfig()->setAppKey("key-1");
  EXPECT_EQ(query("S1001", BVKStepCardPay).error->code, BVKErrorMissingAppId);
  EXPECT_EQ(m_service->requestCount(), 0);
}

// Empty (not absent) values are values: the query is sent with them as given, and the service's answer
// is delivered. The manager's own POST leaves "appId" out while no id is registered, rather than null.
TEST_F(CardOpeningOrderQuery, EmptyValuesAreSentAsGiven) {
  // The service has to know the empty application and the empty order, or it would have nothing to
  // match the query with.
  m_service->registerApp("", "");
  m_service->addOrder("", "", {{"phone", "13800000000"}, {"reached", 4}});
  BrivanKit::registerApp_appKey("", "");
  Answer a = query("", BVKStepCardPanel);
  ASSERT_FALSE(a.error) << a.error->toString();
  auto bodies = m_service->receivedBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["sysOrderId"], "");
  EXPECT_EQ(bodies[0]["appId"], "");
  EXPECT_EQ(bodies[0]["appKey"], "");

  BVKConfig::defaultConfig()->setAppId(std::nullopt);
  bool done = false;
  // Goes past the facade straight to the manager. The "stale" id passed in must not reach the
  // service, and "token", which is not passed in, must arrive, so the manager edits the parameters
  // before sending.
  PMHTTPSessionManager::create()->POST_parameters_success_failure(
      m_service->baseURL() + "/eas/c/sdk/orderDetail", Json{{"sysOrderId", "S1001"}, {"appId", "stale"}},
      [&](PMSessionTask, const Json&) { done = true; }, [&](PMSessionTask, const Error&) { done = true; });
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return done; }, platform::seconds(20)));
  bodies = m_service->receivedBodies();
  // The service keeps adding to its record: index 0 is still the facade's query, index 1 the
  // manager's own POST.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_FALSE(bodies[1].contains("appId")) << bodies[1].dump();
  EXPECT_TRUE(bodies[1].contains("token"));
}

TEST_F(CardOpeningOrderQuery, ServiceChecksKeyTimestampAndToken) {
  struct Case {
    const char* name;
    // Applied after the good state has been restored, so each case spoils exactly one thing.
    std::function<void()> arrange;
    const char* code;
  } cases[] = {
      {"wrong application key", [] { BrivanKit::registerApp_appKey("app-1", "key-2"); }, "1002"},
      {"unknown application", [] { BrivanKit::registerApp_appKey("app-x", "key-1"); }, "1002"},
      {"clock far off", [] { platform::setWallClockForTesting(platform::currentTimeSince1970() - 3600); }, "1003"},
      {"other cipher vector", [] { platform::Settings::shared().set(platform::settings::kCipherIV, "00000000000000000000000000000000"); }, "1004"},
      {"other multiplier", [] { platform::Settings::shared().set(platform::settings::kCipherHashMultiplier, "37"); }, "1004"},
  };
  for (const auto& c : cases) {
    // This and the three resets below undo the previous case. Without them the wrong key or the
    // shifted clock would carry over and a later case could get the earlier code.
    BrivanKit::registerApp_appKey("app-1", "key-1");
    platform::Settings::shared().reset(platform::settings::kCipherIV);
    platform::Settings::shared().reset(platform::settings::kCipherHashMultiplier);
    platform::setWallClockForTesting(std::nullopt);
    c.arrange();
    Answer a = query("S1001", BVKStepCardPay);
    // A refusal by the service is still a JSON answer, so it is read from json and not from error.
    ASSERT_TRUE(a.json) << c.name;
    EXPECT_EQ((*a.json)["code"], c.code) << c.name << ": " << a.json->dump();
  }
}
