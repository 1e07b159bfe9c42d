#include "services/wechat_pay/WeChatPayService.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "services/common/GuardedServer.h"

namespace brivan::service {

namespace {

// A value placed inside a <script> element: JSON text that cannot close the element.
std::string scriptValue(const std::string& text) {
  // The result includes its quotes, so the template's placeholders stand bare. Non-ASCII
  // characters are escaped, and invalid UTF-8, which a query parameter may carry, is replaced
  // instead of raising an exception.
  std::string json = nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// The script writes order and amount through textContent, so they are never parsed as HTML. It
// appends transactionId to BACK with '?' or, when BACK already has a query, with '&'.
constexpr const char* kPage = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>微信支付</title>
<style>
body { margin: 0; font-family: "Noto Sans CJK SC", sans-serif; background: #ededed; color: #111; }
.head { background: #07c160; color: #fff; padding: 14px 16px; font-size: 18px; }
.box { background: #fff; margin: 12px; border-radius: 8px; padding: 16px; text-align: center; }
.amount { font-size: 34px; margin: 10px 0; }
button, a.done { display: block; width: 100%; box-sizing: border-box; background: #07c160; color: #fff; border: 0;
  border-radius: 6px; padding: 12px; font-size: 17px; margin-top: 12px; text-decoration: none; text-align: center; }
#status { color: #fa5151; margin-top: 10px; }
</style>
<script>
  var ORDER = @ORDER@, AMOUNT = @AMOUNT@, BACK = @BACK@;
  function confirmPay() {
    document.getElementById('confirm').disabled = true;
    fetch('/pay/api/confirm', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                body: JSON.stringify({ orderId: ORDER, amount: AMOUNT }) })
      .then(function (r) { return r.json(); })
      .then(function (answer) {
        document.getElementById('status').textContent = '支付成功';
        var done = document.getElementById('done');
        done.href = BACK + (BACK.indexOf('?') < 0 ? '?' : '&') + 'transactionId=' + encodeURIComponent(answer.transactionId);
        done.style.display = 'block';
        document.documentElement.setAttribute('data-paid', 'true');
        // Hand the payment to the WeChat app, as the real page does.
        location.href = 'weixin://wap/pay?prepay_id=' + encodeURIComponent(answer.transactionId);
      });
  }
</script>
</head>
<body>
<div class="head">微信支付</div>
<div class="box">
  <div>订单 <span id="order"></span></div>
  <div class="amount">￥<span id="amount"></span></div>
  <button id="confirm" onclick="confirmPay()">确认支付</button>
  <a id="done" class="done" style="display:none" href="#">已完成支付，返回商户</a>
  <div id="status"></div>
</div>
<script>
  document.getElementById('order').textContent = ORDER;
  document.getElementById('amount').textContent = AMOUNT;
</script>
</body>
</html>
)HTML";

constexpr const char* kRefused = R"HTML(<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>微信支付</title></head>
<body><div id="status">支付请求来源校验失败，请从商户页面重新发起支付</div></body></html>
)HTML";

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

struct WeChatPayService::Impl {
  WeChatPayServiceOptions options;
  std::unique_ptr<GuardedServer> server;
  // Must be joined before Impl is destroyed, since destroying a joinable std::thread terminates
  // the program.
  std::thread thread;
  // The port really bound, which differs from options.port when that is 0.
  int port = 0;
  // Drawn afresh for each service, so ids from an earlier run do not verify.
  unsigned char secret[32] = {};
  mutable std::mutex mutex;
  std::vector<std::string> referers;
  int confirmed = 0;

  // The id is "wx" plus the first 16 of the 32 MAC bytes in hex, 34 characters in all. The same
  // order and amount give the same id each time. The amount counts as text: "9.9" and "9.90" give
  // different ids.
  std::string transactionFor(const std::string& orderId, const std::string& amount) const {
    std::string message = orderId + "|" + amount;
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret, sizeof secret, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
         mac, &length);
    static const char* hex = "0123456789abcdef";
    std::string out = "wx";
    for (unsigned int i = 0; i < 16 && i < length; ++i) {
      // High half first: byte 0xa7 gives 'a', then '7'.
      out += hex[mac[i] >> 4];
      out += hex[mac[i] & 15];
    }
    return out;
  }

  // The merchant's pages only: the page is no open redirect.
  bool isMerchantAddress(const std::string& url) const {
    // rfind with position 0 can match only at the start, which makes it a prefix test. An empty
    // merchantReferer leaves https as the sole condition.
    if (url.rfind("https://", 0) != 0) return false;
    return options.merchantReferer.empty() || url.rfind(options.merchantReferer, 0) == 0;
  }
};

WeChatPayService::WeChatPayService() : m_impl(std::make_unique<Impl>()) {}

WeChatPayService::~WeChatPayService() {
  // The handlers must have ended before the secret they use is wiped. OPENSSL_cleanse is used
  // because a plain memset before freeing may be optimised away.
  stop();
  OPENSSL_cleanse(m_impl->secret, sizeof m_impl->secret);
}

std::unique_ptr<WeChatPayService> WeChatPayService::start(WeChatPayServiceOptions options, std::string* error) {
  std::unique_ptr<WeChatPayService> service(new WeChatPayService());
  Impl& d = *service->m_impl;
  std::string pki = BRIVAN_WECHATPAY_PKI_DIR;
  if (options.certificateFile.empty()) options.certificateFile = pki + "/server.pem";
  if (options.privateKeyFile.empty()) options.privateKeyFile = pki + "/server.key";
  d.options = options;
  if (RAND_bytes(d.secret, sizeof d.secret) != 1) {
    if (error) *error = "no random bytes";
    return nullptr;
  }
  d.server = GuardedServer::create(options.certificateFile, options.privateKeyFile, "", ServerLimits{});
  if (!d.server->is_valid()) {
    if (error) *error = "certificate or key not usable: " + options.certificateFile;
    return nullptr;
  }
  d.server->set_payload_max_length(64 * 1024);
  // Browsers keep idle connections; do not let them hold up stop().
  d.server->set_keep_alive_timeout(1);
  Impl* impl = &d;  // the server stops before the service goes
  d.server->Get("/pay/h5.html", [impl](const httplib::Request& req, httplib::Response& res) {
    std::string referer = req.get_header_value("Referer");
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      impl->referers.push_back(referer);
      if (impl->referers.size() > 256) impl->referers.erase(impl->referers.begin());
    }
    std::string back = req.get_param_value("redirect_url");
    if (!impl->options.merchantReferer.empty() && referer != impl->options.merchantReferer) {
      res.set_content(kRefused, "text/html; charset=utf-8");
      return;
    }
    if (!impl->isMerchantAddress(back)) {
      res.status = 400;
      res.set_content(kRefused, "text/html; charset=utf-8");
      return;
    }
    std::string page = kPage;
    page = replaceAll(page, "@ORDER@", scriptValue(req.get_param_value("orderId")));
    page = replaceAll(page, "@AMOUNT@", scriptValue(req.get_param_value("amount")));
    page = replaceAll(page, "@BACK@", scriptValue(back));
    res.set_content(page, "text/html; charset=utf-8");
  });
  d.server->Post("/pay/api/confirm", [impl](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("orderId", nlohmann::json()).is_string() ||
        !body.value("amount", nlohmann::json()).is_string()) {
      res.status = 400;
      res.set_content(R"({"message":"bad request"})", "application/json");
      return;
    }
    std::string tx = impl->transactionFor(body["orderId"].get<std::string>(), body["amount"].get<std::string>());
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      ++impl->confirmed;
    }
    res.set_content(nlohmann::json({{"transactionId", tx}}).dump(), "application/json");
  });
  if (options.port > 0) {
    d.port = d.server->bind_to_port(options.host, options.port) ? options.port : -1;
  } else {
    d.port = d.server->bind_to_any_port(options.host);
  }
  if (d.port <= 0) {
    if (error) *error = "cannot listen on " + options.host;
    return nullptr;
  }
  d.server->listening();
  d.thread = std::thread([impl] { impl->server->listen_after_bind(); });
  for (int i = 0; i < 400 && !d.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return service;
}

