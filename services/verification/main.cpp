// brivan-verification-service: the reference verification service as a program, serving what the
// demo's bindings use: the call endpoint "/yvsdk/call" and the stored uploads "/yvsdk/file/<id>".
//
//   brivan-verification-service --app-id ID [--app-secret SECRET] [--address 127.0.0.1] [--port 9527]
//                               [--cert server.pem --key server.key] [--db state.sqlite] [--per-address N]
//
// The application id and secret have no built-in value; the secret may come from the environment
// (BRIVAN_YV_APP_SECRET) so that it does not show in the process list. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <semaphore.h>

#include "VerificationService.h"

namespace {
sem_t g_stop;
void onSignal(int) { sem_post(&g_stop); }
}  // namespace

const char* const kUsage =
    "usage: brivan-verification-service --app-id ID [options]\n"
    "  --app-id ID           the application the service knows\n"
    "  --app-secret S        its secret (better: BRIVAN_YV_APP_SECRET in the environment)\n"
    "  --address A           address to listen on (127.0.0.1)\n"
    "  --port P              port (9527, where the kit calls; 0: a free one)\n"
    "  --cert FILE --key FILE  server certificate and key (default: the test PKI's server.pem/.key)\n"
    "  --db FILE             SQLite state (default: in memory)\n"
    "  --check-reads N       member-detail reads until parts being checked pass (1)\n"
    "  --session-hours H     lifetime of a session (24)\n"
    "  --per-address N       open connections one client address may have (128)\n"
    "  --help                this text\n"
    "The kit reaches it with YVHostName=<address> (port 9527).\n";

int main(int argc, char** argv) {
  brivan::services::VerificationServiceOptions options;
  options.keptCallBytes = 0;  // a program keeps no call records
  options.certificateFile = std::string(BRIVAN_VERIFICATION_PKI_DIR) + "/server.pem";
  options.privateKeyFile = std::string(BRIVAN_VERIFICATION_PKI_DIR) + "/server.key";
  if (const char* secret = std::getenv("BRIVAN_YV_APP_SECRET")) options.appSecret = secret;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
  }
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) {
      std::cerr << argv[i] << " needs a value\n" << kUsage;
      return 2;
    }
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--address") options.address = value;
    else if (name == "--port") options.port = std::atoi(value.c_str());
    else if (name == "--cert") options.certificateFile = value;
    else if (name == "--key") options.privateKeyFile = value;
    else if (name == "--db") options.databaseFile = value;
    else if (name == "--app-id") options.appId = value;
    else if (name == "--app-secret") options.appSecret = value;
    else if (name == "--check-reads") options.checkReadsUntilPassed = std::atoi(value.c_str());
    else if (name == "--session-hours") options.sessionLifetimeSeconds = std::atof(value.c_str()) * 3600;
    else if (name == "--per-address") options.limits.maxConnectionsPerAddress = std::strtoul(value.c_str(), nullptr, 10);
    else {
      std::cerr << "unknown option " << name << "\n" << kUsage;
      return 2;
    }
  }
  if (options.appId.empty() || options.appSecret.empty()) {
    std::cerr << "an application id and secret are needed\n" << kUsage;
    return 2;
  }
  sem_init(&g_stop, 0, 0);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::string error;
  auto service = brivan::services::VerificationService::start(options, &error);
  if (!service) {
    std::cerr << "cannot start: " << error << "\n";
    return 1;
  }
  std::cout << "verification service on " << service->baseURL() << "/yvsdk/call" << std::endl;
  while (sem_wait(&g_stop) != 0) {
  }
  service->stop();
  return 0;
}
