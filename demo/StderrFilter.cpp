#include "StderrFilter.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

namespace demo {

bool NoiseFilter::isNoise(std::string_view line) {
  // WebKit's web process, sandboxed, when no accessibility bus can be reached.
  if (line.find("Can't connect to a11y bus") != std::string_view::npos) return true;
  if (line.find("Can't find a11y bus") != std::string_view::npos) return true;
  // libasound on a machine without a sound card, while GStreamer probes its devices.
  if (line.rfind("ALSA lib ", 0) == 0) return true;
  return false;
}

std::string NoiseFilter::take(std::string_view line) {
  std::string out;
  if (line.empty()) {
    if (m_heldBlank) out += '\n';
    m_heldBlank = true;
    return out;
  }
  const bool noise = isNoise(line);
  if (m_heldBlank && !noise) out += '\n';
  m_heldBlank = false;
  if (!noise) {
    out.append(line);
    out += '\n';
  }
  return out;
}

std::string NoiseFilter::feed(std::string_view bytes) {
  std::string out;
  m_partial.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; (nl = m_partial.find('\n', start)) != std::string::npos; start = nl + 1)
    out += take(std::string_view(m_partial).substr(start, nl - start));
  m_partial.erase(0, start);
  return out;
}

std::string NoiseFilter::finish() {
  std::string out;
  if (!m_partial.empty()) {
    const bool noise = isNoise(m_partial);
    if (m_heldBlank && !noise) out += '\n';
    m_heldBlank = false;
    if (!noise) out += m_partial;
    m_partial.clear();
  }
  if (m_heldBlank) out += '\n';
  m_heldBlank = false;
  return out;
}

namespace {

int g_original = -1;   // the real standard error
int g_readEnd = -1;
std::thread g_reader;
std::atomic<bool> g_stopping{false};

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void readLoop() {
  NoiseFilter filter;
  char buf[4096];
  auto quietSince = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p{g_readEnd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r > 0) {
      ssize_t n = ::read(g_readEnd, buf, sizeof buf);
      if (n <= 0) break;  // every writer has gone
      writeAll(g_original, filter.feed(std::string_view(buf, static_cast<std::size_t>(n))));
      quietSince = std::chrono::steady_clock::now();
      continue;
    }
    // Once the demo is leaving, web processes that still hold the pipe are not waited for long.
    if (g_stopping && std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(100)) break;
  }
  writeAll(g_original, filter.finish());
}

}  // namespace

void StderrFilter::install() {
  if (g_original >= 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  g_original = ::dup(STDERR_FILENO);
  if (g_original < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (g_original >= 0) ::close(g_original);
    g_original = -1;
    return;
  }
  ::close(fds[1]);
  g_readEnd = fds[0];
  g_reader = std::thread(readLoop);
}

void StderrFilter::uninstall() {
  if (g_original < 0) return;
  std::fflush(stderr);
  ::dup2(g_original, STDERR_FILENO);  // our own end of the pipe is closed with this
  g_stopping = true;
  g_reader.join();
  ::close(g_readEnd);
  ::close(g_original);
  g_original = g_readEnd = -1;
}

}  // namespace demo
