// Core scalars: value inspection (typeof, coalesce, nullif, min, max),
// connection counters, randomness, version texts, LIKE and GLOB, and the
// helpers the other families share.
#include <chrono>
#include <random>

#include "common/utf8.h"
#include "engine/core/functions/internal.h"
#include "engine/core/functions/pattern.h"
#include "engine/core/io/io.h"
#include "engine/core/numeric/float_text.h"
#include "engine/core/numeric/numeric.h"
#include "engine/core/types/compare.h"
#include "engine/core/vdbe/connection_port.h"
#include "engine/core/vdbe/execute/cast.h"

namespace qorda_core::functions::detail {

std::string text_of(const ValueRef& v) {
  if (v.is_null()) return std::string();
  if (v.is_text()) return std::string(v.text_view());
  // A real reads as its SQL text (15 digits, -0.0 as 0.0), not the view's
  // shortest debug form.
  if (v.is_float()) return numeric::format_float(v.as_numeric().as_float());
  return v.display();
}

std::size_t char_count(std::string_view s) { return ombry::utf8::count_chars(s); }

std::size_t char_offset(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

char32_t next_char(std::string_view s, std::size_t& i) {
  return ombry::utf8::next_permissive(s, i);
}

void append_utf8(std::string& out, char32_t c) { ombry::utf8::append(out, c); }

std::string_view before_nul(std::string_view s) {
  const std::size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

std::optional<std::int64_t> whole_integer_text(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int d = s[i] - '0';
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)) {
      return std::nullopt;
    }
  }
  return v;
}

std::optional<std::int64_t> count_argument(const ValueRef& v) {
  if (v.is_integer()) return v.as_numeric().as_integer();
  if (v.is_float()) return numeric::f64_to_i64_saturating(v.as_numeric().as_float());
  if (v.is_text()) return whole_integer_text(v.text_view());
  return std::nullopt;
}

namespace {

VResult<Value> fn_coalesce(Args a, const Ctx&) {
  for (const auto& v : a) {
    if (!v.is_null()) return v.to_owned();
  }
  return Value::null();
}

VResult<Value> fn_iif(Args a, const Ctx&) {
  auto n = numeric::Numeric::from_value(a[0]);
  const bool truth = n && n->to_f64() != 0.0;
  return truth ? a[1].to_owned() : a[2].to_owned();
}

VResult<Value> fn_nullif(Args a, const Ctx&) {
  if (a[0] == a[1]) return Value::null();
  return a[0].to_owned();
}

VResult<Value> fn_typeof(Args a, const Ctx&) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::constant_text("null");
  if (v.is_integer()) return Value::constant_text("integer");
  if (v.is_float()) return Value::constant_text("real");
  if (v.is_text()) return Value::constant_text("text");
  return Value::constant_text("blob");
}

// Scalar min()/max() of two or more arguments: NULL when any is NULL; the
// first of equal extremes wins. The collation of the call's arguments
// orders texts.
VResult<Value> min_max(Args a, const Ctx& ctx, bool want_max) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_null()) return Value::null();
    if (i == 0) continue;
    auto o = types::compare_immutable_single(a[i], a[best], ctx.collation);
    if (want_max ? o > 0 : o < 0) best = i;
  }
  return a[best].to_owned();
}
VResult<Value> fn_max(Args a, const Ctx& c) { return min_max(a, c, true); }
VResult<Value> fn_min(Args a, const Ctx& c) { return min_max(a, c, false); }

VResult<Value> no_connection(std::string_view name) {
  return ombry::err(VarloError::internal(std::string(name) + "() needs a connection"));
}

// ATTACH and DETACH run when their program runs, through these two.
VResult<Value> fn_attach(Args a, const Ctx& c) {
  if (!a[0].is_text())
    return ombry::err(VarloError::invalid_argument("attach: filename argument must be text"));
  if (!a[1].is_text())
    return ombry::err(VarloError::invalid_argument("attach: database name argument must be text"));
  // A key that would be dropped silently would leave the file readable to
  // anyone: refused; the page cipher and key go in the file URI.
  if (!a[2].is_null())
    return ombry::err(VarloError::invalid_argument(
        "attach: KEY is not supported: give the URI parameters cipher and hexkey"));
  if (!c.connection) return no_connection("attach");
  TRY(c.connection->attach_database(a[0].text_view(), a[1].text_view()));
  return Value::null();
}
VResult<Value> fn_detach(Args a, const Ctx& c) {
  if (!a[0].is_text())
    return ombry::err(VarloError::invalid_argument("detach: database name argument must be text"));
  if (!c.connection) return no_connection("detach");
  TRY(c.connection->detach_database(a[0].text_view()));
  return Value::null();
}

