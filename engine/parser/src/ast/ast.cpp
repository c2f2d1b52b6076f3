#include "engine/parser/ast/ast.h"

#include <array>

#include "common/ascii.h"
#include "common/quote.h"
#include "engine/parser/token.h"

namespace qorda_parser::ast {

namespace detail {

namespace {

struct Pending {
  void* p;
  Deleter d;
};

// The queue lives on the stack of the outermost teardown; the thread only
// points at it while that teardown runs, so no thread-local object with a
// destructor exists and trees dropped at exit are safe.
struct Queue {
  static constexpr std::size_t kInline = 64;
  Pending first[kInline];
  std::size_t count = 0;
  std::vector<Pending> more;

  void push(Pending x) {
    if (count < kInline) {
      first[count++] = x;
    } else {
      more.push_back(x);
    }
  }
  bool pop(Pending& x) {
    if (!more.empty()) {
      x = more.back();
      more.pop_back();
      return true;
    }
    if (count == 0) return false;
    x = first[--count];
    return true;
  }
};

thread_local Queue* t_queue = nullptr;

}  // namespace

void release_node(void* p, Deleter d) noexcept {
  if (t_queue != nullptr) {
    t_queue->push(Pending{p, d});
    return;
  }
  Queue queue;
  t_queue = &queue;
  d(p);
  Pending next;
  while (queue.pop(next)) next.d(next.p);
  t_queue = nullptr;
}

}  // namespace detail

namespace {

std::string unquote_doubled(std::string_view inner, char quote) {
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    if (inner[i] == quote && i + 1 < inner.size() && inner[i + 1] == quote) ++i;
  }
  return out;
}

std::string quote_with(std::string_view value, char quote) {
  return ombry::quote::sql(value, quote);
}

bool ascii_iequals(std::string_view a, std::string_view b) { return ombry::ascii::iequals(a, b); }

constexpr std::array<std::string_view, 50> kPragmaTexts = {
    "application_id",
    "auto_vacuum",
    "busy_timeout",
    "cache_size",
    "cache_spill",
    "cipher",
    "data_sync_retry",
    "database_list",
    "encoding",
    "freelist_count",
    "foreign_keys",
    "foreign_key_list",
    "full_column_names",
    "function_list",
    "ignore_check_constraints",
    "integrity_check",
    "journal_mode",
    "locking_mode",
    "quick_check",
    "hexkey",
    "legacy_file_format",
    "max_page_count",
    "module_list",
    "page_count",
    "page_size",
    "query_only",
    "schema_version",
    "short_column_names",
    "i_am_a_dummy",
    "require_where",
    "synchronous",
    "temp_store",
    "index_info",
    "index_xinfo",
    "index_list",
    "table_list",
    "table_info",
    "table_xinfo",
    "capture_data_changes_conn",
    "unstable_capture_data_changes_conn",
    "user_version",
    "wal_checkpoint",
    "mvcc_checkpoint_threshold",
    "mvcc_gc_threshold",
    "list_types",
    "empty_result_callbacks",
    "vdbe_trace",
    "recursive_triggers",
    "foreign_key_check",
    "defer_foreign_keys",
};

constexpr std::array<PragmaName, 50> make_all_pragmas() {
  std::array<PragmaName, 50> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<PragmaName>(i);
  return out;
}

constexpr std::array<PragmaName, 50> kAllPragmas = make_all_pragmas();

}  // namespace

Name Name::from_string(std::string_view text) {
  if (text.empty()) return Name{};
  const char first = text.front();
  if (first == '"' || first == '\'' || first == '`') {
    if (text.size() >= 2 && text.back() == first) {
      return Name{first, unquote_doubled(text.substr(1, text.size() - 2), first)};
    }
    return Name{std::nullopt, std::string(text)};
  }
  if (first == '[' && text.size() >= 2 && text.back() == ']') {
    return Name{std::nullopt, std::string(text.substr(1, text.size() - 2))};
  }
  return Name{std::nullopt, std::string(text)};
}

Name Name::from_bytes(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x80) return from_string(token::to_utf8(bytes));
  }
  return from_string(bytes);
}

bool Name::needs_quotes() const {
  if (quote) return true;
  if (value.empty()) return true;
  // A bare word that starts with a digit would lex as a number.
  if (value.front() >= '0' && value.front() <= '9') return true;
  for (char c : value) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return true;
  }
  const token::TokenType t = token::keyword_or_id_token(value);
  if (t != token::TK_ID && t != token::TK_TYPE) return true;
  // TRUE and FALSE lex as identifiers but read back as boolean literals in
  // an expression, so a bare name with that text must keep quotes.
  return ascii_iequals(value, "true") || ascii_iequals(value, "false");
}

std::string Name::as_ident() const {
  if (quote) return quote_with(value, *quote);
  if (!needs_quotes()) return value;
  return quote_with(value, '"');
}

std::string Name::as_literal() const { return quote_with(value, '\''); }

std::string QualifiedName::identifier() const { return alias ? alias->value : name.value; }

std::string JoinType::to_string() const {
  static constexpr std::pair<std::uint8_t, std::string_view> kFlags[] = {
      {INNER, "INNER"}, {CROSS, "CROSS"}, {NATURAL, "NATURAL"},
      {LEFT, "LEFT"},   {RIGHT, "RIGHT"}, {OUTER, "OUTER"},
  };
  std::string out;
  std::uint8_t rest = bits;
  for (const auto& [flag, name] : kFlags) {
    if (bits & flag) {
      if (!out.empty()) out += " | ";
      out += name;
      rest = static_cast<std::uint8_t>(rest & ~flag);
    }
  }
  if (rest != 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (!out.empty()) out += " | ";
    out += "0x";
    if (rest >= 16) out += kHex[rest >> 4];
    out += kHex[rest & 15];
  }
  return out;
}

std::string_view pragma_name_text(PragmaName p) {
  const auto i = static_cast<std::size_t>(p);
  return i < kPragmaTexts.size() ? kPragmaTexts[i] : std::string_view();
}

std::optional<PragmaName> parse_pragma_name(std::string_view text) {
  for (std::size_t i = 0; i < kPragmaTexts.size(); ++i) {
    if (kPragmaTexts[i] == text) return static_cast<PragmaName>(i);
  }
  return std::nullopt;
}

std::span<const PragmaName> all_pragma_names() { return kAllPragmas; }

Upsert::Upsert(const Upsert& o) : index(o.index), do_clause(o.do_clause) {
  // Copies the chain link by link so its length costs no stack.
  Upsert* dst = this;
  const Upsert* src = &o;
  while (src->next) {
    const Upsert& s = **src->next;
    dst->next.emplace(Upsert(s.index, s.do_clause));
    dst = dst->next->get();
    src = &s;
  }
}

Upsert& Upsert::operator=(const Upsert& o) {
  if (this != &o) {
    Upsert copy(o);
    *this = std::move(copy);
  }
  return *this;
}

bool Upsert::operator==(const Upsert& o) const {
  const Upsert* a = this;
  const Upsert* b = &o;
  for (;;) {
    if (!(a->index == b->index) || !(a->do_clause == b->do_clause)) return false;
    if (a->next.has_value() != b->next.has_value()) return false;
    if (!a->next) return true;
    a = a->next->get();
    b = b->next->get();
    if (a == nullptr || b == nullptr) return a == b;
  }
}

}  // namespace qorda_parser::ast
