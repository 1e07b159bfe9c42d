// The reference card-opening service itself: member checks, static pages, extra routes, stopping
// while a request stalls.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "KitTestSupport.h"
#include "card_opening/Tools/PMNetworking/PMHTTPSessionManager.h"
#include "platform/core/RunLoop.h"
#include "services/card_opening/CardServiceRoutes.h"

using namespace brivan;
using platform::Json;

namespace {

// What the completion handler delivered. `done` is kept apart from the rest because a finished
// request may lack data, a response or an error; a request that timed out has `done` false and
// everything else empty.
struct Reply {
  bool done = false;
  std::optional<platform::Data> data;
  std::optional<platform::HTTPURLResponse> response;
  std::optional<platform::Error> error;
};

// Runs a real service over its own small web folder and talks to it through the kit's client, so
// TLS, routing and the client's handling are exercised together. Settings are shared by the
// process and are reset after each test.
class CardOpeningService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's certificate comes from the test PKI, so its authority must be trusted before
    // the first request.
    platform::Settings::shared().set(platform::settings::kExtraTrustAnchors, kittest::pki("ca.pem"));
    m_web = platform::testing::scratchDirectory() / "web";
    // Also creates the web folder itself, as the parent of css.
    std::filesystem::create_directories(m_web / "css");
    std::ofstream(m_web / "index.html") << "<!doctype html><title>开卡</title>";
    std::ofstream(m_web / "css" / "flow.css") << "body{}";
    std::ofstream(m_web / "app.js") << "var a=1;";
    std::ofstream(m_web / "loading.svg") << "<svg xmlns='http://www.w3.org/2000/svg'/>";
    service::CardServiceOptions options;
    options.webRoot = m_web.string();
    std::string why;
    m_service = service::CardService::start(options, &why);
    // A failure here skips the test body, but TearDown still runs, which is why it checks for a
    // null service.
    ASSERT_TRUE(m_service) << why;
    // The only valid pair; the refused requests below are built by departing from it.
    m_service->registerApp("app-1", "key-1");
  }
  void TearDown() override {
    if (m_service) m_service->stop();
    platform::Settings::shared().resetAll();
  }

  // A request through the kit's client (which answers the challenges with the kit's identity).
  Reply send(const std::string& path, const std::string& method = "GET", const std::string& body = "") {
    // The kit shows its identity only to the service it is set up for.
    platform::Settings::shared().set(platform::settings::kServiceBaseURL, m_service->baseURL());
    platform::URLRequest request(m_service->baseURL() + path);
    request.setHTTPMethod(method);
    // An empty body is not set at all, so a plain GET carries none.
    if (!body.empty()) request.setHTTPBody(platform::dataFromString(body));
    // Shared with the handler, because an answer may still arrive after the wait has timed out and
    // this function has returned.
    auto reply = std::make_shared<Reply>();
    auto manager = PMHTTPSessionManager::create();
    manager->request_completionHandler(request, [reply](auto data, auto response, auto error) {
      reply->done = true;
      reply->data = std::move(data);
      reply->response = std::move(response);
      reply->error = std::move(error);
    });
    // The main loop runs until the handler has been called. EXPECT is used because ASSERT can't
    // appear in a function that returns a value.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return reply->done; }, platform::seconds(20)));
    return *reply;
  }

  std::filesystem::path m_web;
  std::unique_ptr<service::CardService> m_service;
};

}  // namespace

TEST_F(CardOpeningService, OrderDetailRefusesMalformedBodies) {
  // 400 is for bodies of the wrong shape: no JSON, an array, a missing timestamp, a number in
  // place of a string, an additional member. 401 is for well-formed bodies whose credentials fail,
  // such as key-9 for app-1 or the timestamp "12x".
  const std::pair<std::string, int> cases[] = {
      {"not json", 400},
      {"[1,2]", 400},
      {R"({"sysOrderId":"S","searchType":"CARD_PAY","appId":"app-1","appKey":"key-1","token":"x"})", 400},
      {R"({"sysOrderId":"S","searchType":"CARD_PAY","appId":"app-1","appKey":"key-1","token":"x","timestamp":1})", 400},
      {R"({"sysOrderId":"S","searchType":"CARD_PAY","appId":"app-1","appKey":"key-1","token":"x","timestamp":"1","more":"x"})", 400},
      {R"({"sysOrderId":"S","searchType":"CARD_PAY","appId":"app-1","appKey":"key-9","token":"x","timestamp":"1"})", 401},
      {R"({"sysOrderId":"S","searchType":"CARD_PAY","appId":"app-1","appKey":"key-1","token":"x","timestamp":"12x"})", 401},
  };
  for (const auto& [body, status] : cases) {
    Reply r = send("/eas/c/sdk/orderDetail", "POST", body);
    // An HTTP error status is still a completed exchange, so the client must report it as a
    // response and not as an error.
    ASSERT_FALSE(r.error) << r.error->toString();
    EXPECT_EQ(r.response->statusCode(), status) << body;
    auto answer = platform::json::parse(*r.data);
    ASSERT_TRUE(answer.ok()) << body;
    // A refusal still carries a JSON body, and its code must differ from the "0" of success.
    EXPECT_NE(answer.value()["code"], "0");
  }
}

