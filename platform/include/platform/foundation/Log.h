// One small logger for console lines. Debug lines are off unless the "LogLevel" setting (environment
// BRIVAN_LOG) is "debug"; warnings and errors are written by default. Never pass session ids,
// tokens, keys or secrets. Tests may capture lines with setSinkForTesting().
// Threading: any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform::log {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3, Off = 4 };

void write(Level level, std::string_view tag, std::string_view message);
inline void debug(std::string_view tag, std::string_view m) { write(Level::Debug, tag, m); }
inline void info(std::string_view tag, std::string_view m) { write(Level::Info, tag, m); }
inline void warning(std::string_view tag, std::string_view m) { write(Level::Warning, tag, m); }
inline void error(std::string_view tag, std::string_view m) { write(Level::Error, tag, m); }
bool enabled(Level level);
// Outside text (a page's, a server's) made fit for one log line: control characters escaped
// ("\n", "\x1b"), and text beyond `maxBytes` cut with a note of its full size.
std::string excerpt(std::string_view text, std::size_t maxBytes = 200);
// Re-reads the level from the settings.
void refreshLevel();

// Every line that passes the level also goes to the sink, when one is set.
void setSinkForTesting(std::function<void(Level, std::string_view tag, std::string_view message)> sink);

}  // namespace platform::log
