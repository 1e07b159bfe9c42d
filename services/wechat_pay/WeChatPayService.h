// A loopback stand-in for WeChat Pay's web payment pages, for tests and the demo: an HTTPS server
// (test PKI) on its own loopback address whose page "/pay/h5.html" takes an order's payment and
// hands back to the merchant's page. Like the real service it refuses to take a payment when the
// page was not opened from the merchant's site (the "Referer" header).
//
//   brivan::service::WeChatPayServiceOptions options;
//   options.merchantReferer = cardService->baseURL() + "/";
//   auto pay = brivan::service::WeChatPayService::start(options);
//   platform::Settings::shared().set(platform::settings::kWeChatPayHost, pay->hostAndPort());
//
// Pages:
//   GET  /pay/h5.html?orderId=…&amount=…&redirect_url=…   the payment page ("确认支付")
//   POST /pay/api/confirm {"orderId","amount"}              → {"transactionId"}
// After confirming, the page tries the WeChat app ("weixin://wap/pay?…") and offers a link back to
// redirect_url with "&transactionId=…". verifyTransaction() lets the merchant's service check it.
// Threading: start/stop and queries from any thread; the server runs on its own threads.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

namespace brivan::service {

struct WeChatPayServiceOptions {
  std::string host = "127.0.0.2";
  int port = 0;                    // 0: a free port
  std::string certificateFile;     // default: the test PKI's server.pem / server.key
  std::string privateKeyFile;
  std::string merchantReferer;     // the Referer a payment page must come with; empty: any
};

class WeChatPayService {
 public:
  static std::unique_ptr<WeChatPayService> start(WeChatPayServiceOptions options, std::string* error = nullptr);
  ~WeChatPayService();
  void stop();

  // "127.0.0.2:port": what BVKWeChatPayHost is set to.
  std::string hostAndPort() const;
  // "https://127.0.0.2:port".
  std::string baseURL() const;
  httplib::SSLServer& server();

  // Whether the id was issued by this service for that order and amount.
  bool verifyTransaction(const std::string& orderId, const std::string& amount, const std::string& transactionId) const;
  // The Referer header of the last 256 payment page requests ("" when absent), in order.
  std::vector<std::string> pageReferers() const;
  int confirmedPayments() const;

  struct Impl;

 private:
  WeChatPayService();
  std::unique_ptr<Impl> m_impl;
};

}  // namespace brivan::service
