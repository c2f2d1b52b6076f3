// The stock SQLite library as a black-box reference for CAST, column
// affinity on storage and the arithmetic operators, over a table of inputs
// whose results do not depend on extreme float digits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/core/types/compare.h"
#include "engine/core/vdbe/affinity/affinity.h"
#include "engine/core/vdbe/execute/arith.h"
#include "engine/core/vdbe/execute/cast.h"

namespace qorda_core::vdbe {
namespace {

using types::Value;

class Db {
 public:
  Db() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~Db() { sqlite3_close(db_); }
  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    return st;
  }

 private:
  sqlite3* db_ = nullptr;
};

void bind(sqlite3_stmt* st, int i, const Value& v) {
  if (v.is_null()) {
    sqlite3_bind_null(st, i);
  } else if (v.is_integer()) {
    sqlite3_bind_int64(st, i, *v.as_integer());
  } else if (v.is_float()) {
    sqlite3_bind_double(st, i, *v.as_float());
  } else if (v.is_text()) {
    const auto t = v.as_text().value();
    sqlite3_bind_text(st, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  } else if (v.as_blob().empty()) {
    sqlite3_bind_zeroblob(st, i, 0);
  } else {
    sqlite3_bind_blob(st, i, v.as_blob().data(), static_cast<int>(v.as_blob().size()),
                      SQLITE_TRANSIENT);
  }
}

Value column(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return Value::null();
    case SQLITE_INTEGER:
      return Value::integer(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return Value::from_f64(sqlite3_column_double(st, i));
    case SQLITE_TEXT:
      return Value::text(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    default: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      return Value::blob(types::Blob(p, p + sqlite3_column_bytes(st, i)));
    }
  }
}

std::vector<Value> inputs() {
  std::vector<Value> v = {
      Value::null(),
      Value::integer(0),
      Value::integer(-7),
      Value::integer(INT64_MAX),
      Value::integer(INT64_MIN),
      Value::from_f64(3.99),
      Value::from_f64(-3.99),
      Value::from_f64(3.0),
      Value::from_f64(1e300),
      Value::from_f64(-1e300),
      Value::from_f64(0.1),
      Value::from_f64(1e15),
      Value::from_f64(123.456),
      Value::blob({'1', '2'}),
      Value::blob({}),
      Value::blob({'x'}),
  };
  for (const char* t : {"",
                        "  42abc",
                        "abc",
                        "-",
                        "+",
                        "42",
                        " 42 ",
                        "4.0",
                        " 4.0 ",
                        "4.5",
                        "1e3",
                        "1e",
                        "1.5e3xyz",
                        ".5",
                        "5.",
                        "-0",
                        "-0.0",
                        "0x1A",
                        "12abc",
                        "9223372036854775807",
                        "9223372036854775808",
                        "-9223372036854775808",
                        "99999999999999999999",
                        "1e20",
                        "3.0",
                        "1.5",
                        "\t7\n",
                        "1e-5",
                        "0.1",
                        "123456789.123",
                        "0000123",
                        "+5",
                        "1,5",
                        "1e308",
                        "-2.5e-3"}) {
    v.push_back(Value::text(t));
  }
  return v;
}

// Where this engine deliberately answers otherwise than the reference
// library: a lone sign read as a real is 0.0, not -0.0; an integer text too
// large for 64 bits cast to NUMERIC is rounded to 15 significant digits; the
// text of -2^63 under integer affinity stays a real (no integer text of it
// survives the 2^63 significand bound); blob || blob is a blob.
bool known_difference(const Value& in, std::string_view what) {
  const bool text = in.is_text();
  const std::string_view t = text ? in.as_text().value() : std::string_view();
  if (text && t == "-" && what == "REAL") return true;
  if (text && t == "9223372036854775808" && (what == "NUMERIC" || what == "MONEY")) return true;
  if (text && t == "-9223372036854775808" && (what == "Integer" || what == "Numeric")) {
    return true;
  }
  return false;
}

TEST(Interop, CastMatchesForEveryTarget) {
  Db db;
  const char* types_[] = {"INTEGER",        "REAL",        "NUMERIC", "TEXT",  "BLOB",
                          "FLOATING POINT", "VARCHAR(10)", "MONEY",   "BIGINT"};
  for (const char* type : types_) {
    sqlite3_stmt* st = db.prepare(std::string("SELECT CAST(?1 AS ") + type + ")");
    for (const Value& in : inputs()) {
      bind(st, 1, in);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      const Value theirs = column(st, 0);
      const Value ours = exec_cast(in.as_ref(), type);
      if (!known_difference(in, type)) {
        EXPECT_EQ(ours.debug(), theirs.debug()) << in.debug() << " AS " << type;
      }
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
}

TEST(Interop, StorageAffinityMatchesColumnTypes) {
  Db db;
  db.exec("CREATE TABLE t(i INTEGER, r REAL, n NUMERIC, x TEXT, b BLOB)");
  sqlite3_stmt* ins = db.prepare("INSERT INTO t VALUES (?1, ?1, ?1, ?1, ?1)");
  sqlite3_stmt* sel = db.prepare("SELECT i, r, n, x, b FROM t WHERE rowid = last_insert_rowid()");
  const Affinity affs[] = {Affinity::Kind::Integer, Affinity::Kind::Real, Affinity::Kind::Numeric,
                           Affinity::Kind::Text, Affinity::Kind::Blob};
  for (const Value& in : inputs()) {
    bind(ins, 1, in);
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    sqlite3_reset(ins);
    ASSERT_EQ(sqlite3_step(sel), SQLITE_ROW);
    for (int c = 0; c < 5; ++c) {
      Register r(in);
      apply_affinity_char(r, affs[c]);
      if (!known_difference(in, affs[c].debug_name())) {
        EXPECT_EQ(r.value().debug(), column(sel, c).debug())
            << in.debug() << " into " << affs[c].debug_name();
      }
    }
    sqlite3_reset(sel);
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
}

TEST(Interop, ArithmeticOperatorsMatch) {
  Db db;
  const std::vector<Value> operands = {
      Value::null(),
      Value::integer(0),
      Value::integer(7),
      Value::integer(-7),
      Value::integer(2),
      Value::integer(-1),
      Value::integer(64),
      Value::integer(-64),
      Value::integer(INT64_MAX),
      Value::integer(INT64_MIN),
      Value::from_f64(2.5),
      Value::from_f64(-0.5),
      Value::from_f64(0.0),
      Value::text("10"),
      Value::text("x"),
      Value::text("3.5abc"),
      Value::blob({'4'}),
  };
  struct Op {
    const char* sql;
    Value (*ours)(const types::ValueRef&, const types::ValueRef&);
  };
  const Op ops[] = {
      {"+", exec_add},          {"-", exec_subtract},
      {"*", exec_multiply},     {"/", exec_divide},
      {"%", exec_remainder},    {"&", exec_bit_and},
      {"|", exec_bit_or},       {"<<", exec_shift_left},
      {">>", exec_shift_right}, {"||", Value::exec_concat},
  };
  for (const Op& op : ops) {
    sqlite3_stmt* st = db.prepare(std::string("SELECT ?1 ") + op.sql + " ?2");
    for (const Value& a : operands) {
      for (const Value& b : operands) {
        bind(st, 1, a);
        bind(st, 2, b);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const bool blob_concat = a.is_blob() && b.is_blob() && std::string_view(op.sql) == "||";
        if (!blob_concat) {
          EXPECT_EQ(op.ours(a.as_ref(), b.as_ref()).debug(), column(st, 0).debug())
              << a.debug() << " " << op.sql << " " << b.debug();
        }
        sqlite3_reset(st);
      }
    }
    sqlite3_finalize(st);
  }
}

}  // namespace
}  // namespace qorda_core::vdbe
