// The stock SQLite library as a black-box reference: the records we write
// are byte-identical to the ones it stores, our float text is its text, and
// our value order is its order.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include "engine/core/numeric/float_text.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"
#include "engine/core/types/record_codec.h"

namespace qorda_core::types {
namespace {

class Db {
 public:
  explicit Db(const std::string& path = ":memory:") {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~Db() { sqlite3_close(db_); }
  void exec(const char* sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    return st;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

void bind(sqlite3_stmt* st, int i, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      sqlite3_bind_null(st, i);
      break;
    case ValueKind::Numeric:
      if (v.is_integer()) {
        sqlite3_bind_int64(st, i, *v.as_integer());
      } else {
        sqlite3_bind_double(st, i, *v.as_float());
      }
      break;
    case ValueKind::Text: {
      const auto t = v.as_text().value();
      sqlite3_bind_text(st, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      break;
    }
    case ValueKind::Blob:
      // An empty blob with a null pointer would bind as NULL.
      if (v.as_blob().empty()) {
        sqlite3_bind_zeroblob(st, i, 0);
      } else {
        sqlite3_bind_blob(st, i, v.as_blob().data(), static_cast<int>(v.as_blob().size()),
                          SQLITE_TRANSIENT);
      }
      break;
  }
}

std::string temp_path(const char* stem) {
  return std::string(::testing::TempDir()) + stem + std::to_string(::getpid()) + ".db";
}

// The payload of every cell of the single leaf page `page` of a table,
// by rowid. Pages are 64 KiB, so every test row fits on one page.
std::map<std::int64_t, std::vector<std::uint8_t>> leaf_payloads(const std::string& path,
                                                                std::size_t page) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  constexpr std::size_t kPage = 65536;
  std::map<std::int64_t, std::vector<std::uint8_t>> out;
  if (file.size() < page * kPage) {
    ADD_FAILURE() << "file too short";
    return out;
  }
  const std::uint8_t* p = file.data() + (page - 1) * kPage;
  EXPECT_EQ(p[0], 13) << "not a table leaf";
  const std::size_t cells = (std::size_t{p[3]} << 8) | p[4];
  for (std::size_t i = 0; i < cells; ++i) {
    const std::size_t off = (std::size_t{p[8 + 2 * i]} << 8) | p[9 + 2 * i];
    std::span<const std::uint8_t> cell(p + off, kPage - off);
    const auto size = codec::read_varint(cell);
    cell = cell.subspan(size->len);
    const auto rowid = codec::read_varint(cell);
    cell = cell.subspan(rowid->len);
    out[static_cast<std::int64_t>(rowid->value)].assign(
        cell.begin(), cell.begin() + static_cast<long>(size->value));
  }
  return out;
}

std::vector<std::vector<Value>> sample_rows() {
  return {
      {Value::integer(0), Value::integer(1), Value::integer(-1)},
      {Value::integer(127), Value::integer(128), Value::integer(-32769)},
      {Value::integer(8388608), Value::integer(INT64_MAX), Value::integer(INT64_MIN)},
      {Value::integer(140737488355327), Value::integer(140737488355328), Value::null()},
      {Value::from_f64(1.0), Value::from_f64(-0.0), Value::from_f64(1e308)},
      {Value::text(""), Value::text("abc"), Value::text(std::string(57, 'q'))},
      {Value::text(std::string(58, 'q')), Value::blob({}), Value::blob({0, 255, 7})},
      {Value::text(std::string(2000, 'x')), Value::null(), Value::from_f64(0.1)},
  };
}

TEST(Interop, RecordsAreByteIdenticalToStoredRows) {
  const std::string path = temp_path("ombry_records_");
  std::remove(path.c_str());
  const auto rows = sample_rows();
  {
    Db db(path);
    db.exec("PRAGMA page_size=65536; CREATE TABLE t(a, b, c);");
    sqlite3_stmt* st = db.prepare("INSERT INTO t(rowid, a, b, c) VALUES (?, ?, ?, ?)");
    for (std::size_t r = 0; r < rows.size(); ++r) {
      sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(r + 1));
      for (int c = 0; c < 3; ++c) bind(st, c + 2, rows[r][static_cast<std::size_t>(c)]);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  const auto stored = leaf_payloads(path, 2);
  ASSERT_EQ(stored.size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto ours = ImmutableRecord::from_values(rows[r]);
    ASSERT_TRUE(ours.ok());
    const auto& theirs = stored.at(static_cast<std::int64_t>(r + 1));
    EXPECT_EQ(std::vector<std::uint8_t>(ours->get_payload().begin(), ours->get_payload().end()),
              theirs)
        << "row " << r;
    // And we read their bytes back to the same values.
    auto back = immutable_record::values_owned(theirs);
    ASSERT_TRUE(back.ok());
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ((*back)[c], rows[r][c]) << r << "," << c;
  }
  std::remove(path.c_str());
}

// The reference library computes its digits in extended precision, our
// writer in double-double; both give the correctly rounded 15 digits for
// moderate exponents, while far out (beyond about 1e100) either may miss by
// one in the last digit. Compare where both are exact.
TEST(Interop, RealToTextMatchesCastAsText) {
  Db db;
  sqlite3_stmt* st = db.prepare("SELECT CAST(?1 AS TEXT), printf('%!.15g', ?1)");
  std::vector<double> xs = {1.0,
                            -2.5,
                            100.0,
                            123.456,
                            0.0001,
                            0.00001,
                            1e14,
                            1e15,
                            1.5e300,
                            1e-100,
                            0.1,
                            1.0 / 3.0,
                            2.0 / 3.0,
                            1.2345678901234568e17,
                            9.999999999999999,
                            0.5,
                            1e22,
                            1e99,
                            1e-99};
  std::uint64_t s = 0x243F6A8885A308D3ULL;
  for (int i = 0; i < 5000; ++i) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    const double d = std::bit_cast<double>(s);
    const double a = std::fabs(d);
    if (std::isfinite(d) && a > 1e-100 && a < 1e100) xs.push_back(d);
    // Also values with few digits, where rounding ties are common.
    xs.push_back(static_cast<double>(static_cast<std::int64_t>(s % 2000001) - 1000000) / 1000.0);
  }
  int mismatches = 0;
  for (double x : xs) {
    sqlite3_bind_double(st, 1, x);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const std::string cast = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const std::string pf = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    const std::string ours = numeric::format_float(x);
    if (ours != cast && ++mismatches <= 10) {
      ADD_FAILURE() << "x=" << numeric::format_float_shortest(x) << " ours=" << ours
                    << " theirs=" << cast;
    }
    EXPECT_EQ(cast, pf);
    sqlite3_reset(st);
  }
  EXPECT_EQ(mismatches, 0);
  sqlite3_finalize(st);
}

TEST(Interop, ValueOrderMatchesComparisonOperators) {
  Db db;
  sqlite3_stmt* st = db.prepare(
      "SELECT ?1 < ?2, ?1 = ?2, ?1 > ?2, ?1 < ?2 COLLATE NOCASE, ?1 = ?2 COLLATE NOCASE, "
      "?1 < ?2 COLLATE RTRIM, ?1 = ?2 COLLATE RTRIM");
  const std::vector<Value> vals = {
      Value::integer(0),
      Value::integer(-1),
      Value::integer(9007199254740993),
      Value::from_f64(9007199254740992.0),
      Value::integer(INT64_MAX),
      Value::from_f64(9223372036854775808.0),
      Value::from_f64(-0.5),
      Value::from_f64(3.0),
      Value::integer(3),
      Value::text(""),
      Value::text("a"),
      Value::text("A"),
      Value::text("a  "),
      Value::text("a\t"),
      Value::text("ab"),
      Value::text("\xC3\xA4"),
      Value::text("[]"),
      Value::blob({}),
      Value::blob({0x61}),
      Value::blob({0x61, 0}),
  };
  for (const auto& a : vals) {
    for (const auto& b : vals) {
      bind(st, 1, a);
      bind(st, 2, b);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      SCOPED_TRACE(a.debug() + " vs " + b.debug());
      const auto o = cmp(a.as_ref(), b.as_ref());
      EXPECT_EQ(sqlite3_column_int(st, 0), o < 0);
      EXPECT_EQ(sqlite3_column_int(st, 1), o == 0);
      EXPECT_EQ(sqlite3_column_int(st, 2), o > 0);
      const auto nc = compare_immutable_single(a.as_ref(), b.as_ref(), CollationSeq::nocase());
      EXPECT_EQ(sqlite3_column_int(st, 3), nc < 0);
      EXPECT_EQ(sqlite3_column_int(st, 4), nc == 0);
      const auto rt = compare_immutable_single(a.as_ref(), b.as_ref(), CollationSeq::rtrim());
      EXPECT_EQ(sqlite3_column_int(st, 5), rt < 0);
      EXPECT_EQ(sqlite3_column_int(st, 6), rt == 0);
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
}

}  // namespace
}  // namespace qorda_core::types
