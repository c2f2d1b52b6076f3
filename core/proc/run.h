// The one way helper commands are started: an argument vector (never a
// shell), an explicitly built environment, optional bytes on standard input,
// standard output and error captured under a cap on helper threads, and an
// optional deadline enforced with SIGKILL. Any thread may call run(); runs
// share nothing but the process-wide SECRET_ENV set, which has its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ombry_core::proc {

// What the child's environment holds.
struct EnvPolicy {
  enum class Kind : std::uint8_t {
    Deny,   // the host environment minus the names
    Allow,  // only the names, when set to valid UTF-8
  };
  Kind kind = Kind::Deny;
  std::vector<std::string> names;

  static EnvPolicy deny(std::vector<std::string> names) { return {Kind::Deny, std::move(names)}; }
  static EnvPolicy allow(std::vector<std::string> names) { return {Kind::Allow, std::move(names)}; }
  // PATH, HOME, TMPDIR, LANG, LC_ALL, TZ.
  static std::vector<std::string> minimal_allow();
};

struct SpawnPolicy {
  EnvPolicy env;
  std::optional<std::string> cwd;
  std::optional<std::chrono::nanoseconds> timeout;
  std::uint64_t max_output = 0;  // per captured stream
  bool inherit_stderr = false;
};

struct SpawnOutput {
  std::string stdout;
  std::string stderr;
  int status = 0;  // raw wait status
  bool timed_out = false;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  // Standard error as UTF-8 (invalid sequences replaced), trimmed.
  std::string stderr_text() const;
  // Nothing on success; otherwise why the command failed, with a bounded
  // excerpt of its standard error.
  std::optional<std::string> failure(std::string_view label) const;
};

// The standard rendering of a wait status: "exit status: 3",
// "signal: 9 (SIGKILL)", with " (core dumped)" when a core was written.
std::string status_text(int status);

// PRC-E001 operating-system failure of spawn or wait; PRC-E002 a bad
// argument; PRC-E003 a helper thread could not start.
struct ProcError {
  enum class Kind : std::uint8_t { Os, InvalidArgument, ThreadStart };
  Kind kind = Kind::Os;
  int os_errno = 0;
  std::string message;  // the operating system's text for Os errors

  const char* code() const;
  std::string text() const;
};

ombry::Result<SpawnOutput, ProcError> run(
    std::vector<std::string> command, std::optional<std::string> stdin_bytes,
    std::vector<std::pair<std::string, std::string>> extra_env, const SpawnPolicy& policy);

// Adds a name to SECRET_ENV; empty or white-space-only names are ignored.
void deny_env_var(std::string_view name);
// A copy of SECRET_ENV in ascending byte order. The set starts with the
// credential variables the system itself reads, so a child that inherits
// the host environment never sees a provider key or a token.
std::vector<std::string> secret_env_vars();

}  // namespace ombry_core::proc
