// The demo is a list of steps; each area adds its own in a Demo<Area>.cpp file with
// BRIVAN_DEMO_STEP(order, "name") { ...; return true; }. Steps run in ascending order on the main
// thread; the demo exits non-zero when one fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace demo {

struct Step {
  int order;
  std::string name;
  std::function<bool()> run;
};

std::vector<Step>& steps();

struct Registrar {
  Registrar(int order, std::string name, std::function<bool()> run) {
    steps().push_back({order, std::move(name), std::move(run)});
  }
};

// Where the demo writes what it produces (screenshots, files): build/<preset>/demo-output.
std::string outputDirectory();

}  // namespace demo

#define BRIVAN_DEMO_CONCAT2(a, b) a##b
#define BRIVAN_DEMO_CONCAT(a, b) BRIVAN_DEMO_CONCAT2(a, b)
#define BRIVAN_DEMO_STEP(order, name)                                                        \
  static bool BRIVAN_DEMO_CONCAT(demoStep_, __LINE__)();                                   \
  static ::demo::Registrar BRIVAN_DEMO_CONCAT(demoRegistrar_, __LINE__)(                   \
      order, name, &BRIVAN_DEMO_CONCAT(demoStep_, __LINE__));                                \
  static bool BRIVAN_DEMO_CONCAT(demoStep_, __LINE__)()
