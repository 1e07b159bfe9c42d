// brivan-card-service: the reference card-opening service as a program, with everything the demo's
// open-card flow uses: the order-detail endpoint, the flow's pages and their endpoints ("/web/sdk/…",
// "/web/api/…") and the WeChat Pay pages that take the payments (on an address of their own).
//
//   brivan-card-service [--host 127.0.0.1] [--port 8443] [--db state.sqlite] [--web-root DIR]
//                       [--pay-host 127.0.0.2] [--pay-port 0] [--alipay-gateway https://HOST]
//                       [--audit-delay SECONDS] [--per-address N] [--register APPID:APPKEY]... [--order APPID:ORDERID:JSON]...
//
// Runs until interrupted (SIGINT or SIGTERM). The keys of --register are read from the command
// line or from the environment variable BRIVAN_CARD_SERVICE_APPS (same form, separated by ";"), and
// are never printed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "services/flow/FlowServices.h"

namespace {
// The handler does nothing but set this flag, since a signal handler may safely do very little;
// volatile sig_atomic_t is the type the standard lets it write. The loop at the end of main polls
// it.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Cuts at the first colon only, so the second part may hold colons itself: "app:o1:{"a":1}" gives
// "app" and "o1:{"a":1}". Without a colon, or with an empty first part, it returns false and
// leaves a and b untouched; an empty second part is accepted.
bool splitOnce(const std::string& s, std::string& a, std::string& b) {
  auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  a = s.substr(0, colon);
  b = s.substr(colon + 1);
  return true;
}

const char* const kUsage =
    "usage: brivan-card-service [options]\n"
    "  --host H              address of the card-opening service (127.0.0.1)\n"
    "  --port P              its port (8443; 0: a free one)\n"
    "  --db FILE             SQLite state (default: in memory)\n"
    "  --web-root DIR        the flow's pages (default: the pages built in)\n"
    "  --pay-host H          address of the WeChat Pay pages (127.0.0.2)\n"
    "  --pay-port P          their port (0: a free one)\n"
    "  --alipay-gateway URL  the Alipay gateway the pages link to (none)\n"
    "  --audit-delay S       seconds from payment to review passed (0)\n"
    "  --per-address N       open connections one client address may have (128)\n"
    "  --register ID:KEY     a registered application (also BRIVAN_CARD_SERVICE_APPS=ID:KEY;...)\n"
    "  --order ID:ORDER:JSON an order of an application with its fields\n"
    "  --help                this text\n"
    "The kit reaches it with BVKServiceBaseURL=https://H:P and BVKWeChatPayHost=<pay host:port>;\n"
    "both use the test PKI's server certificate, and the service requires the kit's client certificate.\n";
}  // namespace

int main(int argc, char** argv) {
  brivan::service::CardServiceOptions options;
  options.port = 8443;
  options.keptRequestBytes = 0;  // a program keeps no request records
  brivan::service::WeChatPayServiceOptions payOptions;
  brivan::service::FlowPagesOptions flow;
  std::vector<std::pair<std::string, std::string>> apps;
  std::vector<std::string> orders;
  if (const char* env = std::getenv("BRIVAN_CARD_SERVICE_APPS")) {
    std::string all = env;
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find(';', start);
      std::string one = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string id, key;
      if (splitOnce(one, id, key)) apps.emplace_back(id, key);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--host") options.host = value();
    else if (arg == "--port") options.port = std::atoi(value().c_str());
    else if (arg == "--db") options.databasePath = value();
    else if (arg == "--web-root") options.webRoot = value();
    else if (arg == "--pay-host") payOptions.host = value();
    else if (arg == "--pay-port") payOptions.port = std::atoi(value().c_str());
    else if (arg == "--alipay-gateway") flow.alipayGateway = value();
    else if (arg == "--audit-delay") flow.auditDelaySeconds = std::atof(value().c_str());
    else if (arg == "--per-address") options.limits.maxConnectionsPerAddress = std::strtoul(value().c_str(), nullptr, 10);
    else if (arg == "--register") {
      std::string id, key;
      if (!splitOnce(value(), id, key)) {
        std::fprintf(stderr, "--register takes APPID:APPKEY\n");
        return 2;
      }
      apps.emplace_back(id, key);
    } else if (arg == "--order") orders.push_back(value());
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  std::string why;
  brivan::service::FlowServices services;
  if (!services.start(flow, options, payOptions, &why)) {
    std::fprintf(stderr, "brivan-card-service: %s\n", why.c_str());
    return 1;
  }
  for (const auto& [id, key] : apps) services.card->registerApp(id, key);
  for (const auto& o : orders) {
    std::string appId, rest, orderId, json;
    if (!splitOnce(o, appId, rest) || !splitOnce(rest, orderId, json)) {
      std::fprintf(stderr, "--order takes APPID:ORDERID:JSON\n");
      return 2;
    }
    auto fields = platform::json::parse(json);
    if (!fields.ok() || !fields->is_object()) {
      std::fprintf(stderr, "the order fields are not a JSON object\n");
      return 2;
    }
    services.card->addOrder(appId, orderId, fields.value());
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("brivan-card-service listening on %s (%zu applications)\n", services.card->baseURL().c_str(),
              apps.size());
  std::printf("WeChat Pay pages on %s\n", services.pay->baseURL().c_str());
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  services.card->stop();
  services.pay->stop();
  return 0;
}
