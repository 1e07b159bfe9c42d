// A host may return from main with a capture screen up: the process must end normally, however
// the static objects of the kit, the platform and the libraries below are torn down. Each case runs
// ExitWithScreenHost.cpp as a child process, a few times, since the order of teardown is the same
// every run but what it touches in freed memory need not be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  bool timedOut = false;
  std::string output;  // stdout and stderr
};

Outcome runHost(const std::string& screen, std::chrono::seconds deadline) {
  Outcome outcome;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::string program = BRIVAN_EXIT_HOST;
  char* argv[] = {program.data(), const_cast<char*>(screen.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    outcome.output = "cannot start " + program;
    return outcome;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      ::kill(pid, SIGKILL);  // our own child, by its id
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the child has closed its end: it is exiting
    outcome.output.append(buffer, size_t(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = status;
  return outcome;
}

TEST(ExitWithScreen, AHostReturningFromMainWithACaptureScreenUpExitsCleanly) {
  for (const char* screen : {"card", "live"}) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::string(screen) + ", run " + std::to_string(run));
      const Outcome o = runHost(screen, std::chrono::seconds(90));
      ASSERT_FALSE(o.timedOut) << o.output;
      ASSERT_TRUE(WIFEXITED(o.status)) << (WIFSIGNALED(o.status) ? "killed by signal " + std::to_string(WTERMSIG(o.status)) : "")
                                       << "\n" << o.output;
      EXPECT_EQ(WEXITSTATUS(o.status), 0) << o.output;
      EXPECT_EQ(o.output.find("AddressSanitizer"), std::string::npos) << o.output;
      EXPECT_EQ(o.output.find("malloc"), std::string::npos) << o.output;
    }
  }
}

}  // namespace
