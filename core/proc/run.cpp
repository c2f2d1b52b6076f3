#include "core/proc/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/utf8.h"
#include "core/unicode.h"

extern char** environ;

namespace ombry_core::proc {

namespace {

constexpr std::size_t kChunk = 16384;
constexpr std::size_t kExcerptMax = 4096;
// How long the readers may outlive the child once the deadline has passed
// (a grandchild can hold a pipe open); after it they are stopped.
constexpr auto kReaderSlack = std::chrono::milliseconds(100);

ProcError os_error(int e) {
  return ProcError{ProcError::Kind::Os, e,
                   std::string(strerrordesc_np(e) ? strerrordesc_np(e) : "unknown error") +
                       " (os error " + std::to_string(e) + ")"};
}

ProcError invalid(std::string message) {
  return ProcError{ProcError::Kind::InvalidArgument, EINVAL, std::move(message)};
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string_view env_name(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> child_environment(
    const EnvPolicy& policy, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> host;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) host.emplace_back(*e);
  std::vector<std::string> env;
  if (policy.kind == EnvPolicy::Kind::Deny) {
    std::set<std::string_view> denied(policy.names.begin(), policy.names.end());
    for (auto& entry : host)
      if (denied.count(env_name(entry)) == 0) env.push_back(std::move(entry));
  } else {
    for (const auto& name : policy.names) {
      for (const auto& entry : host) {
        if (env_name(entry) != name || entry.size() == name.size()) continue;
        if (unicode::is_valid_utf8(std::string_view(entry).substr(name.size() + 1)))
          env.push_back(entry);
        break;
      }
    }
  }
  for (const auto& pair : extra) {
    const std::string& name = pair.first;
    std::string entry = name + "=" + pair.second;
    auto it = std::find_if(env.begin(), env.end(),
                           [&](const std::string& e) { return env_name(e) == name; });
    if (it != env.end())
      *it = std::move(entry);
    else
      env.push_back(std::move(entry));
  }
  return env;
}

// Wakes every helper of one run when it has to give up on its pipe.
struct StopSignal {
  Fd read_end, write_end;
  void fire() const {
    char b = 1;
    ssize_t n;
    do n = ::write(write_end.get(), &b, 1);
    while (n < 0 && errno == EINTR);
  }
};

struct Capture {
  std::string bytes;
  bool truncated = false;
};

// Blocks until `fd` is ready for `events` or the stop pipe is readable;
// false when stopped or on an unrecoverable poll error.
bool wait_ready(int fd, short events, const StopSignal& stop) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop.read_end.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

void read_stream(Fd fd, std::uint64_t cap, const StopSignal& stop, Capture& out) {
  char buf[kChunk];
  for (;;) {
    if (!wait_ready(fd.get(), POLLIN, stop)) break;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    auto len = static_cast<std::uint64_t>(n);
    std::uint64_t room = cap - std::min<std::uint64_t>(cap, out.bytes.size());
    if (room == 0) {
      out.truncated = true;
      continue;
    }
    auto take = std::min(len, room);
    out.bytes.append(buf, static_cast<std::size_t>(take));
    if (len > room) out.truncated = true;
  }
}

void write_stream(Fd fd, std::string data, const StopSignal& stop) {
  // A child that exits without reading must not raise SIGPIPE in the host:
  // the signal is blocked here, and a pending one dies with this thread.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  std::size_t off = 0;
  while (off < data.size()) {
    if (!wait_ready(fd.get(), POLLOUT, stop)) break;
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  fd.reset();
  timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
}

// Counts the helpers still running, so the caller can wait for them with a
// time limit before stopping them.
struct Helpers {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::thread> threads;

  void done() {
    std::lock_guard<std::mutex> lock(mu);
    --running;
    cv.notify_all();
  }
  template <class F>
  bool start(F&& f) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++running;
    }
    try {
      threads.emplace_back([this, f = std::forward<F>(f)]() mutable {
        f();
        done();
      });
    } catch (...) {
      done();
      return false;
    }
    return true;
  }
  // True when every helper ended before `until`.
  bool wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_until(lock, until, [&] { return running == 0; });
  }
  void join() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

ombry::Result<void, ProcError> check_arguments(
    const std::vector<std::string>& command,
    const std::vector<std::pair<std::string, std::string>>& extra, const SpawnPolicy& policy) {
  if (command.empty() || command.front().empty()) return ombry::err(invalid("empty command"));
  for (const auto& a : command)
    if (has_nul(a)) return ombry::err(invalid("a command argument contains NUL"));
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return ombry::err(invalid("invalid environment variable name " + unicode::quoted(name)));
    if (has_nul(value))
      return ombry::err(
          invalid("environment variable " + unicode::quoted(name) + " has a value containing NUL"));
  }
  if (policy.cwd && (policy.cwd->empty() || has_nul(*policy.cwd)))
    return ombry::err(invalid("invalid working directory"));
  if (policy.timeout && policy.timeout->count() < 0) return ombry::err(invalid("negative timeout"));
  return {};
}

// Blocking wait that repeats on EINTR.
int wait_blocking(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return 0;
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? errno : ECHILD;
  }
}

}  // namespace

