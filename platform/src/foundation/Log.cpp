/*
 * Writes log lines to stderr and, if one is set, to a sink function. The threshold sits in an
 * atomic that is filled from the settings on first use, so a message below it is dropped without
 * taking the sink lock. One mutex covers both the output and the sink, which lets the sink be
 * replaced while other threads log.
 */
#include "platform/foundation/Log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/foundation/Settings.h"

namespace platform::log {

namespace {

// -1 means not loaded yet; the first call of enabled then reads the setting.
std::atomic<int> g_level{-1};
std::mutex g_sinkMutex;
std::function<void(Level, std::string_view, std::string_view)> g_sink;

// Unknown, misspelled or empty text counts as Warning.
Level parseLevel(const std::string& s) {
  if (s == "debug") return Level::Debug;
  if (s == "info") return Level::Info;
  if (s == "error") return Level::Error;
  if (s == "off" || s == "none") return Level::Off;
  return Level::Warning;
}

const char* name(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    default: return "";
  }
}

}  // namespace

void refreshLevel() { g_level = static_cast<int>(parseLevel(Settings::shared().get(settings::kLogLevel))); }

bool enabled(Level level) {
  if (g_level.load() < 0) refreshLevel();
  // Relies on the values of Level rising with severity and on Off lying above Error.
  return static_cast<int>(level) >= g_level.load();
}

void write(Level level, std::string_view tag, std::string_view message) {
  if (!enabled(level)) return;
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  std::fprintf(stderr, "[%s] %.*s: %.*s\n", name(level), static_cast<int>(tag.size()), tag.data(),
               static_cast<int>(message.size()), message.data());
  // The sink runs with g_sinkMutex held, so it must neither write an enabled message nor replace
  // the sink, or the thread would block on itself.
  if (g_sink) g_sink(level, tag, message);
}

std::string excerpt(std::string_view text, std::size_t maxBytes) {
  std::string out;
  std::size_t shown = std::min(text.size(), maxBytes);
  // Never end inside a UTF-8 sequence.
  if (shown < text.size())
    while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
  out.reserve(shown + 16);
  for (std::size_t i = 0; i < shown; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // The backslash is doubled so that a literal backslash followed by n can be told from an
      // escaped line break.
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (shown < text.size()) out += "…(" + std::to_string(text.size()) + " bytes)";
  return out;
}

void setSinkForTesting(std::function<void(Level, std::string_view, std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = std::move(sink);
}

}  // namespace platform::log
