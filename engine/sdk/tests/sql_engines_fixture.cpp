#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include <gtest/gtest.h>

#include "engine/core/types/value.h"
#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"
#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {

namespace fs = std::filesystem;
using qorda_core::types::Value;
using qorda_core::types::ValueRef;
using namespace qorda_sdk::rsapi;

namespace {

// Every test process makes its own directories (named by its pid); they go
// when the process ends, so repeated runs do not fill the temporary disk.
struct FreshDirsMade {
  std::set<fs::path> dirs;
  FreshDirsMade() = default;
  FreshDirsMade(const FreshDirsMade&) = delete;
  FreshDirsMade& operator=(const FreshDirsMade&) = delete;
  ~FreshDirsMade() {
    std::error_code ec;
    for (const auto& d : dirs) fs::remove_all(d, ec);
  }
};

FreshDirsMade& fresh_dirs_made() {
  static FreshDirsMade made;
  return made;
}

// Memory when the machine has room there (a small /dev/shm, as some
// containers have, is left alone); an explicit TEST_TMPDIR wins.
fs::path fresh_dir_root() {
  static const fs::path root = [] {
    constexpr unsigned long long kFreshDirShmRoom = 512ULL << 20;
    struct statvfs st {};
    if (std::getenv("TEST_TMPDIR") == nullptr && ::access("/dev/shm", W_OK | X_OK) == 0 &&
        ::statvfs("/dev/shm", &st) == 0 &&
        static_cast<unsigned long long>(st.f_bavail) * st.f_frsize >= kFreshDirShmRoom)
      return fs::path("/dev/shm");
    return fs::path(::testing::TempDir());
  }();
  return root;
}

std::string sql_cases_source_dir() {
  if (const char* env = std::getenv("OMBRY_SOURCE_DIR")) return env;
  return OMBRY_SOURCE_DIR;
}

}  // namespace

const std::vector<ombry::testing::Case>& sql_file_cases() {
  static const std::vector<ombry::testing::Case> cases = [] {
    std::vector<ombry::testing::CaseFile> files;
    return ombry::testing::load_cases(
        fs::path(sql_cases_source_dir()) / "engine" / "sdk" / "tests" / "cases", files,
        [](const std::string& m) { ADD_FAILURE() << "unknown macro %%{" << m << "}"; });
  }();
  return cases;
}

std::vector<std::string> sql_case_file_names() {
  std::vector<std::string> names;
  for (const auto& c : sql_file_cases())
    if (names.empty() || names.back() != c.file) names.push_back(c.file);
  return names;
}

std::string fresh_dir(const std::string& name) {
  const fs::path dir = fresh_dir_root() / ("ombry_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fresh_dirs_made().dirs.insert(dir);
  return dir.string();
}

std::vector<std::string> rows_of(SqlEngine& e, const std::string& sql) {
  Outcome o = e.run(sql, {});
  if (o.error) return {"error " + *o.error};
  std::vector<std::string> out;
  for (const auto& r : o.rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) line += (i ? " | " : "") + r[i];
    out.push_back(line);
  }
  return out;
}

std::optional<std::string> first_error(SqlEngine& e, const std::vector<std::string>& script) {
  for (const auto& sql : script) {
    Outcome o = e.run(sql, {});
    if (o.error) return std::string(e.name()) + ": " + sql + ": " + *o.error;
  }
  return std::nullopt;
}