void WeChatPayService::stop() {
  // The check makes a repeated call harmless, such as an explicit stop() followed by the
  // destructor.
  if (m_impl->thread.joinable()) {
    m_impl->server->stop();
    m_impl->thread.join();
  }
}

std::string WeChatPayService::hostAndPort() const { return m_impl->options.host + ":" + std::to_string(m_impl->port); }
std::string WeChatPayService::baseURL() const { return "https://" + hostAndPort(); }
httplib::SSLServer& WeChatPayService::server() { return *m_impl->server; }

bool WeChatPayService::verifyTransaction(const std::string& orderId, const std::string& amount,
                                         const std::string& transactionId) const {
  // Only the id is checked, not whether a confirmation was counted. Lengths are compared first
  // because CRYPTO_memcmp reads the same number of bytes from both; its running time does not
  // reveal where they differ.
  std::string expected = m_impl->transactionFor(orderId, amount);
  return expected.size() == transactionId.size() &&
         CRYPTO_memcmp(expected.data(), transactionId.data(), expected.size()) == 0;
}

// Returns a copy, oldest first, because handlers may change the list once the lock is released.
std::vector<std::string> WeChatPayService::pageReferers() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->referers;
}

int WeChatPayService::confirmedPayments() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->confirmed;
}

}  // namespace brivan::service
