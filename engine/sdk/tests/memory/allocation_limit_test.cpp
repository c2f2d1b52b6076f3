// Statements that run out of memory part-way. This binary's own global
// operator new fails every allocation once a number of them has been made
// since the limit was set, as memory that is gone stays gone. A statement
// under the limit fails with the coded out-of-memory error, never ending
// the process; once the limit is lifted the database holds what it held
// before the statement and the connection runs the next one.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"
#include "engine/sdk/tests/sql_engines.h"

namespace {

// Allocations left before every one fails; negative: no limit.
std::atomic<long> g_allocations_left{-1};

void* limited_allocate(std::size_t n) {
  if (g_allocations_left.load(std::memory_order_relaxed) >= 0 &&
      g_allocations_left.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    g_allocations_left.store(0, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every form over malloc and free, so that each block pairs with its release.
void* operator new(std::size_t n) { return limited_allocate(n); }
void* operator new[](std::size_t n) { return limited_allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return limited_allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  const std::size_t align = static_cast<std::size_t>(a);
  void* p = limited_allocate(1);  // counts as one allocation
  std::free(p);
  p = std::aligned_alloc(align, (n + align - 1) / align * align);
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

namespace qorda_sdk::testing {
namespace {

using namespace qorda_sdk::rsapi;

struct Limit {
  explicit Limit(long allocations) { g_allocations_left.store(allocations); }
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;
  ~Limit() { g_allocations_left.store(-1); }
};

// Runs `sql` to its end with at most `allocations` allocations (negative:
// no limit). The error is read once the limit is lifted, so that only the
// engine's own work runs under it.
std::optional<QordaError> limited_run(QordaConnection& conn, const std::string& sql,
                                      long allocations) {
  std::optional<QordaError> failure;
  std::unique_ptr<QordaStatement> stmt;
  {
    Limit limit(allocations);
    auto p = conn.prepare_single(sql);
    if (p.ok()) {
      stmt = std::move(p).value();
      for (;;) {
        auto s = stmt->step();
        if (!s.ok()) {
          failure.emplace(std::move(s).error());
          break;
        }
        if (s.value() == StepStatus::Done) break;
      }
    } else {
      failure.emplace(std::move(p).error());
    }
  }
  return failure;
}

// The rows of `sql` as text, values joined by " | ".
std::string limited_rows(QordaConnection& conn, const std::string& sql) {
  auto p = conn.prepare_single(sql);
  if (!p.ok()) return "error " + p.error().capi_message();
  auto stmt = std::move(p).value();
  std::string text;
  for (;;) {
    auto s = stmt->step();
    if (!s.ok()) return text + "error " + s.error().capi_message();
    if (s.value() == StepStatus::Done) return text;
    for (std::size_t i = 0; i < stmt->column_count(); ++i) {
      auto v = stmt->row_value(i);
      const auto r = v.ok() ? v.value().as_ref() : qorda_core::types::Value::null().as_ref();
      text += i ? " | " : "";
      if (r.is_integer()) {
        text += literal_of_int(*r.as_integer());
      } else if (r.is_text()) {
        text += literal_of_text(r.text_view());
      } else {
        text += "?";
      }
    }
    text += "\n";
  }
}

// What the database holds, as one text: every table's rows in order and
// the integrity check's answer.
std::string allocation_state(QordaConnection& conn) {
  std::string text;
  for (const char* q : {"SELECT a, b FROM t ORDER BY a", "SELECT x, y FROM u ORDER BY x",
                        "SELECT name FROM sqlite_schema ORDER BY name", "PRAGMA integrity_check"}) {
    text += limited_rows(conn, q);
  }
  return text;
}

TEST(AllocationLimit, AStatementThatRunsOutFailsWholeAndTheNextRuns) {
  struct Case {
    const char* what;
    const char* sql;
  };
  // Writes that touch many pages and an index, reads that sort, group and
  // keep a distinct set, a schema change and a long text.
  const Case cases[] = {
      {"insert from a series",
       "INSERT INTO u SELECT value, printf('%0200d', value) FROM generate_series(1, 400)"},
      {"update of every row", "UPDATE t SET b = b || printf('%0300d', a)"},
      {"delete", "DELETE FROM t WHERE a % 3 = 0"},
      {"sort, group and distinct",
       "SELECT b % 7, count(DISTINCT a), group_concat(b) FROM t GROUP BY 1 ORDER BY 3 DESC"},
      {"index creation", "CREATE INDEX t_b ON t(b, a)"},
      {"long text", "SELECT length(hex(zeroblob(200000)))"},
  };
  for (const Case& c : cases) {
    QordaDatabaseConfig config;
    config.path = fresh_dir("allocation_limit") + "/db";
    auto db = QordaDatabase::create(std::move(config));
    ASSERT_TRUE(db->open().ok()) << c.what;
    auto connected = db->connect();
    ASSERT_TRUE(connected.ok()) << c.what;
    auto conn = connected.value();
    for (const char* sql : {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "CREATE TABLE u(x, y)",
                            "CREATE INDEX u_y ON u(y)",
                            "INSERT INTO t SELECT value, value * 7 FROM generate_series(1, 300)"}) {
      const auto e = limited_run(*conn, sql, -1);
      ASSERT_FALSE(e) << sql << ": " << e->capi_message();
    }
    const std::string before = allocation_state(*conn);
    // Limits from the first allocation onwards, each half again as large,
    // until the statement has room to end.
    long failures = 0;
    for (long allocations = 0;; allocations += allocations / 2 + 1) {
      const auto e = limited_run(*conn, c.sql, allocations);
      if (!e) break;
      ++failures;
      const std::string what = std::string(c.what) + " with " + std::to_string(allocations);
      EXPECT_EQ(e->capi_message(), "Out of memory") << what;
      EXPECT_EQ(allocation_state(*conn), before) << what;
      EXPECT_EQ(limited_rows(*conn, "SELECT count(*), sum(a) FROM t"), "300 | 45150\n") << what;
    }
    EXPECT_GT(failures, 3) << c.what;
    (void)conn->close();
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