std::vector<std::string> EnvPolicy::minimal_allow() {
  return {"PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "TZ"};
}

const char* ProcError::code() const {
  switch (kind) {
    case Kind::Os:
      return "PRC-E001";
    case Kind::InvalidArgument:
      return "PRC-E002";
    case Kind::ThreadStart:
      return "PRC-E003";
  }
  return "PRC-E001";
}

std::string ProcError::text() const {
  switch (kind) {
    case Kind::Os:
      return std::string(code()) + ": " + message;
    case Kind::InvalidArgument:
      return std::string(code()) + ": invalid command: " + message;
    case Kind::ThreadStart:
      return std::string(code()) + ": " + message;
  }
  return message;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string out = "signal: " + std::to_string(sig);
    if (abbrev != nullptr) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  if (WIFSTOPPED(status))
    return "stopped (not terminated) by signal: " + std::to_string(WSTOPSIG(status));
  return "unknown wait status: " + std::to_string(status);
}

std::string SpawnOutput::stderr_text() const {
  std::string decoded;
  decoded.reserve(stderr.size());
  std::size_t pos = 0;
  while (pos < stderr.size()) {
    auto c = unicode::decode_utf8(stderr, pos);
    if (c) {
      decoded.append(stderr, pos, c->len);
      pos += c->len;
    } else {
      unicode::append_utf8(decoded, U'\uFFFD');
      ++pos;
    }
  }
  return std::string(unicode::trim(decoded));
}

std::optional<std::string> SpawnOutput::failure(std::string_view label) const {
  std::string name(label);
  if (timed_out) return name + " timed out and was killed";
  if (status == 0) return std::nullopt;
  std::string text = stderr_text();
  if (text.empty()) return name + " exited with " + status_text(status);
  if (text.size() > kExcerptMax) {
    text.resize(ombry::utf8::prefix_within(text, kExcerptMax).size());
    text += "\u2026";
  }
  return name + " exited with " + status_text(status) + ": " + text;
}

ombry::Result<SpawnOutput, ProcError> run(
    std::vector<std::string> command, std::optional<std::string> stdin_bytes,
    std::vector<std::pair<std::string, std::string>> extra_env, const SpawnPolicy& policy) {
  OMBRY_TRY(check_arguments(command, extra_env, policy));
  std::vector<std::string> env = child_environment(policy.env, extra_env);

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  StopSignal stop;
  if (!make_pipe(stop.read_end, stop.write_end) || !make_pipe(out_r, out_w) ||
      (stdin_bytes && !make_pipe(in_r, in_w)) ||
      (!policy.inherit_stderr && !make_pipe(err_r, err_w)))
    return ombry::err(os_error(errno));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (stdin_bytes)
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  if (!policy.inherit_stderr) posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // Descriptors the host opened without close-on-exec never leak into a child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (policy.cwd) posix_spawn_file_actions_addchdir_np(&actions, policy.cwd->c_str());
  // Hosts often ignore SIGPIPE or block signals; the child starts clean.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  for (int attempt = 0;; ++attempt) {
    rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    if (rc != ETXTBSY || attempt == 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (attempt + 1)));
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ombry::err(os_error(rc));
  in_r.reset();
  out_w.reset();
  err_w.reset();

  Helpers helpers;
  Capture out_cap, err_cap;
  const std::uint64_t cap = policy.max_output;
  bool started = true;
  if (stdin_bytes)
    started =
        helpers.start([fd = std::move(in_w), data = std::move(*stdin_bytes), &stop]() mutable {
          write_stream(std::move(fd), std::move(data), stop);
        });
  if (started)
    started = helpers.start([fd = std::move(out_r), cap, &stop, &out_cap]() mutable {
      read_stream(std::move(fd), cap, stop, out_cap);
    });
  if (started && !policy.inherit_stderr)
    started = helpers.start([fd = std::move(err_r), cap, &stop, &err_cap]() mutable {
      read_stream(std::move(fd), cap, stop, err_cap);
    });
  if (!started) {
    ::kill(pid, SIGKILL);
    int ignored = 0;
    wait_blocking(pid, ignored);
    stop.fire();
    helpers.join();
    return ombry::err(ProcError{ProcError::Kind::ThreadStart, EAGAIN,
                                "could not start a helper thread for the command"});
  }

  SpawnOutput result;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (policy.timeout) {
    auto now = std::chrono::steady_clock::now();
    auto room = std::chrono::steady_clock::time_point::max() - now;
    // A deadline beyond the clock's range is no deadline at all.
    if (*policy.timeout <
        room - std::chrono::duration_cast<std::chrono::steady_clock::duration>(kReaderSlack))
      deadline =
          now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*policy.timeout);
  }

  int wait_err = 0;
  if (!deadline) {
    wait_err = wait_blocking(pid, result.status);
  } else {
    auto interval = std::chrono::milliseconds(1);
    for (;;) {
      pid_t r = ::waitpid(pid, &result.status, WNOHANG);
      if (r == pid) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        wait_err = errno;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) {
        ::kill(pid, SIGKILL);
        wait_err = wait_blocking(pid, result.status);
        result.timed_out = true;
        break;
      }
      auto left = *deadline - now;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, left));
      interval = std::min(interval * 2, std::chrono::milliseconds(50));
    }
  }

  if (wait_err != 0) {
    stop.fire();
    helpers.join();
    return ombry::err(os_error(wait_err));
  }
  if (deadline) {
    auto until = std::max(*deadline, std::chrono::steady_clock::now()) + kReaderSlack;
    if (!helpers.wait_until(until)) stop.fire();
  }
  helpers.join();
  result.stdout = std::move(out_cap.bytes);
  result.stdout_truncated = out_cap.truncated;
  result.stderr = std::move(err_cap.bytes);
  result.stderr_truncated = err_cap.truncated;
  return result;
}

namespace {

struct SecretSet {
  std::mutex mu;
  std::set<std::string> names{// Every credential variable the system reads itself.
                              "AI_GATEWAY_API_KEY", "ANTHROPIC_API_KEY",    "CLOUDFLARE_API_TOKEN",
                              "MIRELOND_API_KEY",   "OMBRY_DECIDE_API_KEY", "OMBRY_EGRESS_TOKEN",
                              "OPENAI_API_KEY",     "OPENROUTER_API_KEY",   "PALTRIX_API_KEY",
                              "VAULT_TOKEN"};
};

SecretSet& secret_set() {
  static SecretSet set;
  return set;
}

}  // namespace

void deny_env_var(std::string_view name) {
  if (unicode::trim(name).empty()) return;
  auto& s = secret_set();
  std::lock_guard<std::mutex> lock(s.mu);
  s.names.emplace(name);
}

std::vector<std::string> secret_env_vars() {
  auto& s = secret_set();
  std::lock_guard<std::mutex> lock(s.mu);
  return {s.names.begin(), s.names.end()};
}

}  // namespace ombry_core::proc
