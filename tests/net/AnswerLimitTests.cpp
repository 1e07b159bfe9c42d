// What a URL session does with answers that are too large or cut short: it ends them with an error
// instead of buffering without bound or handing on half an answer as a whole one.
#include <gtest/gtest.h>

#include "support/RawTlsServer.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/net/URLSession.h"

using namespace platform;

namespace {

struct Outcome {
  bool done = false;
  std::optional<Data> data;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;
};

class NetAnswerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::shared().set(settings::kExtraTrustAnchors, std::string(BRIVAN_PKI_DIR) + "/ca.pem");
  }
  void TearDown() override {
    Settings::shared().reset(settings::kExtraTrustAnchors);
    Settings::shared().reset(settings::kMaxAnswerBytes);
  }

  Outcome get(const std::string& url) {
    auto session = URLSession::sessionWithConfiguration_delegate_delegateQueue(
        URLSessionConfiguration::ephemeralSessionConfiguration(), nullptr, DispatchQueue::main());
    auto out = std::make_shared<Outcome>();
    auto task = session->dataTaskWithRequest_completionHandler(
        URLRequest(url), [out](std::optional<Data> d, std::optional<HTTPURLResponse> r, std::optional<Error> e) {
          out->done = true;
          out->data = std::move(d);
          out->response = std::move(r);
          out->error = std::move(e);
        });
    task->resume();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return out->done; }, seconds(30)));
    session->finishTasksAndInvalidate();
    return *out;
  }
};

TEST_F(NetAnswerLimits, AnswersAboveTheCapEndWithAnErrorAndAreNotReadToTheEnd) {
  Settings::shared().set(settings::kMaxAnswerBytes, "1048576");
  const size_t huge = size_t(256) << 20;
  struct Case {
    const char* name;
    std::string head;
    std::string fill = "a";
  } cases[] = {
      // The length is announced: nothing of the body needs to be read.
      {"announced", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(huge) +
                        "\r\n\r\n"},
      // No length: the body streams until the cap is reached.
      {"streamed", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"},
      // Endless headers count too: many short lines, and one line longer than any header may be.
      {"header lines", "HTTP/1.1 200 OK\r\n", "X-Filler: 0123456789abcdef\r\n"},
      {"one header line", "HTTP/1.1 200 OK\r\nX-Filler: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::RawTlsServer server(c.head, huge, c.fill);
    ASSERT_TRUE(server.start());
    Outcome out = get(server.url("/big"));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->domain, kURLErrorDomain);
    EXPECT_EQ(out.error->code, kURLErrorDataLengthExceedsMaximum) << out.error->description;
    server.stop();
    EXPECT_LT(server.fillerSent(), size_t(64) << 20);
  }
}

TEST_F(NetAnswerLimits, AnAnswerUpToTheCapArrivesWhole) {
  Settings::shared().set(settings::kMaxAnswerBytes, "1048576");
  const size_t body = 900000;
  nettest::RawTlsServer server("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(body) + "\r\n\r\n",
                               body, "b");
  ASSERT_TRUE(server.start());
  Outcome out = get(server.url("/fits"));
  ASSERT_FALSE(out.error) << out.error->description;
  ASSERT_TRUE(out.data);
  EXPECT_EQ(out.data->size(), body);
}

TEST_F(NetAnswerLimits, AConnectionClosedInsideTheHeadersIsALostConnection) {
  for (const char* cut : {"HTTP/1.1 200 OK\r\nContent-Type: appl", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
                          "HTTP/1.1 200"}) {
    SCOPED_TRACE(cut);
    nettest::RawTlsServer server(cut);
    ASSERT_TRUE(server.start());
    Outcome out = get(server.url("/cut"));
    ASSERT_TRUE(out.error) << "delivered as an answer of " << (out.data ? out.data->size() : 0) << " bytes";
    EXPECT_EQ(out.error->code, kURLErrorNetworkConnectionLost) << out.error->description;
  }
}

}  // namespace
