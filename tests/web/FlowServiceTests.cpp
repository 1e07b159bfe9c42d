// The checks of the flow pages' endpoints and of the WeChat Pay page service, spoken to directly
// over mutual TLS (no browser): credentials, payments, order states, the Referer rule.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/Base64.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ImageCodecs.h"

#include <httplib.h>

#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Models/BVKEncryptItem.h"
#include "card_opening/Tools/PMCrypt/PMCrypt.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Url.h"
#include "services/flow/FlowServices.h"

using platform::Json;

namespace {

// Starts the card service and the payment page service for each test and talks to both over TLS
// with plain HTTP clients, checking status codes and the fields of the answers. The client for the
// card service presents a certificate of its own, while the one for the payment service only
// verifies the server's. Orders are taken through create, package, upload, payment and activation,
// and each step is refused until the ones before it are done, so the sequence of posts in a test
// matters. A payment joins the two services: the payment service issues the transaction, and the
// card service decides whether it fits the order.
std::string pki(const std::string& name) { return brivan::service::testPKIDirectory() + "/" + name; }

class FlowServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Fatal, because the pointers and clients below cannot be set up without running services. The
    // reason filled in by start() goes into the failure message.
    ASSERT_TRUE(services.start({}, &why)) << why;
    // These are plain pointers into services, which owns both objects, so they are valid only as
    // long as it lives.
    service = services.card.get();
    pay = services.pay.get();
    // The same pair that credential() registers with the kit. The two must match for the service
    // to accept the kit's token.
    service->registerApp("app-1", "key-1");
    client = std::make_unique<httplib::SSLClient>(service->host(), service->port(), pki("client.pem"), pki("client.key"));
    client->set_ca_cert_path(pki("ca.pem").c_str());
    client->enable_server_certificate_verification(true);
    // The port is whatever follows the last colon: from "host:8443" the substring is "8443", and
    // stoi makes the number 8443 of it.
    payClient = std::make_unique<httplib::SSLClient>("127.0.0.2", std::stoi(pay->hostAndPort().substr(pay->hostAndPort().rfind(':') + 1)));
    payClient->set_ca_cert_path(pki("ca.pem").c_str());
    payClient->enable_server_certificate_verification(true);
  }

  std::pair<int, Json> post(const std::string& path, const Json& body) {
    auto res = client->Post(path.c_str(), body.dump(), "application/json");
    // A status of 0 stands for no HTTP answer at all, so a failed connection cannot be mistaken
    // for a refusal by the service.
    if (!res) return {0, Json()};
    // With exceptions turned off, a body that is not JSON gives a discarded value, and the status
    // can still be checked.
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  // A credential as the kit's page-init answer carries it.
  Json credential() {
    brivan::BrivanKit::registerApp_appKey(std::string("app-1"), std::string("key-1"));
    auto item = brivan::BVKEncryptItem::create();
    // Timestamp, token and key are taken from one item, since they belong together; a timestamp
    // from another item would not go with this token.
    return {{"appId", "app-1"}, {"uid", "user-1"}, {"timestamp", item->timestamp()},
            {"token", brivan::PMCrypt::encryptStringWithSourceString_key(item->tokenValue(), item->key())}};
  }

  // Declared before the clients and therefore destroyed after them, so the connections are closed
  // while the services still exist.
  brivan::service::FlowServices services;
  brivan::service::CardService* service = nullptr;
  brivan::service::WeChatPayService* pay = nullptr;
  std::unique_ptr<httplib::SSLClient> client, payClient;
};

