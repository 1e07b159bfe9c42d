// The screens' picture downloads against hostile addresses and files: only https (plain http only
// from this machine), and decoded at a bounded size whatever the file announces.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "net/TlsTestServer.h"
#include "platform/foundation/Settings.h"
#include "support/HostLoad.h"
#include "support/PlainPNG.h"
#include "verification/Tools/YVImageFetch.h"

namespace {

using brivan::testing::plainPNG;

// A plain HTTP server on loopback that also answers as a proxy would (absolute addresses), and
// counts what it was asked.
struct PlainServer {
  httplib::Server server;
  std::thread thread;
  std::atomic<int> requests{0};
  int port = 0;
  explicit PlainServer(const std::string& body) {
    server.Get(".*", [this, body](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(body, "image/png");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 200 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~PlainServer() {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(ImageFetch, PhotosComeOnlyOverHttpsOrFromThisMachineAndAtABoundedSize) {
  const std::string bomb = plainPNG(8192, 8192), small = plainPNG(64, 48);
  ASSERT_LT(bomb.size(), 1'000'000u);
  nettest::TlsTestServer tls("server", nullptr);
  tls.server().Get("/bomb.png", [&](const httplib::Request&, httplib::Response& res) { res.set_content(bomb, "image/png"); });
  ASSERT_TRUE(tls.start());
  platform::Settings::shared().set(platform::settings::kExtraTrustAnchors, nettest::pki("ca.pem"));
  PlainServer plain(small);
  ASSERT_TRUE(plain.server.is_running());

  // Photos from a service on this machine may come over plain http.
  auto local = brivan::yvFetchImageSynchronously(plain.url("/face.png"), 5);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->bitmap()->width(), 64);
  plain.requests = 0;
  // Any other plain http address is not fetched at all: not even through a proxy that would answer.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(plain.port);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  for (const std::string address : {"http://photos.example/card.png", "file:///etc/hostname", "ftp://photos.example/a.png"})
    EXPECT_FALSE(brivan::yvFetchImageSynchronously(address, 5)) << address;
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(plain.requests, 0);

  // Four bombs at once, as the result screen's four downloads: each shown at 2048 × 2048, and the
  // host stays small.
  ASSERT_TRUE(brivan::testing::resetPeakResident());
  const double before = brivan::testing::statusMiB("VmHWM");
  brivan::testing::ResidentWatchdog watchdog(900);
  std::vector<platform::Image::Ptr> images(4);
  std::vector<std::thread> downloads;
  for (auto& image : images)
    downloads.emplace_back([&image, url = tls.url("/bomb.png")] { image = brivan::yvFetchImageSynchronously(url, 20); });
  for (auto& d : downloads) d.join();
  const double peak = brivan::testing::statusMiB("VmHWM");
  std::printf("four 8192 x 8192 PNGs of %zu bytes: resident %.0f MiB before, %.0f MiB at the peak\n", bomb.size(),
              before, peak);
  for (const auto& image : images) {
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bitmap()->width(), 2048);
    EXPECT_EQ(image->bitmap()->height(), 2048);
    EXPECT_EQ(image->bitmap()->pixelAt(100, 100).r, 200);
  }
  EXPECT_LT(brivan::testing::residentAgainstBudget(before, peak), 300);
  platform::Settings::shared().reset(platform::settings::kExtraTrustAnchors);
}

}  // namespace