TEST_F(CardOpeningService, ServesTheFlowsStaticFilesWithTheirTypes) {
  const std::pair<const char*, const char*> files[] = {
      {"/web/sdk/index.html", "text/html"},
      {"/web/sdk/css/flow.css", "text/css"},
      {"/web/sdk/app.js", "text/javascript"},
      {"/web/sdk/loading.svg", "image/svg+xml"},
  };
  for (const auto& [path, type] : files) {
    Reply r = send(path);
    ASSERT_FALSE(r.error) << path << ": " << r.error->toString();
    EXPECT_EQ(r.response->statusCode(), 200) << path;
    EXPECT_EQ(r.response->MIMEType(), type) << path;
  }
  // The text must arrive byte for byte, including the UTF-8 title.
  EXPECT_EQ(platform::stringFromData(*send("/web/sdk/index.html").data), "<!doctype html><title>开卡</title>");
  // A missing file and two spellings of the parent folder, plain and percent-encoded. Only a
  // refusal is required, not a particular status.
  for (const char* path : {"/web/sdk/missing.html", "/web/sdk/../CardService.cpp", "/web/sdk/%2e%2e/secret"}) {
    Reply r = send(path);
    ASSERT_FALSE(r.error) << path;
    EXPECT_GE(r.response->statusCode(), 400) << path;
  }
}

TEST_F(CardOpeningService, RegisteredRouteSetupsExtendLaterServices) {
  // Setups take effect when a service starts, so the one already running from SetUp doesn't get
  // the route and is replaced below.
  service::registerRouteSetup([](httplib::Server& server, service::CardService&) {
    server.Get("/web/sdk/api/ping", [](const httplib::Request&, httplib::Response& res) {
      service::sendJson(res, 200, {{"pong", true}});
    });
  });
  m_service->stop();
  // No web folder and no registered app this time: the new route needs neither.
  service::CardServiceOptions options;
  m_service = service::CardService::start(options);
  ASSERT_TRUE(m_service);
  Reply r = send("/web/sdk/api/ping");
  ASSERT_FALSE(r.error) << r.error->toString();
  EXPECT_EQ(platform::stringFromData(*r.data), "{\"pong\":true}");
  // The state handed to route code must give access to a database even for a service started with
  // default options.
  auto state = service::serviceState(*m_service);
  EXPECT_NE(state.database, nullptr);
}

TEST_F(CardOpeningService, StopEndsAStalledRequestPromptly) {
  m_service->setFault(service::CardServiceFault::Stall, 60);
  // send() isn't used here because it waits for the answer, and stop() has to be called while the
  // request is still open.
  platform::Settings::shared().set(platform::settings::kServiceBaseURL, m_service->baseURL());
  platform::URLRequest request(m_service->baseURL() + "/eas/c/sdk/orderDetail");
  request.setHTTPMethod("POST");
  request.setHTTPBody(platform::dataFromString("{}"));
  auto reply = std::make_shared<Reply>();
  PMHTTPSessionManager::create()->request_completionHandler(request, [reply](auto, auto response, auto error) {
    reply->done = true;
    reply->response = std::move(response);
    reply->error = std::move(error);
  });
  // Only once the service has counted the request is it certain that stop() meets one in progress,
  // not an idle server.
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return m_service->requestCount() == 1; }, platform::seconds(10)));
  // The steady clock is not affected by changes to the system time.
  auto started = std::chrono::steady_clock::now();
  m_service->stop();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5.0);
  // The client's handler must be called even though the server has gone; otherwise a caller would
  // wait forever.
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return reply->done; }, platform::seconds(10)));
  // Either the stalled request got its 503 or the connection went with the server.
  if (!reply->error) {
    EXPECT_EQ(reply->response->statusCode(), 503);
  }
}