TEST_F(FlowServiceTest, TheCredentialCheckAcceptsOnlyTheKitsToken) {
  Json good = credential();
  // The untouched credential has to pass first. Otherwise the refusals below could have a cause
  // other than the one field each case changes.
  EXPECT_EQ(post("/web/api/sdk/checkToken", good).second["valid"], true);
  struct Case {
    const char* what;
    const char* key;
    // Null means that the member is removed from the body, not sent as null.
    Json value;
  };
  // The "other token" is properly encrypted, but from another text and with another key, so it is
  // refused for what it holds and not for its form.
  const Case cases[] = {{"unknown application", "appId", "app-2"},
                        {"other token", "token", brivan::PMCrypt::encryptStringWithSourceString_key("x", platform::Data(16, 1))},
                        {"stale timestamp", "timestamp", "1000000000000"},
                        {"timestamp not a number", "timestamp", "12ab"},
                        {"no uid", "uid", nullptr}};
  for (const auto& c : cases) {
    // A fresh copy for each case, so the changes do not add up.
    Json body = good;
    if (c.value.is_null()) {
      body.erase(c.key);
    } else {
      body[c.key] = c.value;
    }
    EXPECT_EQ(post("/web/api/sdk/checkToken", body).second["valid"], false) << c.what;
  }
}

// The most memory the process has held (resident set), in bytes.
size_t peakResidentBytes() {
  // The kernel reports this peak in kilobytes and it never goes down, so even memory given back at
  // once shows up in it.
  std::ifstream status("/proc/self/status");
  std::string line;
  // Skips the six characters of the label; the number conversion passes over the blanks and stops
  // at the unit. "VmHWM:  2048 kB" gives 2048 × 1024 = 2097152.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  // Reached when the file or the line is not there.
  return 0;
}

// A JPEG whose frame header announces `width` × `height`, with the pixel data of a small picture:
// what a decoder would size its output by.
std::string jpegAnnouncing(int width, int height) {
  auto ctx = platform::ImageContext::begin({16, 16}, true, 1);
  platform::Data jpeg = platform::encodeJPEG(*ctx->takeImage(), 0.5).value();
  // Starts behind the two bytes of the start marker, and the bound keeps the last byte written, at
  // + 8, inside the data.
  for (size_t at = 2; at + 9 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0) {
      // After the two marker bytes come two of length and one of precision, then height before
      // width, high byte first. A height of 5000 is 0x1388 and is stored as 0x13, 0x88.
      jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[at + 6] = static_cast<std::uint8_t>(height & 0xFF);
      jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[at + 8] = static_cast<std::uint8_t>(width & 0xFF);
      // Only the first frame header is changed. The pixel data stays that of the 16 × 16 picture,
      // so the string stays short whatever size it announces.
      break;
    }
  }
  return platform::base64::encode(jpeg);
}

TEST_F(FlowServiceTest, PhotosLargerThanTheKitTakesAreRefusedFromTheirHeaders) {
  auto [status, created] = post("/web/api/order/create", {{"appId", "app-1"}, {"uid", "user-1"}, {"number", "17055501234"}});
  ASSERT_EQ(status, 200);
  std::string id = created["sysOrderId"];
  // An upload is answered 409 until a package is chosen, which would hide the refusals this test
  // is after.
  ASSERT_EQ(post("/web/api/order/package", {{"sysOrderId", id}, {"packageId", "P19"}}).first, 200);
  auto ctx = platform::ImageContext::begin({940, 600}, true, 1);
  // Both card sides are sound, so the in-hand photo is the only possible reason for a refusal, and
  // the message has to name it.
  const std::string real = platform::base64::encode(platform::encodeJPEG(*ctx->takeImage(), 0.5).value());
  // 8192 × 8192 would take a quarter of a gigabyte to decode (the process's peak would show it);
  // one side past the limit, or too many pixels in all, are refused the same way.
  const size_t peakBefore = peakResidentBytes();
  // Each size trips a limit of its own: 5000 × 100 is only half a million pixels but has a long
  // side, while 4000 × 4000 has shorter sides but 16 million pixels.
  for (auto [width, height] : {std::pair{8192, 8192}, std::pair{5000, 100}, std::pair{4000, 4000}}) {
    Json photos = {{"portrait", real}, {"emblem", real}, {"inHand", jpegAnnouncing(width, height)}};
    auto [refused, answer] = post("/web/api/order/upload", {{"sysOrderId", id}, {"photos", photos}, {"livingId", "L1"}});
    EXPECT_EQ(refused, 400) << width << " x " << height;
    EXPECT_EQ(answer["message"], "photo too large: inHand") << width << " x " << height;
  }
  // The allowance is 100 MiB. Decoding 8192 × 8192 at four bytes a pixel takes 256 MiB and would
  // exceed it. The check stands before the large in-hand picture is drawn, so that memory is not
  // counted.
  EXPECT_LT(peakResidentBytes(), peakBefore + (size_t(100) << 20));
  // The kit's own sizes pass: the card's sides and the in-hand photo of 2048 across.
  auto inHand = platform::ImageContext::begin({2048, 2731}, true, 1);
  // 2048 × 2731 is about 5.6 million pixels. The same order is used again, so this also shows that
  // the refused uploads left it ready for a good one.
  Json photos = {{"portrait", real}, {"emblem", real},
                 {"inHand", platform::base64::encode(platform::encodeJPEG(*inHand->takeImage(), 0.5).value())}};
  EXPECT_EQ(post("/web/api/order/upload", {{"sysOrderId", id}, {"photos", photos}, {"livingId", "L1"}}).first, 200);
}

