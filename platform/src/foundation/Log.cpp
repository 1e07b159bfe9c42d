#include "platform/foundation/Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/foundation/Settings.h"

namespace platform::log {

namespace {

std::atomic<int> g_level{-1};
std::mutex g_sinkMutex;
std::function<void(Level, std::string_view, std::string_view)> g_sink;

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
  return static_cast<int>(level) >= g_level.load();
}

void write(Level level, std::string_view tag, std::string_view message) {
  if (!enabled(level)) return;
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  std::fprintf(stderr, "[%s] %.*s: %.*s\n", name(level), static_cast<int>(tag.size()), tag.data(),
               static_cast<int>(message.size()), message.data());
  if (g_sink) g_sink(level, tag, message);
}

void setSinkForTesting(std::function<void(Level, std::string_view, std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = std::move(sink);
}

}  // namespace platform::log
