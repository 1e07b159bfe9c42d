// A fresh key window with a root controller for each test, and a controller that records its
// life-cycle calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace uitest {

// Resets the shared application around each test and gives the test a new key window, and supplies
// a controller that appends its life-cycle calls to a log as "name.event". A controller named "a",
// for example, logs "a.load" from viewDidLoad. Controllers given the same log interleave their
// entries, so a test can check order across them. The log is a raw pointer that must outlive its
// controllers; null turns recording off.
class RecordingController : public platform::ViewController {
 public:
  static std::shared_ptr<RecordingController> create(std::string name, std::vector<std::string>* log) {
    auto c = std::shared_ptr<RecordingController>(new RecordingController(std::move(name), log));
    c->init();
    return c;
  }
  std::string className() const override { return "Recording:" + m_name; }
  void viewDidLoad() override { add("load"); }
  void viewWillAppear(bool) override { add("willAppear"); }
  void viewDidAppear(bool) override { add("didAppear"); }
  void viewWillDisappear(bool) override { add("willDisappear"); }
  void viewDidDisappear(bool) override { add("didDisappear"); }

 private:
  RecordingController(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}
  void add(const std::string& what) {
    if (m_log) m_log->push_back(m_name + "." + what);
  }
  std::string m_name;
  std::vector<std::string>* m_log;
};

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Application::shared().resetForTesting();
    window = platform::Window::create();
    window->makeKeyAndVisible();
  }
  // Work still pending after the test body gets one more second of loop time before the reset. The
  // body's locals are gone by then, so callbacks firing here must not use them.
  void TearDown() override {
    platform::RunLoop::main().runFor(platform::seconds(1));
    platform::Application::shared().resetForTesting();
  }
  void run(double s) { platform::RunLoop::main().runFor(platform::seconds(s)); }
  std::shared_ptr<platform::Window> window;
};

}  // namespace uitest