TEST_F(FlowServiceTest, OrdersMoveThroughTheStepsAndPaymentsAreChecked) {
  auto [status, created] = post("/web/api/order/create", {{"appId", "app-1"}, {"uid", "user-1"}, {"number", "17055501234"}});
  ASSERT_EQ(status, 200);
  std::string id = created["sysOrderId"];
  // An application that was never registered is turned away before an order exists.
  EXPECT_EQ(post("/web/api/order/create", {{"appId", "app-9"}, {"uid", "u"}, {"number", "1"}}).first, 401);
  EXPECT_EQ(post("/web/api/order/upload", {{"sysOrderId", id}}).first, 409);  // no package yet
  // The package fixes the price: "P39" is what makes the amount "39.00" further down.
  EXPECT_EQ(post("/web/api/order/package", {{"sysOrderId", id}, {"packageId", "P39"}}).first, 200);
  // The upload needs the three identity photos as Base64 JPEG and a face verification's livingId.
  auto ctx = platform::ImageContext::begin({64, 40}, true, 1);
  const std::string jpeg = platform::base64::encode(platform::encodeJPEG(*ctx->takeImage(), 0.5).value());
  const Json photos = {{"portrait", jpeg}, {"emblem", jpeg}, {"inHand", jpeg}};
  Json notJpeg = photos;
  // Valid Base64 of bytes that are not a JPEG, so the refusal must come from looking at the
  // decoded content.
  notJpeg["emblem"] = platform::base64::encode(std::string("GIF89a"));
  Json missing = photos;
  missing.erase("inHand");
  // Two kinds of refusal: 400 when the photos are absent, incomplete or not JPEG, even with a
  // livingId present, and 409 when the photos are in order but the face verification is not.
  const std::pair<Json, int> refused[] = {
      {{{"sysOrderId", id}, {"name", "张三"}, {"livingId", "L1"}}, 400},
      {{{"sysOrderId", id}, {"photos", missing}, {"livingId", "L1"}}, 400},
      {{{"sysOrderId", id}, {"photos", notJpeg}, {"livingId", "L1"}}, 400},
      {{{"sysOrderId", id}, {"photos", "x"}, {"livingId", "L1"}}, 400},
      {{{"sysOrderId", id}, {"photos", photos}}, 409},
      {{{"sysOrderId", id}, {"photos", photos}, {"livingId", ""}}, 409},
  };
  for (const auto& [body, code] : refused) EXPECT_EQ(post("/web/api/order/upload", body).first, code) << body.dump();
  // None of the refused uploads may move the order on; it still stands where choosing the package
  // left it.
  EXPECT_EQ(post("/web/api/order/status", {{"sysOrderId", id}}).second["status"], "PACKAGE_SELECTED");
  EXPECT_EQ(post("/web/api/order/upload", {{"sysOrderId", id}, {"name", "张三"}, {"photos", photos}, {"livingId", "L1"}}).first, 200);
  EXPECT_EQ(post("/web/api/order/status", {{"sysOrderId", id}}).second["amount"], "39.00");

  // A transaction the payment service did not issue for this order and amount is refused.
  EXPECT_EQ(post("/web/api/order/paid", {{"sysOrderId", id}, {"transactionId", "wx0000"}}).first, 402);
  // A genuine transaction for the right order but for 19.00 instead of 39.00, so the refusal that
  // follows shows that the amount is compared too.
  auto confirm = payClient->Post("/pay/api/confirm", Json({{"orderId", id}, {"amount", "19.00"}}).dump(), "application/json");
  ASSERT_TRUE(confirm);
  std::string wrongAmount = Json::parse(confirm->body)["transactionId"];
  EXPECT_EQ(post("/web/api/order/paid", {{"sysOrderId", id}, {"transactionId", wrongAmount}}).first, 402);
  // The card number is the one accepted at the end, so the 409 is due to the missing payment
  // alone.
  EXPECT_EQ(post("/web/api/order/activate", {{"sysOrderId", id}, {"iccid", "89860012345678901234"}}).first, 409);

  confirm = payClient->Post("/pay/api/confirm", Json({{"orderId", id}, {"amount", "39.00"}}).dump(), "application/json");
  ASSERT_TRUE(confirm);
  std::string tx = Json::parse(confirm->body)["transactionId"];
  EXPECT_EQ(post("/web/api/order/paid", {{"sysOrderId", id}, {"transactionId", tx}}).second["status"], "PAID");
  // No request came between the payment and this one, so the order goes from PAID to AUDIT_PASSED
  // without the client doing anything.
  EXPECT_EQ(post("/web/api/order/status", {{"sysOrderId", id}}).second["status"], "AUDIT_PASSED");
  // Now that the order is paid, the state no longer stands in the way and the short card number
  // itself is refused, with 400 instead of 409.
  EXPECT_EQ(post("/web/api/order/activate", {{"sysOrderId", id}, {"iccid", "8986"}}).first, 400);
  auto [activated, answer] = post("/web/api/order/activate", {{"sysOrderId", id}, {"iccid", "89860012345678901234"}});
  EXPECT_EQ(activated, 200);
  EXPECT_EQ(answer["number"], "17055501234");
  // An activated order can no longer be cancelled.
  EXPECT_EQ(post("/web/api/order/cancel", {{"sysOrderId", id}}).first, 409);
  EXPECT_EQ(post("/web/api/order/status", {{"sysOrderId", "S-none"}}).first, 404);
}

