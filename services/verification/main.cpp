// brivan-verification-service: the reference verification service as a program.
//
//   brivan-verification-service --address 127.0.0.1 --cert server.pem --key server.key [--db state.sqlite]
//                               [--app-id ID --app-secret SECRET] [--port 9527]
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

int main(int argc, char** argv) {
  brivan::services::VerificationServiceOptions options;
  if (const char* secret = std::getenv("BRIVAN_YV_APP_SECRET")) options.appSecret = secret;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--address") options.address = value;
    else if (name == "--port") options.port = std::atoi(value.c_str());
    else if (name == "--cert") options.certificateFile = value;
    else if (name == "--key") options.privateKeyFile = value;
    else if (name == "--db") options.databaseFile = value;
    else if (name == "--app-id") options.appId = value;
    else if (name == "--app-secret") options.appSecret = value;
    else if (name == "--check-reads") options.checkReadsUntilPassed = std::atoi(value.c_str());
    else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  if (options.certificateFile.empty() || options.privateKeyFile.empty() || options.appId.empty() ||
      options.appSecret.empty()) {
    std::cerr << "usage: " << argv[0]
              << " --address A --cert server.pem --key server.key --app-id ID [--app-secret S] [--db file]\n";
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