std::string stock_shell(const std::string& path, const std::string& sql) {
  const std::string cmd = "sqlite3 -batch -cmd '.mode quote' '" + path + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string literal_of_int(std::int64_t v) { return std::to_string(v); }

std::string literal_of_real(double v) {
  if (std::isnan(v)) return "NULL";
  if (std::isinf(v)) return v > 0 ? "9e999" : "-9e999";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string s = buf;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string literal_of_text(std::string_view v) {
  std::string s = "'";
  for (char c : v) {
    if (c == '\'') s += '\'';
    s += c;
  }
  return s + "'";
}

std::string literal_of_blob(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "x'";
  for (unsigned char c : bytes) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s + "'";
}

bool is_dml_text(const std::string& sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

std::vector<ScriptStatement> split_script(const std::string& script) {
  std::vector<ScriptStatement> out;
  std::vector<std::string> binds;
  bool go_on = false;
  std::string pending;
  std::size_t pos = 0;
  while (pos <= script.size()) {
    std::size_t nl = script.find('\n', pos);
    if (nl == std::string::npos) nl = script.size();
    std::string line = script.substr(pos, nl - pos);
    pos = nl + 1;
    if (pending.empty() && line.rfind("-- bind ", 0) == 0) {
      binds.clear();
      std::string rest = line.substr(8);
      std::size_t start = 0;
      while (true) {
        std::size_t bar = rest.find(" | ", start);
        binds.push_back(
            rest.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 3;
      }
      continue;
    }
    if (pending.empty() && line == "-- go on") {
      go_on = true;
      continue;
    }
    if (pending.empty() && line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!pending.empty()) pending += "\n";
    pending += line;
    if (sqlite3_complete(pending.c_str())) {
      out.push_back({pending, binds, go_on});
      binds.clear();
      go_on = false;
      pending.clear();
    }
  }
  if (!pending.empty()) out.push_back({pending, binds, go_on});
  return out;
}

bool is_not_built_refusal(const std::string& error) {
  return error.find("not supported yet") != std::string::npos ||
         error.find("is not supported in this position") != std::string::npos;
}

std::vector<std::string> outcome_lines(const Outcome& o) {
  std::vector<std::string> out;
  if (o.error) {
    out.push_back("error " + *o.error);
    return out;
  }
  if (!o.cols.empty()) {
    std::string c = "cols";
    for (std::size_t i = 0; i < o.cols.size(); ++i) c += (i ? " | " : " ") + o.cols[i];
    out.push_back(c);
    for (const auto& r : o.rows) {
      std::string l = "row";
      for (std::size_t i = 0; i < r.size(); ++i) l += (i ? " | " : " ") + r[i];
      out.push_back(l);
    }
  }
  if (o.is_dml) {
    out.push_back("changes " + std::to_string(o.changes) + " rowid " +
                  std::to_string(o.last_insert_rowid));
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------
// The stock library.

bool starts_with_word(const std::string& sql, std::string_view word) {
  std::size_t i = sql.find_first_not_of(" \t\r\n");
  if (i == std::string::npos || sql.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
  }
  return true;
}

class SqliteEngine : public SqlEngine {
 public:
  explicit SqliteEngine(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "sqlite3_open " << path;
    sqlite3_exec(db_, "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;",
                 nullptr, nullptr, nullptr);
  }
  ~SqliteEngine() override { sqlite3_close(db_); }
  const char* name() const override { return "sqlite"; }

  Outcome run(const std::string& sql, const std::vector<std::string>& binds) override {
    Outcome o;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      o.error = sqlite3_errmsg(db_);
      return o;
    }
    if (st == nullptr) return o;
    for (std::size_t i = 0; i < binds.size(); ++i) bind(st, static_cast<int>(i + 1), binds[i]);
    // The library's ALTER TABLE reports the result columns of the checks it
    // runs inside; the statement itself returns nothing.
    const int n = starts_with_word(sql, "ALTER") ? 0 : sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) o.cols.push_back(sqlite3_column_name(st, i));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < n; ++i) row.push_back(cell(st, i));
      if (n > 0) o.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) o.error = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    if (!o.error && is_dml_text(sql)) {
      o.is_dml = true;
      o.changes = sqlite3_changes64(db_);
      o.last_insert_rowid = sqlite3_last_insert_rowid(db_);
    }
    return o;
  }

 private:
  // Binds a literal by letting the library evaluate it.
  void bind(sqlite3_stmt* st, int i, const std::string& literal) {
    sqlite3_stmt* eval = nullptr;
    const std::string q = "SELECT " + literal;
    if (sqlite3_prepare_v2(db_, q.c_str(), -1, &eval, nullptr) == SQLITE_OK &&
        sqlite3_step(eval) == SQLITE_ROW) {
      sqlite3_bind_value(st, i, sqlite3_column_value(eval, 0));
    }
    sqlite3_finalize(eval);
  }
  static std::string cell(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER:
        return literal_of_int(sqlite3_column_int64(st, i));
      case SQLITE_FLOAT:
        return literal_of_real(sqlite3_column_double(st, i));
      case SQLITE_TEXT:
        return literal_of_text(
            std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                             static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
      case SQLITE_BLOB:
        return literal_of_blob(
            std::string_view(static_cast<const char*>(sqlite3_column_blob(st, i)),
                             static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
      default:
        return "NULL";
    }
  }
  sqlite3* db_ = nullptr;
};

// ---------------------------------------------------------------------------
// Ours, through the native handles.

std::string literal_of(const Value& v) {
  const ValueRef r = v.as_ref();
  if (r.is_integer()) return literal_of_int(*r.as_integer());
  if (r.is_float()) return literal_of_real(*r.as_float());
  if (r.is_text()) return literal_of_text(r.text_view());
  if (r.is_blob()) {
    auto b = r.bytes();
    return literal_of_blob(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  return "NULL";
}

// A literal of the case files as a value (what the stock side evaluates).
Value value_of_literal(const std::string& lit) {
  if (lit == "NULL") return Value::null();
  if (lit.size() >= 2 && lit.front() == '\'' && lit.back() == '\'') {
    std::string s;
    for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
      s += lit[i];
      if (lit[i] == '\'') ++i;
    }
    return Value::text(s);
  }
  if (lit.size() >= 3 && (lit[0] == 'x' || lit[0] == 'X') && lit[1] == '\'') {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 2; i + 2 < lit.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(lit.substr(i, 2), nullptr, 16)));
    return Value::blob(std::move(bytes));
  }
  if (lit.find_first_of(".eE") != std::string::npos) return Value::from_f64(std::stod(lit));
  return Value::integer(std::stoll(lit));
}

class OurEngine : public SqlEngine {
 public:
  explicit OurEngine(const std::string& path, const std::optional<std::string>& features) {
    QordaDatabaseConfig c;
    c.path = path;
    c.experimental_features = features;
    db_ = QordaDatabase::create(std::move(c));
    auto o = db_->open();
    if (!o.ok()) {
      open_error_ = o.error().message();
      return;
    }
    auto conn = db_->connect();
    if (!conn.ok()) {
      open_error_ = conn.error().message();
      return;
    }
    conn_ = conn.value();
  }
  ~OurEngine() override {
    if (conn_) (void)conn_->close();
  }
  const char* name() const override { return "ours"; }

  Outcome run(const std::string& sql, const std::vector<std::string>& binds) override {
    Outcome o;
    if (!conn_) {
      o.error = "open failed: " + open_error_;
      return o;
    }
    auto p = conn_->prepare_single(sql);
    if (!p.ok()) {
      o.error = p.error().capi_message();
      return o;
    }
    auto stmt = std::move(p).value();
    for (std::size_t i = 0; i < binds.size(); ++i) {
      auto b = stmt->bind_positional(i + 1, value_of_literal(binds[i]));
      if (!b.ok()) {
        o.error = b.error().capi_message();
        return o;
      }
    }
    const std::size_t n = stmt->column_count();
    for (std::size_t i = 0; i < n; ++i) {
      auto name = stmt->column_name(i);
      o.cols.push_back(name.ok() ? name.value() : "?");
    }
    while (true) {
      auto s = stmt->step();
      if (!s.ok()) {
        o.error = s.error().capi_message();
        return o;
      }
      if (s.value() == StepStatus::Done) break;
      std::vector<std::string> row;
      for (std::size_t i = 0; i < n; ++i) {
        auto v = stmt->row_value(i);
        row.push_back(v.ok() ? literal_of(v.value()) : "?");
      }
      o.rows.push_back(std::move(row));
    }
    if (is_dml_text(sql)) {
      o.is_dml = true;
      o.changes = conn_->changes();
      o.last_insert_rowid = conn_->last_insert_rowid();
    }
    return o;
  }

 private:
  std::shared_ptr<QordaDatabase> db_;
  std::shared_ptr<QordaConnection> conn_;
  std::string open_error_;
};

}  // namespace

std::unique_ptr<SqlEngine> make_sqlite_engine(const std::string& path) {
  return std::make_unique<SqliteEngine>(path);
}
std::unique_ptr<SqlEngine> make_our_engine(const std::string& path,
                                           const std::optional<std::string>& features) {
  return std::make_unique<OurEngine>(path, features);
}

}  // namespace qorda_sdk::testing
