// What the demo's verification jobs share: the reference verification service started on loopback
// with the kit's own credentials and the test PKI, the kit pointed at it, and the simulated person who
// reads the liveness characters aloud into the simulated microphone.
//
//   brivan::services::VerificationServiceOptions options;   // what the job wants changed
//   std::string why;
//   auto service = demo::startVerificationService(options, demo::AddressChoice::Configured, &why);
//   demo::LivenessReader reader;                              // while it lives, the person reads
//
// Threading: main thread only.
#pragma once

#include <memory>
#include <string>

#include "VerificationService.h"
#include "support/BindingScreensPerson.h"

namespace demo {

enum class AddressChoice {
  Configured,   // the kit's verification host as it stands (it keeps the host it first used)
  FreeLoopback, // that host, or the next loopback address whose port is free (nothing used it yet)
};

// Fills the certificate, the key and the credentials into `options`, starts the service at the
// verification host (see AddressChoice), points the kit's host setting at it and configures YVSDK
// with the credentials. Null, with the reason, when it does not start.
std::unique_ptr<brivan::services::VerificationService> startVerificationService(
    brivan::services::VerificationServiceOptions& options, AddressChoice choice, std::string* why);

// The simulated person before the liveness screen on top: while its microphone button is held, reads
// each character aloud as it appears (once per appearance).
class LivenessReader {
 public:
  LivenessReader();

 private:
  bindingperson::LivenessReader m_reader;
};

}  // namespace demo