VResult<Value> fn_changes(Args, const Ctx& c) {
  if (!c.connection) return no_connection("changes");
  return Value::integer(c.connection->changes());
}
VResult<Value> fn_total_changes(Args, const Ctx& c) {
  if (!c.connection) return no_connection("total_changes");
  return Value::integer(c.connection->total_changes());
}
VResult<Value> fn_last_insert_rowid(Args, const Ctx& c) {
  if (!c.connection) return no_connection("last_insert_rowid");
  return Value::integer(c.connection->last_insert_rowid());
}
VResult<Value> fn_is_autocommit(Args, const Ctx& c) {
  if (!c.connection) return no_connection("is_autocommit");
  return Value::integer(c.connection->auto_commit() ? 1 : 0);
}

// Outside a program (unit tests) randomness comes from the process.
std::uint64_t process_random() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

void fill_random(std::span<std::uint8_t> out, const Ctx& c) {
  if (c.io) {
    c.io->fill_bytes(out);
    return;
  }
  for (auto& byte : out) byte = static_cast<std::uint8_t>(process_random());
}

namespace {

VResult<Value> fn_random(Args, const Ctx& c) {
  if (c.io) return Value::integer(c.io->generate_random_number());
  return Value::integer(static_cast<std::int64_t>(process_random()));
}

VResult<Value> fn_randomblob(Args a, const Ctx& c) {
  std::int64_t n = 1;
  if (a[0].is_integer() || a[0].is_float() || a[0].is_text()) n = count_argument(a[0]).value_or(1);
  if (n > kMaxValueLength) return ombry::err(VarloError::too_big());
  types::Blob b(static_cast<std::size_t>(n < 1 ? 1 : n));
  fill_random(b, c);
  return Value::blob(std::move(b));
}

VResult<Value> fn_zeroblob(Args a, const Ctx&) {
  std::int64_t n = 0;
  if (a[0].is_integer() || a[0].is_float() || a[0].is_text()) n = count_argument(a[0]).value_or(0);
  if (n > kMaxValueLength) return ombry::err(VarloError::too_big());
  return Value::blob(types::Blob(static_cast<std::size_t>(n < 0 ? 0 : n)));
}

VResult<Value> fn_sqlite_version(Args, const Ctx&) { return Value::constant_text("3.50.4"); }
VResult<Value> fn_sqlite_source_id(Args, const Ctx&) {
  return Value::constant_text("2026-10-06 11:24:23 unknown");
}

Value as_text_value(const ValueRef& v) {
  if (v.is_text()) return v.to_owned();
  return vdbe::exec_cast(v, "TEXT");
}

// The text of `v`: a text argument is read in place (a LIKE over a column
// copies nothing per row); anything else is cast into `held`.
std::string_view like_text(const ValueRef& v, Value& held) {
  if (v.is_text()) return v.text_view();
  held = vdbe::exec_cast(v, "TEXT");
  return held.as_text().value();
}

VResult<Value> fn_glob(Args a, const Ctx&) {
  if (a[0].is_null() || a[1].is_null()) return Value::null();
  Value p, t;
  const bool m = TRY(exec_glob(like_text(a[0], p), like_text(a[1], t)));
  return Value::integer(m ? 1 : 0);
}

VResult<Value> fn_like(Args a, const Ctx&) {
  if (a[0].is_null() || a[1].is_null()) return Value::null();
  std::optional<char32_t> escape;
  if (a.size() == 3) {
    if (a[2].is_null()) return Value::null();
    const Value e = as_text_value(a[2]);
    const std::string_view es = e.as_text().value();
    std::size_t i = 0;
    if (!es.empty()) escape = next_char(es, i);
    if (es.empty() || i != es.size()) {
      return ombry::err(VarloError::constraint("ESCAPE expression must be a single character"));
    }
  }
  Value p, t;
  const bool m = TRY(exec_like(like_text(a[0], p), like_text(a[1], t), escape));
  return Value::integer(m ? 1 : 0);
}

// Functions over connection features that are not built yet (attached
// databases, sequences, extension loading, the header's version number):
// their calls compile, with their argument counts checked, and fail when
// they run.
template <const char* Name>
VResult<Value> not_built(Args, const Ctx&) {
  return ombry::err(VarloError::parse(std::string(Name) + "() is not supported yet"));
}
// Off unless the connection allows it; the library is the one the path
// names, found by the connection's path rules.
VResult<Value> fn_load_extension(Args a, const Ctx& c) {
  if (!c.connection) return no_connection("load_extension");
  if (!c.connection->load_extension_allowed()) {
    return ombry::err(VarloError::parse("runtime extension loading is disabled"));
  }
  TRY(c.connection->load_extension(a[0].to_owned().display()));
  return Value::null();
}

// The first call of a transaction fixes its id; every later one reads it.
VResult<Value> fn_conn_txn_id(Args a, const Ctx& c) {
  if (!c.connection) return no_connection("conn_txn_id");
  const std::int64_t candidate = a[0].as_integer().value_or(-1);
  return Value::integer(c.connection->take_transaction_id(candidate));
}

// nextval compiles into instructions over the sequence's backing table;
// the function itself is never reached by a compiled call.
VResult<Value> fn_nextval(Args, const Ctx&) {
  return ombry::err(VarloError::internal(
      "ScalarFunc::NextVal handler should be unreachable under the disk-only sequence design"));
}

VResult<Value> fn_currval(Args a, const Ctx& c) {
  if (!a[0].is_text()) return ombry::err(VarloError::parse("currval() requires a text argument"));
  if (!c.connection) return no_connection("currval");
  const std::string name(a[0].text_view());
  auto seq = TRY(c.connection->find_sequence(name));
  if (auto v = c.connection->get_sequence_currval(seq.name)) return Value::integer(*v);
  return ombry::err(
      VarloError::parse("currval of sequence \"" + name + "\" is not yet defined in this session"));
}

// The check of a new value; the compiled call around it rewrites the
// backing table.
VResult<Value> fn_setval(Args a, const Ctx& c) {
  if (!a[0].is_text()) return ombry::err(VarloError::parse("setval() requires a text argument"));
  if (!a[1].is_integer()) {
    return ombry::err(VarloError::parse("setval() requires an integer value"));
  }
  if (a.size() >= 3 && !a[2].is_integer()) {
    return ombry::err(VarloError::parse("setval() requires an integer is_called argument"));
  }
  if (!c.connection) return no_connection("setval");
  auto seq = TRY(c.connection->find_sequence(a[0].text_view()));
  const std::int64_t v = *a[1].as_integer();
  if (v >= seq.min_value && v <= seq.max_value) return Value::integer(v);
  return ombry::err(VarloError::parse(
      "setval: value " + std::to_string(v) + " is out of bounds for sequence \"" + seq.name +
      "\" (" + std::to_string(seq.min_value) + ".." + std::to_string(seq.max_value) + ")"));
}

constexpr char kWatermark[] = "sequence_watermark_experimental";
constexpr char kQordaVersion[] = "qorda_version";

constexpr ScalarDef kCore[] = {
    {"coalesce", 2, kVariadic, true, fn_coalesce},
    {"ifnull", 2, 2, true, fn_coalesce},
    {"iif", 3, 3, true, fn_iif},
    {"if", 3, 3, true, fn_iif},
    {"nullif", 2, 2, true, fn_nullif},
    {"typeof", 1, 1, true, fn_typeof},
    {"max", 2, kVariadic, true, fn_max},
    {"min", 2, kVariadic, true, fn_min},
    {"changes", 0, 0, false, fn_changes},
    {"attach", 3, 3, false, fn_attach},
    {"detach", 1, 1, false, fn_detach},
    {"total_changes", 0, 0, false, fn_total_changes},
    {"last_insert_rowid", 0, 0, false, fn_last_insert_rowid},
    {"is_autocommit", 0, 0, false, fn_is_autocommit},
    {"random", 0, 0, false, fn_random},
    {"randomblob", 1, 1, false, fn_randomblob},
    {"zeroblob", 1, 1, true, fn_zeroblob},
    {"sqlite_version", 0, 0, false, fn_sqlite_version},
    {"sqlite_source_id", 0, 0, false, fn_sqlite_source_id},
    {"glob", 2, 2, true, fn_glob},
    {"like", 2, 3, true, fn_like},
    {"load_extension", 1, 2, false, fn_load_extension},
    {"nextval", 1, 1, false, fn_nextval},
    {"currval", 1, 1, false, fn_currval},
    {"setval", 2, 3, false, fn_setval},
    {"sequence_watermark_experimental", 1, 1, false, not_built<kWatermark>},
    {"conn_txn_id", 1, 1, false, fn_conn_txn_id},
    {"qorda_version", 0, 0, false, not_built<kQordaVersion>},
};

}  // namespace

std::span<const ScalarDef> core_scalars() { return kCore; }

}  // namespace qorda_core::functions::detail
