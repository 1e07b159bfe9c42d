// The reference services against more slow or silent clients than they have workers, and more
// connections than they take: requests of others are still answered at once, slow ones are cut
// off when their time is up, and connections over the caps are closed as they come.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "ServiceClients.h"
#include "VerificationService.h"
#include "services/card_opening/CardService.h"

using brivan::service::ServerLimits;
using namespace servicetest;

namespace {

// This file's services listen here; its clients come from these two addresses.
const std::string kHost = "127.0.0.13";
const std::string kOther = "127.0.0.14";

struct Service {
  std::string name;
  std::string path;
  int port = 0;
  std::unique_ptr<brivan::service::CardService> card;
  std::unique_ptr<brivan::services::VerificationService> verification;
};

Service startCard(const ServerLimits& limits) {
  brivan::service::CardServiceOptions o;
  o.host = kHost;
  o.limits = limits;
  Service s;
  s.name = "card-opening";
  s.path = "/eas/c/sdk/orderDetail";
  std::string why;
  s.card = brivan::service::CardService::start(o, &why);
  EXPECT_TRUE(s.card) << why;
  if (s.card) s.port = s.card->port();
  return s;
}

Service startVerification(const ServerLimits& limits) {
  brivan::services::VerificationServiceOptions o;
  o.address = kHost;
  o.port = 0;
  o.certificateFile = pki("server.pem");
  o.privateKeyFile = pki("server.key");
  o.appId = "app-v";
  o.appSecret = "secret-v";
  o.limits = limits;
  Service s;
  s.name = "verification";
  s.path = "/yvsdk/call";
  std::string why;
  s.verification = brivan::services::VerificationService::start(o, &why);
  EXPECT_TRUE(s.verification) << why;
  if (s.verification) s.port = s.verification->port();
  return s;
}

const std::function<Service(const ServerLimits&)> kServices[] = {startCard, startVerification};

// Seconds until an ordinary request is answered (any status), or a negative number.
double answeredIn(const Service& s) {
  auto begin = std::chrono::steady_clock::now();
  auto c = client(kHost, s.port, 5);
  auto res = c->Post(s.path.c_str(), "{}", "application/json");
  if (!res) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

std::string request(const Service& s, const std::string& body) {
  return "POST " + s.path + " HTTP/1.1\r\nHost: " + kHost + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ServiceStarvation, SlowClientsAboveTheWorkerCountHoldNoWorkerAndAreCutOffInTime) {
  enum Phase { Handshake, Headers, Body };
  for (Phase phase : {Handshake, Headers, Body}) {
    for (const auto& start : kServices) {
      ServerLimits limits;
      limits.workers = 2;
      limits.requestSeconds = 1;
      limits.minBytesPerSecond = 1000;
      Service s = start(limits);
      ASSERT_GT(s.port, 0);
      SCOPED_TRACE(s.name + (phase == Handshake ? ", handshake" : phase == Headers ? ", headers" : ", body"));
      // Four times as many slow clients as workers, each sending a byte every 100 ms.
      const size_t count = 8;
      std::vector<int> fds;
      std::vector<std::unique_ptr<RawTls>> tls;
      for (size_t i = 0; i < count; ++i) {
        if (phase == Handshake) {
          fds.push_back(connectTo(kHost, s.port, kOther));
          ASSERT_GE(fds.back(), 0);
        } else {
          tls.push_back(std::make_unique<RawTls>(kHost, s.port, kOther));
          ASSERT_TRUE(tls.back()->connected());
          fds.push_back(tls.back()->fd());
          // The body phase: the whole head, announcing a body that comes slowly.
          if (phase == Body) {
            ASSERT_TRUE(tls.back()->write("POST " + s.path + " HTTP/1.1\r\nHost: " + kHost +
                                          "\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n"));
          }
        }
      }
      std::atomic<bool> dripping{true};
      std::thread drip([&] {
        const std::string handshakeBytes = std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, '\x01');
        const std::string head = "POST " + s.path + " HTTP/1.1\r\nHost: " + kHost + "\r\nX-Slow: " + std::string(400, 'z');
        for (size_t k = 0; dripping && k < 60; ++k) {
          for (size_t i = 0; i < count; ++i) {
            if (phase == Handshake) (void)!::send(fds[i], &handshakeBytes[k], 1, MSG_NOSIGNAL);
            else tls[i]->write(phase == Headers ? std::string(1, head[k]) : std::string(" "));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Others are served at once, more than once, while the slow ones drip.
      for (int i = 0; i < 3; ++i) {
        double took = answeredIn(s);
        EXPECT_GE(took, 0);
        EXPECT_LT(took, 0.8);
      }
      // The slow ones are cut off when their time is up (a second, and a hundredth for their bytes).
      int closed = 0;
      for (int fd : fds) closed += closedByPeer(fd, 3) ? 1 : 0;
      dripping = false;
      drip.join();
      EXPECT_EQ(closed, static_cast<int>(count));
      if (phase == Handshake)
        for (int fd : fds) ::close(fd);
    }
  }
}

TEST(ServiceStarvation, AnUploadMayTakeLongerWhileItsBytesComeAtTheMinimumRate) {
  ServerLimits limits;
  limits.requestSeconds = 0.5;
  limits.minBytesPerSecond = 1000;
  Service s = startVerification(limits);
  ASSERT_GT(s.port, 0);
  // 3000 bytes in 1.5 s (2000 bytes a second): past the half second, within the rate's allowance.
  std::string body = "{\"pad\":\"" + std::string(2990, 'p') + "\"}";
  std::string text = request(s, body);
  RawTls steady(kHost, s.port);
  ASSERT_TRUE(steady.connected());
  for (size_t at = 0; at < text.size(); at += 200) {
    ASSERT_TRUE(steady.write(text.substr(at, 200)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(steady.readHead().rfind("HTTP/1.1 200", 0), 0u);
  // Below the rate it ends with the allowance, long before its last byte would come.
  RawTls slow(kHost, s.port);
  ASSERT_TRUE(slow.connected());
  auto begin = std::chrono::steady_clock::now();
  bool cut = false;
  for (size_t at = 0; at < text.size() && !cut; at += 20) {
    cut = !slow.write(text.substr(at, 20)) || closedByPeer(slow.fd(), 0.1);
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 3.0);
}

TEST(ServiceStarvation, ConnectionsOverTheCapsAreRefusedAtAcceptWhileTheWorkersAreBusy) {
  for (const auto& start : kServices) {
    ServerLimits limits;
    limits.workers = 2;
    limits.maxConnections = 6;
    limits.maxConnectionsPerAddress = 3;
    Service s = start(limits);
    ASSERT_GT(s.port, 0);
    SCOPED_TRACE(s.name);
    // Silent connections up to the cap of their address stay (until their time is up, 10 s)…
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(connectTo(kHost, s.port, kHost));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int fd : silent) EXPECT_FALSE(closedByPeer(fd, 0.05));
    // …one more from there is closed at once…
    int extra = connectTo(kHost, s.port, kHost);
    EXPECT_TRUE(closedByPeer(extra, 0.5));
    ::close(extra);
    // …while another address is served.
    {
      RawTls other(kHost, s.port, kOther);
      ASSERT_TRUE(other.connected());
      ASSERT_TRUE(other.write(request(s, "{}")));
      EXPECT_EQ(other.readHead().rfind("HTTP/1.1 ", 0), 0u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the service sees it go
    // Past the cap in all, every address is refused at once.
    for (int i = 0; i < 3; ++i) silent.push_back(connectTo(kHost, s.port, kOther));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int third = connectTo(kHost, s.port, "127.0.0.15");
    EXPECT_TRUE(closedByPeer(third, 0.5));
    ::close(third);
    // A place that comes free is taken again.
    ::close(silent.back());
    silent.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawTls again(kHost, s.port, "127.0.0.15");
    ASSERT_TRUE(again.connected());
    ASSERT_TRUE(again.write(request(s, "{}")));
    EXPECT_EQ(again.readHead().rfind("HTTP/1.1 ", 0), 0u);
    for (int fd : silent) ::close(fd);
  }
}

}  // namespace
