// The subprocess runner: streams, caps, environment policy, exit, signal and
// time-out texts, secrets kept from children, and hostile arguments.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/proc/run.h"

namespace ombry_core::proc {
namespace {

using namespace std::chrono_literals;

SpawnPolicy capture(std::uint64_t max_output = 1 << 20) {
  SpawnPolicy p;
  p.env = EnvPolicy::deny({});
  p.max_output = max_output;
  return p;
}

SpawnOutput sh(const std::string& script, const SpawnPolicy& policy = capture(),
               std::optional<std::string> in = std::nullopt,
               std::vector<std::pair<std::string, std::string>> extra = {}) {
  auto r = run({"/bin/sh", "-c", script}, std::move(in), std::move(extra), policy);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : SpawnOutput{};
}

TEST(Run, StandardInput) {
  // No stdin: the null device; empty stdin: a pipe that is closed at once.
  EXPECT_EQ(sh("wc -c; readlink /proc/self/fd/0").stdout, "0\n/dev/null\n");
  auto piped = sh("wc -c; readlink /proc/self/fd/0", capture(), std::string());
  EXPECT_EQ(piped.stdout.substr(0, 7), "0\npipe:");
  EXPECT_EQ(sh("cat", capture(), std::string("hello")).stdout, "hello");
  // A child that never reads a large input neither fails the run nor raises
  // SIGPIPE in this process.
  auto quick = sh("exit 0", capture(), std::string(8 << 20, 'x'));
  EXPECT_EQ(quick.status, 0);
}

TEST(Run, OutputCaps) {
  struct Case {
    int bytes;
    std::uint64_t cap;
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {100, 100, 100, false}, {101, 100, 100, true},   {0, 0, 0, false},
      {5, 0, 0, true},        {1 << 20, 10, 10, true},
  };
  for (const auto& c : cases) {
    auto out = sh("head -c " + std::to_string(c.bytes) + " /dev/zero; head -c " +
                      std::to_string(c.bytes) + " /dev/zero >&2",
                  capture(c.cap));
    EXPECT_EQ(out.stdout.size(), c.kept) << c.bytes << "/" << c.cap;
    EXPECT_EQ(out.stdout_truncated, c.truncated) << c.bytes << "/" << c.cap;
    EXPECT_EQ(out.stderr.size(), c.kept);
    EXPECT_EQ(out.stderr_truncated, c.truncated);
  }
  // Far more than the cap and than a pipe buffer: the child is never blocked.
  auto big = sh("head -c 50000000 /dev/zero", capture(1000));
  EXPECT_EQ(big.status, 0);
  EXPECT_TRUE(big.stdout_truncated);
}

TEST(Run, EnvironmentPolicy) {
  ::setenv("OMBRY_T_A", "a", 1);
  ::setenv("OMBRY_T_B", "b", 1);
  ::setenv("OMBRY_T_BAD", "\xff\xfe", 1);
  auto allow = capture();
  allow.env = EnvPolicy::allow({"OMBRY_T_BAD", "OMBRY_T_A", "OMBRY_T_UNSET", "PATH"});
  auto a = sh("env | grep ^OMBRY_T_ | sort", allow);
  EXPECT_EQ(a.stdout, "OMBRY_T_A=a\n");
  auto deny = capture();
  deny.env = EnvPolicy::deny({"OMBRY_T_A", "OMBRY_T_B"});
  auto d = sh("env | grep ^OMBRY_T_ | grep -v BAD | sort", deny, std::nullopt,
              {{"OMBRY_T_B", "extra"}, {"OMBRY_T_C", "c"}});
  EXPECT_EQ(d.stdout, "OMBRY_T_B=extra\nOMBRY_T_C=c\n");
  EXPECT_EQ(EnvPolicy::minimal_allow(),
            (std::vector<std::string>{"PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "TZ"}));
  auto cwd = capture();
  cwd.cwd = "/tmp";
  EXPECT_EQ(sh("pwd", cwd).stdout, "/tmp\n");
}

TEST(Run, SecretsNeverReachAChild) {
  const char* names[] = {"OPENAI_API_KEY",     "ANTHROPIC_API_KEY",    "OMBRY_DECIDE_API_KEY",
                         "MIRELOND_API_KEY",   "PALTRIX_API_KEY",      "AI_GATEWAY_API_KEY",
                         "OPENROUTER_API_KEY", "CLOUDFLARE_API_TOKEN", "VAULT_TOKEN",
                         "OMBRY_EGRESS_TOKEN", "OMBRY_T_CUSTOM_KEY"};
  deny_env_var("OMBRY_T_CUSTOM_KEY");
  for (const char* n : names) ::setenv(n, "secret-value", 1);
  auto p = capture();
  p.env = EnvPolicy::deny(secret_env_vars());
  auto out = sh("env", p);
  EXPECT_EQ(out.stdout.find("secret-value"), std::string::npos) << out.stdout;
  for (const char* n : names) ::unsetenv(n);
}

TEST(Run, SecretSet) {
  auto before = secret_env_vars();
  deny_env_var("");
  deny_env_var("  ");
  EXPECT_EQ(secret_env_vars(), before);
  deny_env_var(" A ");
  deny_env_var("ZZ_B");
  deny_env_var("ZZ_A");
  deny_env_var("ZZ_A");
  auto after = secret_env_vars();
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
  EXPECT_EQ(after.size(), before.size() + 3);
  EXPECT_EQ(after.front(), " A ");
  EXPECT_NE(std::find(after.begin(), after.end(), "OPENAI_API_KEY"), after.end());
}

TEST(Run, FailureTexts) {
  struct Case {
    const char* script;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"exit 0", std::nullopt},
      {"echo noise >&2; exit 0", std::nullopt},
      {"printf '  boom\\n' >&2; exit 3", "x exited with exit status: 3: boom"},
      {"exit 3", "x exited with exit status: 3"},
      {"kill -9 $$", "x exited with signal: 9 (SIGKILL)"},
      {"printf '\\377ok' >&2; exit 1", "x exited with exit status: 1: \uFFFDok"},
  };
  for (const auto& c : cases) {
    auto out = sh(c.script);
    EXPECT_EQ(out.failure("x"), c.failure) << c.script;
    EXPECT_FALSE(out.timed_out);
  }
  // The excerpt is bounded, whatever max_output allows.
  auto noisy = sh("head -c 100000 /dev/zero | tr '\\0' e >&2; exit 1");
  auto text = noisy.failure("x");
  ASSERT_TRUE(text);
  EXPECT_LT(text->size(), 4200u);
  // Inherited standard error is never captured.
  auto inherit = capture();
  inherit.inherit_stderr = true;
  auto quiet = sh("echo to-host-stderr >&2; exit 2", inherit);
  EXPECT_EQ(quiet.stderr, "");
  EXPECT_EQ(quiet.failure("x"), "x exited with exit status: 2");
}

TEST(Run, Deadline) {
  auto p = capture();
  p.timeout = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto out = sh("sleep 5", p);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.timed_out);
  // Far below the child's five seconds, with room for a loaded machine.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(out.failure("x"), "x timed out and was killed");
  // A grandchild holding the output pipe does not hold the run past the
  // deadline (long enough here for a loaded machine to start the shell).
  p.timeout = 1500ms;
  start = std::chrono::steady_clock::now();
  auto held = sh("sleep 5 & echo started; exit 0", p);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(held.timed_out);
  EXPECT_EQ(held.stdout, "started\n");
  EXPECT_LT(took, 4s);
  // Budgets at the edge of the clock's range are no deadline at all.
  p.timeout = std::chrono::nanoseconds::max();
  EXPECT_EQ(sh("echo ok", p).stdout, "ok\n");
}

TEST(Run, BadArguments) {
  struct Case {
    std::vector<std::string> command;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  const Case cases[] = {
      {{}, {}},
      {{""}, {}},
      {{"/bin/echo", std::string("a\0b", 3)}, {}},
      {{"/bin/true"}, {{"", "v"}}},
      {{"/bin/true"}, {{"A=B", "v"}}},
      {{"/bin/true"}, {{"A", std::string("v\0w", 3)}}},
  };
  for (const auto& c : cases) {
    auto r = run(c.command, std::nullopt, c.extra, capture());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), std::string("PRC-E002"));
  }
  auto neg = capture();
  neg.timeout = -1ms;
  EXPECT_FALSE(run({"/bin/true"}, std::nullopt, {}, neg).ok());
  auto missing = run({"/nonexistent/program"}, std::nullopt, {}, capture());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "PRC-E001: No such file or directory (os error 2)");
  // A program name without a slash is looked up in the search path.
  auto echo = run({"echo", "hi"}, std::nullopt, {}, capture());
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->stdout, "hi\n");
}

TEST(Run, ConcurrentRunsDoNotHoldEachOthersPipes) {
  // A slow run started alongside fast ones: the fast ones must finish while
  // the slow one still runs, which they could not if a child inherited
  // another run's pipe ends.
  std::atomic<bool> slow_done{false};
  auto slow = std::thread([&] {
    sh("sleep 4");
    slow_done = true;
  });
  std::this_thread::sleep_for(20ms);
  std::vector<std::thread> fast;
  for (int i = 0; i < 8; ++i)
    fast.emplace_back([] { EXPECT_EQ(sh("cat", capture(), std::string("x")).stdout, "x"); });
  for (auto& t : fast) t.join();
  EXPECT_FALSE(slow_done);
  slow.join();
}

TEST(Run, HostDescriptorsStayInTheHost) {
  int leaked = ::dup(2);  // no close-on-exec flag
  ASSERT_GE(leaked, 3);
  auto out = sh("test -e /proc/self/fd/" + std::to_string(leaked) + " && echo open || echo closed");
  EXPECT_EQ(out.stdout, "closed\n");
  ::close(leaked);
}

TEST(Run, StatusText) {
  EXPECT_EQ(status_text(0), "exit status: 0");
  EXPECT_EQ(status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace ombry_core::proc
