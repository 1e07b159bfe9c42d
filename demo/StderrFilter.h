// What the demo's processes print on standard error, with the lines a person can do nothing about
// left out: the web engine's processes warning that there is no accessibility bus, and the sound
// library's complaints on a machine without a sound card. Everything else, errors included, goes
// through unchanged.
//
//   demo::StderrFilter::install();   // first thing in main: the web processes inherit it
//   ...
//   demo::StderrFilter::uninstall(); // before exit: what is still in the pipe is written out
//
// Threading: install and uninstall from the main thread; the filter runs on a thread of its own.
#pragma once

#include <string>
#include <string_view>

namespace demo {

// The line-by-line rule, apart from the pipe so that it can be checked.
class NoiseFilter {
 public:
  // Takes the bytes read so far and returns what is to be written out now.
  std::string feed(std::string_view bytes);
  // What is left when the stream ends.
  std::string finish();
  static bool isNoise(std::string_view line);

 private:
  std::string take(std::string_view line);
  std::string m_partial;
  bool m_heldBlank = false;  // GLib puts a blank line before each warning: held until we know
};

class StderrFilter {
 public:
  static void install();
  static void uninstall();
};

}  // namespace demo
