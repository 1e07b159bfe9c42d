// The request transport against the reference service over real TLS.
#include <gtest/gtest.h>

#include <chrono>

#include "ServiceFixture.h"
#include "TestModels.h"
#include "platform/foundation/Settings.h"
#include "verification/Tools/YVNetworkRequest.h"

using namespace brivan;
using namespace yvtest;
using brivan::services::Fault;
using brivan::services::FaultKind;

namespace {

// Posts requests through the transport, directly or by way of a model, and checks what comes back,
// to whom and when. A test that needs a slow or failing answer sets a fault on the service first,
// then posts, then runs the loop with waitFor until the delivery is in. Recording delegates and
// block callbacks keep what they were given, tag and parameters included, so an answer can be
// matched to its call. The list of requests under way is shared by the whole process, and the
// tests read it to see that a call has begun or ended.
struct Delivery {
  Json params;
  std::int64_t tag = 0;
  // Data and error are not alternatives: an HTTP error fills both, with the body of the answer as
  // data.
  std::optional<platform::Data> data;
  std::optional<platform::Error> error;
};

// Keeps every delivery instead of the last one, so a test can tell one call of the delegate from
// two.
struct RecordingRequestDelegate : YVRequestDelegate {
  std::vector<Delivery> deliveries;
  // Optional hook, skipped when empty. It lets a test note when this delegate was called relative
  // to another receiver.
  std::function<void()> onDelivery;
  void callback_forParams_forTag_responseData_error(const std::shared_ptr<YVNetworkRequest>&, const Json& params,
                                                    std::int64_t tag, const std::optional<platform::Data>& data,
                                                    const std::optional<platform::Error>& error) override {
    // Stores copies, because the arguments come in by reference. The record is added before the
    // hook runs, so the hook can already count on it.
    deliveries.push_back({params, tag, data, error});
    if (onDelivery) onDelivery();
  }
};

// Requests posted straight to the transport must bring their own credentials. Tests that go
// through a model pass only the command and the user, and the model adds the rest.
Json envelope(const std::string& type, const std::string& uid) {
  return Json{{"type", type}, {"uid", uid}, {"appId", kAppId}, {"appSecret", kAppSecret}, {"sdkversion", "35"}};
}

class YVTransport : public ServiceTest {};

}  // namespace

TEST_F(YVTransport, BodyIsPrettyPrintedJSONWithItsContentTypeAndAbsentMembersLeftOut) {
  auto model = ProbeModel::create();
  std::optional<Finish> finish;
  // Configuration absent: the call carries no appId, appSecret or os.
  YVSDKModel::resetProcessValuesForTesting();
  // The user id is not plain ASCII on purpose: it has to come out of the sent bytes unchanged
  // further down.
  model->doRequest_withTag_withCompletionHandler(
      Json{{"type", "MEMBER_DETAIL_V3"}, {"uid", "用户1"}}, 42,
      [&](std::int64_t tag, bool ok, const std::optional<std::string>& code) { finish = Finish{tag, ok, code}; });
  ASSERT_TRUE(waitFor([&] { return finish.has_value(); }));
  EXPECT_EQ(finish->tag, 42);
  EXPECT_FALSE(finish->success);
  EXPECT_EQ(finish->code, "MSG-0027");  // the service refuses a call without appId
  auto calls = service->receivedCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].contentType, "application/json; charset=utf-8");
  // The layout has to be checked on the raw text, since parsing drops it: an opening brace, a line
  // break and an indent of two spaces.
  EXPECT_NE(calls[0].rawBody.find("{\n  \""), std::string::npos) << calls[0].rawBody;
  Json sent = Json::parse(calls[0].rawBody);
  EXPECT_EQ(sent["uid"], "用户1");
  // contains() tells a member that was left out from one that was sent as null.
  EXPECT_FALSE(sent.contains("appId"));
  EXPECT_FALSE(sent.contains("appSecret"));
  EXPECT_FALSE(sent.contains("os"));
  EXPECT_EQ(sent["sdkversion"], "35");
  EXPECT_EQ(sent["sessionId"], "");
  EXPECT_TRUE(YVNetworkRequest::yvNetworkRequests().empty());
}

