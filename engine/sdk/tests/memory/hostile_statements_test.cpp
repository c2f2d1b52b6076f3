// Statements that ask for far more memory or nesting than the work needs,
// each run in a child process under a 2 GB address-space limit. Each ends
// with its answer or a coded error; none ends the process. A sanitizer
// runtime reserves more address space than any such limit allows, so there
// the child runs instead with the runtime refusing (not aborting on) any
// single allocation over 1 GB, through operators over malloc.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_UNDER_ASAN 1
#endif

#ifdef HOSTILE_UNDER_ASAN
// The sanitizer reads its defaults through this hook; the name is its own.
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}

namespace {
void* hostile_allocate(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

// The runtime's own operator new aborts where malloc would return nothing.
void* operator new(std::size_t n) { return hostile_allocate(n); }
void* operator new[](std::size_t n) { return hostile_allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t a) {
  const std::size_t align = static_cast<std::size_t>(a);
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

namespace qorda_sdk::testing {
namespace {

std::string hostile_list(std::size_t n, const std::string& first, const std::string& sep) {
  std::string s = first + "0";
  for (std::size_t i = 1; i < n; ++i) s += sep + first + std::to_string(i);
  return s;
}

// A chain of `n` views of one another: c0 is a row, each next one reads the one before.
std::string hostile_cte_chain(std::size_t n) {
  std::string sql = "WITH c0(x) AS (SELECT 1)";
  for (std::size_t i = 1; i < n; ++i) {
    sql += ", c" + std::to_string(i) + "(x) AS (SELECT x FROM c" + std::to_string(i - 1) + ")";
  }
  return sql + " SELECT x FROM c" + std::to_string(n - 1);
}

std::string hostile_in_list(std::size_t n) {
  std::string sql = "SELECT count(*) FROM generate_series(1, 1000) WHERE value IN (";
  for (std::size_t i = 0; i < n; ++i) sql += (i ? "," : "") + std::to_string(i + 1);
  return sql + ")";
}

// The same list as texts, read under the text affinity of a CAST.
std::string hostile_in_text_list(std::size_t n) {
  std::string sql = "SELECT count(*) FROM generate_series(1, 1000) WHERE CAST(value AS TEXT) IN (";
  for (std::size_t i = 0; i < n; ++i) sql += (i ? ",'" : "'") + std::to_string(i + 1) + "'";
  return sql + ")";
}

// The same list over a rowid, where the list is the source of the seeks
// (`seek` holds 1 .. 1000); NOT IN of the even numbers keeps it a test.
std::string hostile_in_seek(std::size_t n, bool negated) {
  std::string sql =
      std::string("SELECT count(*) FROM seek WHERE v ") + (negated ? "NOT IN (" : "IN (");
  for (std::size_t i = 0; i < n; ++i) {
    sql += (i ? "," : "") + std::to_string(negated ? 2 * i : i + 1);
  }
  return sql + ")";
}

// A chain of `n` views each adding one to the one before: its answer is n.
std::string hostile_cte_sum(std::size_t n) {
  std::string sql = "WITH c0(x) AS (SELECT 1)";
  for (std::size_t i = 1; i < n; ++i) {
    sql += ", c" + std::to_string(i) + "(x) AS (SELECT x + 1 FROM c" + std::to_string(i - 1) + ")";
  }
  return sql + " SELECT x FROM c" + std::to_string(n - 1);
}

std::string hostile_case(std::size_t arms) {
  std::string sql = "SELECT CASE 3999";
  for (std::size_t i = 0; i < arms; ++i)
    sql += " WHEN " + std::to_string(i) + " THEN " + std::to_string(i * 2);
  return sql + " END";
}

std::string hostile_join(std::size_t tables) {
  std::string sql = "SELECT count(*) FROM (SELECT 1 AS x) AS j0";
  for (std::size_t i = 1; i < tables; ++i) {
    sql += " JOIN (SELECT 1 AS x) AS j" + std::to_string(i) + " ON j" + std::to_string(i) +
           ".x = j" + std::to_string(i - 1) + ".x";
  }
  return sql;
}

struct Hostile {
  std::string what;
  std::string sql;
  // The stock library's answer ("" where it refuses the statement), and
  // the coded errors ours may give instead.
  std::string answer;
  std::vector<std::string> errors;
};

const std::vector<std::string> kOutOfMemory = {"Out of memory"};

// Planning a chain of views recurses once a view: each step checks the
// stack it has left, so a chain too long for it is refused, never a crash.
const std::vector<std::string> kNestingOrMemory = {"Parse error: Query nesting is too deep",
                                                   "Out of memory"};

std::vector<Hostile> hostile_statements() {
  return {
      {"a hex text of a 600 MB blob, upper-cased",
       "SELECT length(upper(hex(zeroblob(6e8))))",
       "",
       {"Out of memory", "string or blob too big"}},
      {"a chain of 300 views", hostile_cte_chain(300), "1", kNestingOrMemory},
      {"a chain of 1,000 views", hostile_cte_chain(1000), "1", kNestingOrMemory},
      {"an IN list of 100,000 values", hostile_in_list(100000), "1000", kOutOfMemory},
      {"an IN list of 100,000 texts", hostile_in_text_list(100000), "1000", kOutOfMemory},
      {"an IN list of 100,000 rowids to seek", hostile_in_seek(100000, false), "1000",
       kOutOfMemory},
      {"a NOT IN list of 100,000 rowids", hostile_in_seek(100000, true), "500", kOutOfMemory},
      {"a chain of 400 views each adding one", hostile_cte_sum(400), "400", kNestingOrMemory},
      {"count(DISTINCT) over 200,000 rows",
       "SELECT count(DISTINCT value % 50000) FROM generate_series(1, 200000)", "50000",
       kOutOfMemory},
      {"count(DISTINCT) of texts over 200,000 rows",
       "SELECT count(DISTINCT 'key ' || (value % 70000)) FROM generate_series(1, 200000)", "70000",
       kOutOfMemory},
      {"a CASE of 4,000 arms", hostile_case(4000), "7998", kOutOfMemory},
      {"a compound of 5,500 terms",
       hostile_list(5500, "SELECT ", " UNION "),
       "",
       {"Parse error: too many terms in compound SELECT"}},
      // The stock library joins 64; ours refuses a join of more than 63.
      {"a join of 64 tables",
       hostile_join(64),
       "1",
       {"Out of memory", "Parse error: Only up to 63 tables can be joined"}},
  };
}

// In the child: runs each statement and writes one line per statement to
// `out`: "ok <answer>" or "error <text>".
[[noreturn]] void hostile_child(int out, const std::string& path) {
#ifndef HOSTILE_UNDER_ASAN
  const rlimit limit{2ULL << 30, 2ULL << 30};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
#endif
  auto ours = make_our_engine(path);
  rows_of(*ours, "CREATE TABLE seek(v INTEGER PRIMARY KEY)");
  rows_of(*ours, "INSERT INTO seek SELECT value FROM generate_series(1, 1000)");
  std::string report;
  for (const Hostile& h : hostile_statements()) {
    const auto rows = rows_of(*ours, h.sql);
    report += (rows.size() == 1 && rows[0].starts_with("error ")) ? rows[0]
              : rows.size() == 1                                  ? "ok " + rows[0]
                                                                  : "ok ?";
    report += "\n";
  }
  const char* p = report.data();
  std::size_t left = report.size();
  while (left > 0) {
    const ssize_t n = ::write(out, p, left);
    if (n <= 0) _exit(4);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  _exit(0);
}

TEST(HostileStatements, EachEndsWithItsAnswerOrACodedErrorUnderAMemoryLimit) {
  const std::string path = fresh_dir("hostile") + "/db";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    hostile_child(fds[1], path);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status) << "\n"
                                 << report;
  ASSERT_EQ(WEXITSTATUS(status), 0) << report;
  const auto statements = hostile_statements();
  std::size_t at = 0;
  for (const Hostile& h : statements) {
    const std::size_t end = report.find('\n', at);
    ASSERT_NE(end, std::string::npos) << h.what;
    const std::string line = report.substr(at, end - at);
    at = end + 1;
    bool fits = !h.answer.empty() && line == "ok " + h.answer;
    for (const auto& e : h.errors) fits = fits || line == "error " + e;
    EXPECT_TRUE(fits) << h.what << ": " << line;
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
