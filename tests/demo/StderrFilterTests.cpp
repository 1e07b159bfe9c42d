// The demo's standard-error filter: noise a person cannot act on is left out, line by line, however
// the bytes arrive; everything else passes unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StderrFilter.h"

namespace {

std::string run(const std::string& input, std::size_t chunk) {
  demo::NoiseFilter filter;
  std::string out;
  for (std::size_t i = 0; i < input.size(); i += chunk) out += filter.feed(input.substr(i, chunk));
  return out + filter.finish();
}

TEST(DemoStderrFilter, LeavesOutOnlyTheNoise) {
  struct Case {
    std::string input, expected;
  };
  const std::vector<Case> cases = {
      // GLib's warning form, with the blank line it puts before it.
      {"\n** (process:2): WARNING **: 23:08:23.997: Can't connect to a11y bus: Could not connect: No such file\n", ""},
      {"ALSA lib confmisc.c:855:(parse_card) cannot find card '0'\nALSA lib pcm.c:2664:(snd_pcm_open_noupdate) Unknown PCM default\n", ""},
      // A real error stays, blank line included.
      {"\n** (brivan-demo:7): CRITICAL **: gst_element_link: assertion failed\n",
       "\n** (brivan-demo:7): CRITICAL **: gst_element_link: assertion failed\n"},
      {"[warning] YVNetworkRequest: connection refused at 127.0.0.1:9527\n",
       "[warning] YVNetworkRequest: connection refused at 127.0.0.1:9527\n"},
      // Noise between real lines; a line that only mentions ALSA is not the library's.
      {"one\n\n** (process:2): WARNING **: Can't find a11y bus: x\ntwo\nno ALSA lib here\n",
       "one\ntwo\nno ALSA lib here\n"},
      {"\n\nthree", "\n\nthree"},
      {"last words without a line end", "last words without a line end"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, c.input.size()}) {
      EXPECT_EQ(run(c.input, chunk), c.expected) << "input [" << c.input << "] in chunks of " << chunk;
    }
  }
}

}  // namespace