TEST_F(YVTransport, TwoCallsEachGetTheirOwnAnswerInEitherOrder) {
  for (bool firstIsSlow : {true, false}) {
    // Without this the second round would keep the stall on "slow-a" as well, both answers would
    // be late and their order would prove nothing.
    service->clearFaults();
    // The fault is set for one command and one user, so only one of the two otherwise equal calls
    // is held back, by 600 milliseconds.
    service->setFault("UNBIND_UID_V3", firstIsSlow ? "slow-a" : "slow-b", Fault::stall(600));
    auto delegateA = std::make_shared<RecordingRequestDelegate>();
    std::vector<Delivery> blockDeliveries;
    std::vector<std::string> order;
    delegateA->onDelivery = [&] { order.push_back("a"); };
    auto a = YVNetworkRequest::create();
    auto b = YVNetworkRequest::create();
    Json paramsA = envelope("UNBIND_UID_V3", "slow-a");
    Json paramsB = envelope("UNBIND_UID_V3", "slow-b");
    // One call reports to a delegate and the other to a block, so the rounds also show that the
    // two ways of delivery do not mix.
    a->postParameters_forTag_forDelegete(paramsA, 1, delegateA);
    b->postParameters_forTag_callback(paramsB, 2,
                                      [&](const std::shared_ptr<YVNetworkRequest>&, const Json& params,
                                          std::int64_t tag, const auto& data, const auto& error) {
                                        order.push_back("b");
                                        blockDeliveries.push_back({params, tag, data, error});
                                      });
    // Read before the loop runs again, while neither answer can have been delivered.
    EXPECT_EQ(YVNetworkRequest::yvNetworkRequests().size(), 2u);
    ASSERT_TRUE(waitFor([&] { return delegateA->deliveries.size() == 1 && blockDeliveries.size() == 1; }));
    // The stalled call comes last: the round with "slow-a" held back gives b, a, and the other
    // gives a, b, although a is always posted first.
    EXPECT_EQ(order, (firstIsSlow ? std::vector<std::string>{"b", "a"} : std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(delegateA->deliveries[0].params, paramsA);
    EXPECT_EQ(delegateA->deliveries[0].tag, 1);
    EXPECT_EQ(blockDeliveries[0].params, paramsB);
    EXPECT_EQ(blockDeliveries[0].tag, 2);
    // Both answers carry the same code, so the content cannot show whose answer it is. That is
    // settled by the parameters and tags compared above.
    for (const auto& d : {delegateA->deliveries[0], blockDeliveries[0]}) {
      EXPECT_FALSE(d.error);
      ASSERT_TRUE(d.data);
      EXPECT_EQ(Json::parse(platform::stringFromData(*d.data))["code"], "MSG-0001");  // no reason given
    }
    EXPECT_TRUE(YVNetworkRequest::yvNetworkRequests().empty());
  }
}

TEST_F(YVTransport, ReleasedDelegateLeavesTheListAndIsNotCalled) {
  service->setFault("UNBIND_UID_V3", "", Fault::stall(300));
  auto delegate = std::make_shared<RecordingRequestDelegate>();
  std::weak_ptr<RecordingRequestDelegate> watch = delegate;
  // The test keeps no pointer to this request, so it has to stay alive by other means until the
  // answer comes. The list, read below, shows that it does.
  YVNetworkRequest::create()->postParameters_forTag_forDelegete(envelope("UNBIND_UID_V3", "u"), 3, delegate);
  delegate.reset();
  // Proves that the transport does not own its delegate: a strong reference held by the request
  // would keep it alive here.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(YVNetworkRequest::yvNetworkRequests().size(), 1u);
  // With the delegate gone there is no callback to wait for, so the emptied list is the only sign
  // that the call has ended.
  ASSERT_TRUE(waitFor([] { return YVNetworkRequest::yvNetworkRequests().empty(); }));
  // Releasing the delegate does not withdraw the call; the service still received it.
  EXPECT_EQ(service->receivedCalls().size(), 1u);
}

TEST_F(YVTransport, CancelledCallDeliversNothing) {
  // Leaves 400 milliseconds between a call's arrival and its answer in which to cancel. The later
  // wait of 1.2 seconds covers the moment the answers would have come.
  service->setFault("UNBIND_UID_V3", "", Fault::stall(400));
  auto delegate = std::make_shared<RecordingRequestDelegate>();
  int blockCalls = 0;
  auto withDelegate = YVNetworkRequest::create();
  auto withBlock = YVNetworkRequest::create();
  withDelegate->postParameters_forTag_forDelegete(envelope("UNBIND_UID_V3", "u"), 3, delegate);
  withBlock->postParameters_forTag_callback(envelope("UNBIND_UID_V3", "v"), 4,
                                            [&](const auto&, const auto&, auto, const auto&, const auto&) { ++blockCalls; });
  // Cancelling only after both calls have arrived tests requests that are waiting for an answer,
  // not ones that were never sent.
  ASSERT_TRUE(waitFor([&] { return service->receivedCalls().size() == 2; }));
  withDelegate->cancel();
  withBlock->cancel();
  // No loop runs between cancel() and this check, so cancelling must take a request off the list
  // at once.
  EXPECT_TRUE(YVNetworkRequest::yvNetworkRequests().empty());
  // Well past the stalled answers: still nothing.
  platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(1.2));
  EXPECT_TRUE(delegate->deliveries.empty());
  EXPECT_EQ(blockCalls, 0);
}

TEST_F(YVTransport, HttpErrorIsDeliveredAsAnErrorWithStatusAndBytesAndReadAsMinusTwo) {
  service->setFault("UNBIND_UID_V3", "", Fault::of(FaultKind::Http500));
  auto delegate = std::make_shared<RecordingRequestDelegate>();
  YVNetworkRequest::create()->postParameters_forTag_forDelegete(envelope("UNBIND_UID_V3", "u"), 5, delegate);
  ASSERT_TRUE(waitFor([&] { return delegate->deliveries.size() == 1; }));
  const auto& d = delegate->deliveries[0];
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->httpStatus, 500);
  // The same bytes are expected in two places, in the error and in the data argument, so a
  // receiver may read either.
  EXPECT_EQ(platform::stringFromData(d.error->responseData), "internal server error");
  ASSERT_TRUE(d.data);
  EXPECT_EQ(platform::stringFromData(*d.data), "internal server error");

  // The fault is still in force, so the same failure is now seen through a model, which turns it
  // into a message for the user.
  auto model = ProbeModel::create();
  std::optional<std::pair<int, std::optional<std::string>>> result;
  model->doRequest_withTag_withYVCallback(Json{{"type", "UNBIND_UID_V3"}, {"uid", "u"}}, 6,
                                          [&](int code, const std::optional<std::string>& message) {
                                            result = std::make_pair(code, message);
                                          });
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  // On this path the callback's first argument is the tag given to the call, 6, and not the HTTP
  // status.
  EXPECT_EQ(result->first, 6);
  EXPECT_EQ(result->second, "网络错误,查看网络连接是否正常");
}

