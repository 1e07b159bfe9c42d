// brivan-card-service: the reference card-opening service as a program.
//
//   brivan-card-service [--host 127.0.0.1] [--port 8443] [--db state.sqlite] [--web-root DIR]
//                       [--register APPID:APPKEY]... [--order APPID:ORDERID:JSON]...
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

#include "services/card_opening/CardService.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

bool splitOnce(const std::string& s, std::string& a, std::string& b) {
  auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  a = s.substr(0, colon);
  b = s.substr(colon + 1);
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  brivan::service::CardServiceOptions options;
  options.port = 8443;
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
    if (arg == "--host") options.host = value();
    else if (arg == "--port") options.port = std::atoi(value().c_str());
    else if (arg == "--db") options.databasePath = value();
    else if (arg == "--web-root") options.webRoot = value();
    else if (arg == "--register") {
      std::string id, key;
      if (!splitOnce(value(), id, key)) {
        std::fprintf(stderr, "--register takes APPID:APPKEY\n");
        return 2;
      }
      apps.emplace_back(id, key);
    } else if (arg == "--order") orders.push_back(value());
    else {
      std::fprintf(stderr, "usage: %s [--host H] [--port P] [--db FILE] [--web-root DIR] [--register ID:KEY] [--order ID:ORDER:JSON]\n", argv[0]);
      return 2;
    }
  }
  std::string why;
  auto service = brivan::service::CardService::start(options, &why);
  if (!service) {
    std::fprintf(stderr, "brivan-card-service: %s\n", why.c_str());
    return 1;
  }
  for (const auto& [id, key] : apps) service->registerApp(id, key);
  for (const auto& o : orders) {
    std::string appId, rest, orderId, json;
    if (!splitOnce(o, appId, rest) || !splitOnce(rest, orderId, json)) {
      std::fprintf(stderr, "--order takes APPID:ORDERID:JSON\n");
      return 2;
    }
    auto fields = platform::Json::parse(json, nullptr, false);
    if (!fields.is_object()) {
      std::fprintf(stderr, "the order fields are not a JSON object\n");
      return 2;
    }
    service->addOrder(appId, orderId, fields);
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("brivan-card-service listening on %s (%zu applications)\n", service->baseURL().c_str(), apps.size());
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  service->stop();
  return 0;
}