TEST_F(FlowServiceTest, ThePaymentPageWantsTheMerchantsRefererAndReturnAddress) {
  // The return address has a query of its own, so it is percent-encoded to travel as a single
  // parameter of the payment page's address.
  std::string back = platform::percentEncode(service->baseURL() + "/web/api/pay/return?sysOrderId=S1");
  std::string path = "/pay/h5.html?orderId=S1&amount=1.00&redirect_url=" + back;
  // Must stay the first page request of the test, because the last check looks at the first
  // Referer the service recorded.
  auto noReferer = payClient->Get(path.c_str());
  ASSERT_TRUE(noReferer);
  EXPECT_EQ(noReferer->body.find("确认支付"), std::string::npos);
  httplib::Headers merchant = {{"Referer", service->baseURL() + "/"}};
  auto page = payClient->Get(path.c_str(), merchant);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("确认支付"), std::string::npos);
  // Values from the address cannot close the page's script.
  auto hostile = payClient->Get(("/pay/h5.html?orderId=%3C%2Fscript%3E%3Cscript%3Ealert(1)&amount=1&redirect_url=" + back).c_str(),
                                merchant);
  ASSERT_TRUE(hostile);
  // The order id decodes to a closing script tag followed by a new one, and that sequence must not
  // appear in the page as it stands.
  EXPECT_EQ(hostile->body.find("</script><script>alert"), std::string::npos);
  // No return to anyone but the merchant.
  auto elsewhere = payClient->Get("/pay/h5.html?orderId=S1&amount=1&redirect_url=https%3A%2F%2Fevil.test%2F", merchant);
  ASSERT_TRUE(elsewhere);
  // This request carries the merchant's Referer and is still refused, so the return address is
  // checked on its own.
  EXPECT_EQ(elsewhere->status, 400);
  EXPECT_EQ(pay->pageReferers().front(), "");
}

}  // namespace