// The time-out is the "YVRequestTimeoutInterval" setting, read for every call.
TEST_F(YVTransport, StalledAnswerTimesOutAsANetworkFailure) {
  service->setFault("UNBIND_UID_V3", "", Fault::stall(5000));
  platform::Settings::shared().set(platform::settings::kVerificationTimeoutInterval, "1");
  auto model = ProbeModel::create();
  std::optional<Finish> finish;
  model->doRequest_withTag_withCompletionHandler(
      Json{{"type", "UNBIND_UID_V3"}, {"uid", "u"}}, 7,
      [&](std::int64_t tag, bool ok, const std::optional<std::string>& code) { finish = Finish{tag, ok, code}; });
  // Ten seconds outlast the stall of five, so a call that failed to time out would still finish,
  // but with the service's answer in place of "-2".
  ASSERT_TRUE(waitFor([&] { return finish.has_value(); }, 10));
  // Settings are shared by the process, so the one second must not stay behind for other tests.
  platform::Settings::shared().reset(platform::settings::kVerificationTimeoutInterval);
  EXPECT_FALSE(finish->success);
  EXPECT_EQ(finish->code, "-2");
  // Read after the setting was reset: the host object is still expected to report the 1.0 that
  // applied to the call just made.
  EXPECT_EQ(YVNetworkRequest::host().timeoutInterval(), 1.0);
}

// The setting is the host object's default only: a time-out the host application gives the host object
// itself applies to the calls that follow.
TEST_F(YVTransport, TimeOutSetOnTheHostObjectWinsOverTheSetting) {
  service->setFault("UNBIND_UID_V3", "", Fault::stall(6000));
  auto& host = YVNetworkRequest::host();
  // The host object is shared too, so its value is kept here and put back once the call is over.
  const double before = host.timeoutInterval();
  // Three seconds lie well below the stall of six, so the time-out comes first and the time taken
  // shows which value was used.
  host.setTimeoutInterval(3);
  auto model = ProbeModel::create();
  std::optional<Finish> finish;
  // A steady clock is not moved by changes to the system time, which would spoil the measurement.
  const auto start = std::chrono::steady_clock::now();
  model->doRequest_withTag_withCompletionHandler(
      Json{{"type", "UNBIND_UID_V3"}, {"uid", "u"}}, 7,
      [&](std::int64_t tag, bool ok, const std::optional<std::string>& code) { finish = Finish{tag, ok, code}; });
  ASSERT_TRUE(waitFor([&] { return finish.has_value(); }, 10));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(host.timeoutInterval(), 3.0);
  host.setTimeoutInterval(before);
  EXPECT_FALSE(finish->success);
  EXPECT_EQ(finish->code, "-2");
  // The lower bound rules out a shorter time-out, such as the one second of the test before. The
  // upper bound rules out having waited for the answer at six seconds.
  EXPECT_GE(took, 2.5);
  EXPECT_LT(took, 5.5);
}
