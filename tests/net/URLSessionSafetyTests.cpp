// What a URL session must not do on a server's say-so or a connection's death: send a POST twice,
// or take a request to another origin when the session keeps to its own.
#include <gtest/gtest.h>

#include "DroppingServer.h"
#include "TlsTestServer.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/net/URLSession.h"

using namespace platform;

namespace {

// Result of one request. If the wait in send times out, the optionals are empty and done is false.
struct Outcome {
  bool done = false;
  std::optional<Data> data;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;
};

// Runs one request to its end and returns a copy of the result. The sessions here deliver on the
// main queue, so it must be called on the main thread, whose run loop it turns. The handler shares
// ownership of the outcome, so a completion arriving after the 20 second limit still writes to
// live memory.
Outcome send(const std::shared_ptr<URLSession>& session, URLRequest request) {
  auto out = std::make_shared<Outcome>();
  session
      ->dataTaskWithRequest_completionHandler(std::move(request),
                                              [out](std::optional<Data> d, std::optional<HTTPURLResponse> r,
                                                    std::optional<Error> e) {
                                                out->data = std::move(d);
                                                out->response = std::move(r);
                                                out->error = std::move(e);
                                                // Set last, as this is what ends the wait: the other
                                                // fields are in place by then.
                                                out->done = true;
                                              })
      ->resume();
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return out->done; }, seconds(20)));
  return *out;
}

URLRequest post(const std::string& url, const std::string& body) {
  URLRequest r(url);
  r.setHTTPMethod("POST");
  // The value comes first and the field name second.
  r.setValue_forHTTPHeaderField("application/json", "Content-Type");
  r.setHTTPBody(dataFromString(body));
  return r;
}

// The second request on a kept-alive connection dies unanswered after the server read it.
TEST(URLSessionSafety, APostOnAConnectionThatDiesIsNeverSentAgain) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    nettest::DroppingServer server(tls ? nettest::pki("server.pem") : "", tls ? nettest::pki("server.key") : "");
    ASSERT_TRUE(server.start("127.0.0.1"));
    // Set in each round, because the end of the round resets all settings.
    Settings::shared().set(settings::kExtraTrustAnchors, nettest::pki("ca.pem"));
    std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port());
    // One session serves all requests of the round, so the second can reuse the connection of the
    // first. With a session for each request, every one would be the first on its connection and
    // get an answer.
    auto session = URLSession::sessionWithConfiguration_delegate_delegateQueue(
        URLSessionConfiguration::ephemeralSessionConfiguration(), nullptr, DispatchQueue::main());

    Outcome first = send(session, post(base + "/call", "{\"n\":1}"));
    ASSERT_FALSE(first.error) << first.error->toString();
    // The server reads this request, counts it and closes without answering. The client can't tell
    // whether it was acted on, so it must report a lost connection.
    Outcome second = send(session, post(base + "/call", "{\"n\":2}"));
    ASSERT_TRUE(second.error) << "a POST the server may have acted on was sent again and reported as answered";
    EXPECT_EQ(second.error->code, kURLErrorNetworkConnectionLost) << second.error->toString();
    // The error alone wouldn't rule out a repeat. A resent POST would make the count 3 and list
    // the second body twice.
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));

    // A GET is safe to repeat: the transport tries it once more on a new connection.
    Outcome get = send(session, URLRequest(base + "/read"));
    EXPECT_FALSE(get.error) << get.error->toString();
    session->finishTasksAndInvalidate();
    Settings::shared().resetAll();
  }
}

// The origin server redirects once within itself and once to a second server. Both kinds are tried
// with a session that stays in its origin and with one that may leave it.
TEST(URLSessionSafety, RedirectsLeaveTheOriginOnlyWhenTheSessionAllowsIt) {
  Settings::shared().set(settings::kExtraTrustAnchors, nettest::pki("ca.pem"));
  // Without a client CA the server asks for no client certificate, so these sessions need no
  // delegate to answer for one.
  nettest::TlsTestServer elsewhere("server", nullptr);
  std::vector<std::string> received;
  // The handler fills the list on a server thread while the test reads it on its own.
  std::mutex mutex;
  elsewhere.server().Post("/take", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(req.body);
    res.set_content("{\"taken\":true}", "application/json");
  });
  // Idle connections are dropped after a second, so stopping the server at the end doesn't wait
  // long for them.
  elsewhere.server().set_keep_alive_timeout(1);
  ASSERT_TRUE(elsewhere.start());
  nettest::TlsTestServer origin("server", nullptr);
  // Differs from the origin server in host name as well as port. The certificate covers localhost
  // too, so a refusal comes from the redirect and not from the name.
  std::string away = elsewhere.url("/take", "localhost");
  origin.server().Post("/away", [&](const httplib::Request&, httplib::Response& res) {
    // 307 and 308 keep the method and the body, so a client that follows repeats the whole POST at
    // the new place.
    res.status = 307;
    res.set_header("Location", away);
  });
  origin.server().Post("/here", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 308;
    // A path alone resolves against the server that sent it and so stays in the origin.
    res.set_header("Location", "/home");
  });
  origin.server().Post("/home", [&](const httplib::Request& req, httplib::Response& res) {
    // Echoes the body, which proves it survived the redirect: "1" comes back as {"home":1}.
    res.set_content("{\"home\":" + req.body + "}", "application/json");
  });
  origin.server().set_keep_alive_timeout(1);
  ASSERT_TRUE(origin.start());

  // The staying session has to go first: the other one makes /take record a body, and the check
  // for an empty list would then fail.
  for (bool stay : {true, false}) {
    auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
    configuration.HTTPRedirectsStayInOrigin = stay;
    auto session = URLSession::sessionWithConfiguration_delegate_delegateQueue(configuration, nullptr,
                                                                              DispatchQueue::main());
    Outcome within = send(session, post(origin.url("/here"), "1"));
    ASSERT_FALSE(within.error) << within.error->toString();
    EXPECT_EQ(stringFromData(*within.data), "{\"home\":1}");

    Outcome leaving = send(session, post(origin.url("/away"), "{\"appKey\":\"secret\"}"));
    if (stay) {
      ASSERT_TRUE(leaving.error) << "followed to " << away;
      // The refused redirect ends as an error; the 307 is not handed over as the answer.
      EXPECT_EQ(leaving.error->code, kURLErrorBadServerResponse);
      EXPECT_NE(leaving.error->description.find("another origin"), std::string::npos) << leaving.error->description;
      std::lock_guard<std::mutex> lock(mutex);
      // Shows that the body never reached the other server, which the error by itself would not
      // prove.
      EXPECT_TRUE(received.empty());
    } else {
      ASSERT_FALSE(leaving.error) << leaving.error->toString();
      EXPECT_EQ(stringFromData(*leaving.data), "{\"taken\":true}");
    }
    session->finishTasksAndInvalidate();
  }
  Settings::shared().resetAll();
}

}  // namespace
