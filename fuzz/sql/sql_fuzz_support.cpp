#include "fuzz/sql/sql_fuzz_support.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "engine/core/connection/statement.h"
#include "engine/core/io/io.h"

namespace sql_fuzz {

using namespace qorda_core;

namespace {

// One thread for the whole process interrupts the connection whose
// statement is past its deadline; arming and disarming it costs two
// lock round trips per statement.
class Watchdog {
 public:
  static Watchdog& get() {
    static auto* w = new Watchdog();  // never destroyed: the thread outlives main
    return *w;
  }
  void arm(Connection* conn, std::chrono::milliseconds budget) {
    std::lock_guard lock(mu_);
    conn_ = conn;
    deadline_ = std::chrono::steady_clock::now() + budget;
    cv_.notify_one();
  }
  void disarm() {
    std::lock_guard lock(mu_);
    conn_ = nullptr;
  }

 private:
  Watchdog() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!conn_) {
        cv_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline_) {
        conn_->interrupt();
        conn_ = nullptr;
        continue;
      }
      cv_.wait_until(lock, deadline_);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Connection* conn_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
};

// Zero budget: no watchdog.
struct WatchdogArm {
  WatchdogArm(Connection* conn, std::chrono::milliseconds budget) : armed_(budget.count() > 0) {
    if (armed_) Watchdog::get().arm(conn, budget);
  }
  ~WatchdogArm() {
    if (armed_) Watchdog::get().disarm();
  }
  WatchdogArm(const WatchdogArm&) = delete;
  WatchdogArm& operator=(const WatchdogArm&) = delete;

 private:
  bool armed_;
};

bool log_enabled() {
  static const bool on = std::getenv("OMBRY_SQL_FUZZ_LOG") != nullptr;
  return on;
}

}  // namespace

std::optional<Opened> open_database(const std::shared_ptr<io::MemoryIO>& io,
                                    const std::string& path, std::string_view features) {
  // The small buffer arena of test runs: a run opens two databases, and
  // mapping and zeroing the full arena would be most of its time.
  static const bool small_arena = setenv("TESTING", "true", 0) == 0;
  (void)small_arena;
  auto db =
      Database::open_file(io, path, DatabaseOpenFlags{}, DatabaseFeatures::from_names(features));
  if (!db.ok()) {
    note_error(db.error(), "<open>");
    return std::nullopt;
  }
  auto conn = db.value()->connect();
  if (!conn.ok()) {
    note_error(conn.error(), "<connect>");
    return std::nullopt;
  }
  return Opened{std::move(db).value(), std::move(conn).value()};
}

bool put_file(io::MemoryIO& io, const std::string& path, const std::uint8_t* data,
              std::size_t size) {
  auto f = io.open_file(path, io::OpenFlags::Create, false);
  if (!f.ok()) return false;
  if (size == 0) return true;
  auto w = f.value()->pwrite(0, io::Buffer::create({data, data + size}),
                             io::Completion::new_write([](io::CompletionResult) {}));
  return w.ok() && io.wait_for_completion(w.value()).ok();
}

std::string read_file(io::MemoryIO& io, const std::string& path) {
  auto f = io.open_file(path, io::OpenFlags::None, false);
  if (!f.ok()) return {};
  auto size = f.value()->size();
  if (!size.ok() || size.value() == 0) return {};
  auto buf = io::Buffer::create(std::vector<std::uint8_t>(size.value()));
  auto r = f.value()->pread(
      0, io::Completion::new_read(
             buf, [](io::ReadResult) -> std::optional<CompletionError> { return std::nullopt; }));
  if (!r.ok() || !io.wait_for_completion(r.value()).ok()) return {};
  const auto bytes = buf->as_slice();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

RunOutcome run_first(Connection& conn, std::string_view sql, std::size_t max_rows,
                     std::chrono::milliseconds budget, bool keep_rows) {
  RunOutcome out;
  auto prepared = conn.prepare(sql);
  if (!prepared.ok()) {
    note_error(prepared.error(), sql);
    out.error = std::move(prepared).error();
    return out;
  }
  out.prepared = true;
  std::unique_ptr<Statement> stmt = std::move(prepared).value();
  out.consumed = stmt->consumed_len();
  std::size_t rows = 0;
  WatchdogArm arm(&conn, budget);
  for (;;) {
    auto r = stmt->step();
    if (!r.ok()) {
      note_error(r.error(), sql);
      out.error = std::move(r).error();
      return out;
    }
    switch (r.value()) {
      case StepResult::Done:
        out.ok = true;
        return out;
      case StepResult::IO:
        if (auto io = stmt->run_once(); !io.ok()) {
          out.error = std::move(io).error();
          return out;
        }
        break;
      case StepResult::Interrupt:
        out.error = VarloError::interrupt();
        return out;
      case StepResult::Busy:
        out.error = VarloError::busy();
        return out;
      case StepResult::Row: {
        std::vector<std::string> row;
        for (std::size_t i = 0; i < stmt->column_count(); ++i) {
          // The display form touches every byte of a text or blob.
          std::string shown = stmt->column_value(i).display();
          if (keep_rows) row.push_back(std::move(shown));
        }
        if (keep_rows) out.rows.push_back(std::move(row));
        if (++rows >= max_rows) {
          out.ok = true;
          return out;
        }
        break;
      }
    }
  }
}

void note_error(const VarloError& e, std::string_view sql) {
  if (!log_enabled() || e.kind() != VarloError::Kind::InternalError) return;
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard lock(mu);
  if (!seen.insert(e.message()).second) return;
  std::fprintf(stderr, "internal error: %s\n  from: %.*s\n", e.to_string().c_str(),
               static_cast<int>(std::min<std::size_t>(sql.size(), 300)), sql.data());
}

}  // namespace sql_fuzz
