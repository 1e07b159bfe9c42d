// The client log's batches against the reference service.
#include <gtest/gtest.h>

#include "ServiceFixture.h"
#include "verification/Tools/NIMLog.h"

using namespace brivan;
using namespace yvtest;
using brivan::services::Fault;

namespace {

// Helpers that reduce both ends to line numbers: what still waits in the client, and what the
// service has stored, each in its own order.
class YVLog : public ServiceTest {
 protected:
  std::vector<long long> indices(const Json& entries) {
    std::vector<long long> out;
    // With nothing pending the list is null and not an empty array, so anything that is not an
    // array gives no indices.
    if (entries.is_array())
      for (const auto& e : entries) out.push_back(e["index"].get<long long>());
    return out;
  }
  std::vector<long long> uploaded() {
    std::vector<long long> out;
    for (const auto& log : service->logs(kAppId)) out.push_back(log.index);
    return out;
  }
};

}  // namespace

TEST_F(YVLog, ThreeLinesGoUpInOneBatch) {
  NIMLog::setUid("log-user");
  NIMLog::logWithMsg_withTarget("第一行", nullptr);
  NIMLog::logWithMsg_withTarget("second", nullptr);
  NIMLog::logWithMsg_withTarget("third", nullptr);
  NIMLog::flushWithTarget("YVRelatedViewController");
  // The flush takes the lines out of the list at once, before any answer has come.
  EXPECT_TRUE(NIMLog::Logs().is_null());
  // nimlog() is set while an upload is under way, so its absence means that the answer has been
  // handled.
  ASSERT_TRUE(waitFor([&] { return !NIMLog::nimlog(); }));
  EXPECT_EQ(uploaded(), (std::vector<long long>{1, 2, 3}));
  auto logs = service->logs(kAppId);
  EXPECT_EQ(logs[0].msg, "第一行");
  EXPECT_EQ(logs[0].uid, "log-user");
  EXPECT_EQ(logs[0].tag, "YVRelatedViewController");
  EXPECT_EQ(logs[0].level, "I");
  Json sent = Json::parse(service->receivedCalls().back().rawBody);
  EXPECT_EQ(sent["type"], "UPLOAD_LOG_V3");
  // An entry carries only its number and text; the user, tag and level are not repeated in it.
  EXPECT_EQ(sent["body"]["content"][1], (Json{{"index", 2}, {"msg", "second"}}));
  // Nothing pending: a flush sends nothing.
  NIMLog::flushWithTarget("YVResultViewController");
  platform::RunLoop::main().drain();
  EXPECT_EQ(service->receivedCalls().size(), 1u);
}

TEST_F(YVLog, FlushDuringAnUploadWaitsForTheNextOne) {
  service->setFault("UPLOAD_LOG_V3", "", [] {
    Fault f = Fault::stall(300);
    // Only the first upload stalls, so the second flush below is answered normally.
    f.times = 1;
    return f;
  }());
  NIMLog::logWithMsg_withTarget("a", nullptr);
  NIMLog::flushWithTarget("A");
  ASSERT_TRUE(NIMLog::nimlog());
  NIMLog::logWithMsg_withTarget("b", nullptr);
  NIMLog::flushWithTarget("A");
  EXPECT_EQ(indices(NIMLog::Logs()), std::vector<long long>{2});
  ASSERT_TRUE(waitFor([&] { return !NIMLog::nimlog(); }));
  // The end of an upload does not send the waiting line by itself; it takes another flush.
  EXPECT_EQ(uploaded(), std::vector<long long>{1});
  NIMLog::flushWithTarget("A");
  ASSERT_TRUE(waitFor([&] { return !NIMLog::nimlog(); }));
  EXPECT_EQ(uploaded(), (std::vector<long long>{1, 2}));
}

TEST_F(YVLog, FailedBatchGoesBackBehindLinesWrittenMeanwhile) {
  service->setFault("UPLOAD_LOG_V3", "", [] {
    Fault f = Fault::stall(200);
    f.times = 1;
    return f;
  }());
  // These three become the batch in flight, so 4 and 5 below start a new list.
  for (const char* m : {"1", "2", "3"}) NIMLog::logWithMsg_withTarget(m, nullptr);
  NIMLog::flushWithTarget("A");
  // The stalled answer will be a refusal.
  service->setFault("UPLOAD_LOG_V3", "", Fault::messageCode("MSG-9999"));
  NIMLog::logWithMsg_withTarget("4", nullptr);
  NIMLog::logWithMsg_withTarget("5", nullptr);
  ASSERT_TRUE(waitFor([&] { return !NIMLog::nimlog(); }));
  // The returned batch is put after the new lines, so the list is no longer in number order.
  EXPECT_EQ(indices(NIMLog::Logs()), (std::vector<long long>{4, 5, 1, 2, 3}));
  EXPECT_TRUE(uploaded().empty());
  // Failed with no new lines: the batch becomes the list again.
  NIMLog::flushWithTarget("A");
  ASSERT_TRUE(waitFor([&] { return !NIMLog::nimlog(); }));
  EXPECT_EQ(indices(NIMLog::Logs()), (std::vector<long long>{4, 5, 1, 2, 3}));
  service->clearFaults();
  NIMLog::flushWithTarget("A");
  ASSERT_TRUE(waitFor([&] { return !NIMLog::nimlog(); }));
  // The service receives the lines in list order, so a reader who wants the written order has to
  // sort by index.
  EXPECT_EQ(uploaded(), (std::vector<long long>{4, 5, 1, 2, 3}));
  EXPECT_TRUE(NIMLog::Logs().is_null());
}
