#include "fulltext/query_grammar.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "common/utf8.h"
#include "fulltext/levenshtein.h"

namespace ombry::fulltext::grammar {

UserInputAst UserInputAst::make_leaf(UserInputLeaf l) {
  UserInputAst a;
  a.kind = Kind::Leaf;
  a.leaf.push_back(std::move(l));
  return a;
}

UserInputAst UserInputAst::make_boost(UserInputAst in, double boost) {
  UserInputAst a;
  a.kind = Kind::Boost;
  a.inner.push_back(std::move(in));
  a.boost = boost;
  return a;
}

UserInputAst UserInputAst::make_clause(std::vector<ClauseEntry> c) {
  UserInputAst a;
  a.kind = Kind::Clause;
  a.clauses = std::move(c);
  return a;
}

bool UserInputAst::operator==(const UserInputAst& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Clause:
      return clauses == o.clauses;
    case Kind::Leaf:
      return leaf == o.leaf;
    case Kind::Boost:
      return boost == o.boost && inner == o.inner;
  }
  return false;
}

void UserInputAst::set_default_field(const std::string& name) {
  switch (kind) {
    case Kind::Clause:
      for (auto& c : clauses) c.ast.set_default_field(name);
      return;
    case Kind::Boost:
      inner[0].set_default_field(name);
      return;
    case Kind::Leaf: {
      UserInputLeaf& l = leaf[0];
      switch (l.kind) {
        case UserInputLeaf::Kind::All:
          l.kind = UserInputLeaf::Kind::Exists;
          l.field = name;
          return;
        case UserInputLeaf::Kind::Literal:
          if (!l.literal.field_name) l.literal.field_name = name;
          return;
        case UserInputLeaf::Kind::Range:
        case UserInputLeaf::Kind::Set:
        case UserInputLeaf::Kind::Regex:
          if (!l.field) l.field = name;
          return;
        case UserInputLeaf::Kind::Exists:
          return;
      }
    }
  }
}

namespace {

std::string bound_debug(const UserInputBound& b) {
  switch (b.kind) {
    case UserInputBound::Kind::Inclusive:
      return "Inclusive(" + b.text + ")";
    case UserInputBound::Kind::Exclusive:
      return "Exclusive(" + b.text + ")";
    case UserInputBound::Kind::Unbounded:
      return "Unbounded";
  }
  return "";
}

std::string field_prefix(const std::optional<std::string>& f) { return f ? *f + ":" : ""; }

}  // namespace

std::string UserInputAst::debug() const {
  switch (kind) {
    case Kind::Clause: {
      std::string s = "Clause[";
      for (size_t i = 0; i < clauses.size(); ++i) {
        if (i) s += ", ";
        s += "(";
        s += clauses[i].occur ? std::string(occur_name(*clauses[i].occur)) : "none";
        s += ", " + clauses[i].ast.debug() + ")";
      }
      return s + "]";
    }
    case Kind::Boost: {
      char b[64];
      std::snprintf(b, sizeof b, "%g", boost);
      return "Boost(" + inner[0].debug() + ", " + b + ")";
    }
    case Kind::Leaf:
      break;
  }
  const UserInputLeaf& l = leaf[0];
  switch (l.kind) {
    case UserInputLeaf::Kind::Literal: {
      std::string s = field_prefix(l.literal.field_name);
      s += l.literal.delimiter == Delimiter::NoDelimiter ? l.literal.phrase
                                                         : "\"" + l.literal.phrase + "\"";
      if (l.literal.slop) s += "~" + std::to_string(l.literal.slop);
      if (l.literal.prefix) s += "*";
      return s;
    }
    case UserInputLeaf::Kind::All:
      return "All";
    case UserInputLeaf::Kind::Range:
      return field_prefix(l.field) + "Range(" + bound_debug(l.lower) + ", " + bound_debug(l.upper) +
             ")";
    case UserInputLeaf::Kind::Set: {
      std::string s = field_prefix(l.field) + "Set[";
      for (size_t i = 0; i < l.elements.size(); ++i) s += (i ? ", " : "") + l.elements[i];
      return s + "]";
    }
    case UserInputLeaf::Kind::Exists:
      return "Exists(" + *l.field + ")";
    case UserInputLeaf::Kind::Regex:
      return field_prefix(l.field) + "Regex(" + l.pattern + ")";
  }
  return "";
}

namespace {

enum class Operand : uint8_t { Or, And };

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_special(char32_t c) {
  switch (c) {
    case '+':
    case '^':
    case '`':
    case ':':
    case '{':
    case '}':
    case '"':
    case '\'':
    case '[':
    case ']':
    case '(':
    case ')':
    case '!':
    case '\\':
    case '*':
    case ' ':
      return true;
    default:
      return false;
  }
}

bool is_word_reserved(char32_t c) {
  switch (c) {
    case '^':
    case '`':
    case ':':
    case '{':
    case '}':
    case '"':
    case '\'':
    case '[':
    case ']':
    case '(':
    case ')':
    case '\\':
      return true;
    default:
      return false;
  }
}

void append_utf8(char32_t c, std::string& out) { ombry::utf8::append(out, c); }

struct Entry {
  std::optional<Operand> op;
  std::optional<Occur> occur;
  UserInputAst ast;
};

// Groups AND-joined entries; an unmarked entry takes its occurrence from
// the neighbouring keyword.
UserInputAst aggregate(std::vector<Entry> entries) {
  if (entries.empty()) return UserInputAst::empty_query();
  std::vector<std::vector<ClauseEntry>> groups;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    const std::optional<Operand> next =
        i + 1 < entries.size() ? entries[i + 1].op : std::optional<Operand>();
    auto negated = [&] {
      std::vector<ClauseEntry> one;
      one.push_back({Occur::MustNot, std::move(e.ast)});
      return ClauseEntry{Occur::Should, UserInputAst::make_clause(std::move(one))};
    };
    if (e.op == Operand::And) {
      ClauseEntry c{e.occur ? e.occur : std::optional<Occur>(Occur::Must), std::move(e.ast)};
      if (groups.empty()) groups.emplace_back();
      groups.back().push_back(std::move(c));
    } else if (e.op == Operand::Or) {
      groups.emplace_back();
      if (e.occur == Occur::MustNot && next != Operand::And) {
        groups.back().push_back(negated());
      } else {
        const Occur d = next == Operand::And ? Occur::Must : Occur::Should;
        groups.back().push_back({e.occur ? e.occur : std::optional<Occur>(d), std::move(e.ast)});
      }
    } else {
      groups.emplace_back();
      if (e.occur == Occur::MustNot && next == Operand::Or) {
        groups.back().push_back(negated());
      } else {
        std::optional<Occur> d;
        if (next == Operand::And) d = Occur::Must;
        if (next == Operand::Or) d = Occur::Should;
        groups.back().push_back({e.occur ? e.occur : d, std::move(e.ast)});
      }
    }
  }
  if (groups.size() == 1) {
    auto& g = groups[0];
    if (g.size() == 1 && g[0].occur != Occur::MustNot) return std::move(g[0].ast);
    return UserInputAst::make_clause(std::move(g));
  }
  std::vector<ClauseEntry> out;
  for (auto& g : groups) {
    if (g.size() == 1) {
      out.push_back(std::move(g[0]));
    } else {
      out.push_back({Occur::Should, UserInputAst::make_clause(std::move(g))});
    }
  }
  return UserInputAst::make_clause(std::move(out));
}

class Parser {
 public:
  explicit Parser(std::u32string text) : s_(std::move(text)) {}

  std::optional<UserInputAst> run() {
    size_t p = 0;
    while (p < s_.size() && is_space(ch(p))) ++p;
    size_t q = p;
    auto tree = ast(q, 0);
    if (!tree) {
      if (p == s_.size()) return UserInputAst::empty_query();
      return std::nullopt;
    }
    if (q != s_.size()) {
      furthest_ = skip_spaces(q);  // the text left over is what did not parse
      return std::nullopt;
    }
    return rewrite(std::move(*tree));
  }
  // After a failed run(): the character where the query stops parsing.
  size_t failure_position() const { return furthest_; }

 private:
  // Every look at the text goes through ch(), so a failed parse knows the
  // furthest character it examined: where the query stops making sense.
  char32_t ch(size_t p) const {
    furthest_ = std::max(furthest_, p);
    return s_[p];
  }
  bool at(size_t p, char32_t c) const { return p < s_.size() && ch(p) == c; }
  bool at_str(size_t p, std::u32string_view w) const {
    if (p < s_.size()) furthest_ = std::max(furthest_, p);
    return s_.size() - std::min(p, s_.size()) >= w.size() && s_.compare(p, w.size(), w) == 0;
  }
  size_t skip_spaces(size_t p) const {
    while (p < s_.size() && is_space(ch(p))) ++p;
    return p;
  }
  // One or more spaces; nothing when there is none.
  std::optional<size_t> spaces1(size_t p) const {
    const size_t q = skip_spaces(p);
    if (q == p) return std::nullopt;
    return q;
  }

  std::optional<std::string> field_name(size_t& p) const {
    size_t q = p;
    std::string name;
    auto take = [&](bool first) -> bool {
      if (q >= s_.size()) return false;
      const char32_t c = ch(q);
      if (c == '\\' && q + 1 < s_.size() && is_special(ch(q + 1))) {
        append_utf8(ch(q + 1), name);
        q += 2;
        return true;
      }
      if (!is_special(c) && (!first || c != '-')) {
        append_utf8(c, name);
        ++q;
        return true;
      }
      if (!first && c == '\\') {
        name.push_back('\\');
        ++q;
        return true;
      }
      return false;
    };
    if (!take(true)) return std::nullopt;
    while (take(false)) {
    }
    q = skip_spaces(q);
    if (!at(q, ':')) return std::nullopt;
    q = skip_spaces(q + 1);
    p = q;
    return name;
  }

  static std::string interpret_escape(std::u32string_view w) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i] != '\\') {
        append_utf8(w[i], out);
        continue;
      }
      if (i + 1 >= w.size()) break;
      const char32_t n = w[++i];
      if (!(is_unicode_ws(n) || is_word_reserved(n) || n == '-')) out.push_back('\\');
      append_utf8(n, out);
    }
    return out;
  }

  std::optional<std::string> word(size_t& p) const {
    size_t q = p;
    bool escaped = false;
    if (q < s_.size() && ch(q) == '\\' && q + 1 < s_.size()) {
      q += 2;
      escaped = true;
    } else if (q < s_.size() && !is_unicode_ws(ch(q)) && !is_word_reserved(ch(q)) && ch(q) != '-') {
      ++q;
    } else {
      return std::nullopt;
    }
    for (;;) {
      if (q < s_.size() && ch(q) == '\\' && q + 1 < s_.size()) {
        q += 2;
        escaped = true;
      } else if (q < s_.size() && !is_unicode_ws(ch(q)) && !is_word_reserved(ch(q))) {
        ++q;
      } else {
        break;
      }
    }
    const std::u32string_view w(s_.data() + p, q - p);
    if (w == U"AND" || w == U"OR" || w == U"NOT" || w == U"IN") return std::nullopt;
    std::string out;
    if (escaped) {
      out = interpret_escape(w);
    } else {
      for (char32_t c : w) append_utf8(c, out);
    }
    p = q;
    return out;
  }

  std::optional<std::string> quoted(size_t& p, char32_t quote) const {
    if (!at(p, quote)) return std::nullopt;
    size_t q = p + 1;
    std::string out;
    while (q < s_.size() && ch(q) != quote) {
      if (ch(q) == '\\' && q + 1 < s_.size()) {
        append_utf8(ch(q + 1), out);
        q += 2;
      } else {
        append_utf8(ch(q), out);
        ++q;
      }
    }
    if (q >= s_.size()) return std::nullopt;
    p = q + 1;
    return out;
  }

  static bool digit(char32_t c) { return c >= '0' && c <= '9'; }

  std::optional<std::string> negative_number(size_t& p) const {
    if (!at(p, '-')) return std::nullopt;
    size_t q = p + 1;
    const size_t d0 = q;
    while (q < s_.size() && digit(ch(q))) ++q;
    if (q == d0) return std::nullopt;
    if (at(q, '.') && q + 1 < s_.size() && digit(ch(q + 1))) {
      q += 1;
      while (q < s_.size() && digit(ch(q))) ++q;
    }
    std::string out;
    for (size_t i = p; i < q; ++i) append_utf8(ch(i), out);
    p = q;
    return out;
  }

  std::optional<std::pair<Delimiter, std::string>> simple_term(size_t& p) const {
    if (auto n = negative_number(p)) return std::make_pair(Delimiter::NoDelimiter, *n);
    if (auto t = quoted(p, '\'')) return std::make_pair(Delimiter::SingleQuotes, *t);
    if (auto t = quoted(p, '"')) return std::make_pair(Delimiter::DoubleQuotes, *t);
    if (auto w = word(p)) return std::make_pair(Delimiter::NoDelimiter, *w);
    return std::nullopt;
  }

  std::optional<UserInputLeaf> term_or_phrase(size_t& p) const {
    size_t q = p;
    auto t = simple_term(q);
    if (!t) return std::nullopt;
    UserInputLeaf l;
    l.kind = UserInputLeaf::Kind::Literal;
    l.literal.delimiter = t->first;
    l.literal.phrase = std::move(t->second);
    if (at(q, '*')) {
      l.literal.prefix = true;
      ++q;
    } else if (at(q, '~')) {
      size_t r = q + 1;
      uint64_t v = 0;
      bool fits = true;
      while (r < s_.size() && digit(ch(r))) {
        v = v * 10 + (ch(r) - '0');
        if (v > UINT32_MAX) fits = false;
        ++r;
      }
      if (r > q + 1 && fits) {
        l.literal.slop = static_cast<uint32_t>(v);
        q = r;
      }
    }
    p = q;
    return l;
  }

  std::optional<std::string> relaxed_word(size_t& p) const {
    auto stop = [](char32_t c) {
      return is_unicode_ws(c) || c == '{' || c == '}' || c == '"' || c == '[' || c == ']' ||
             c == '(' || c == ')';
    };
    size_t q = p;
    if (q >= s_.size() || stop(ch(q)) || ch(q) == '`') return std::nullopt;
    while (q < s_.size() && !stop(ch(q))) ++q;
    std::string out;
    for (size_t i = p; i < q; ++i) append_utf8(ch(i), out);
    p = q;
    return out;
  }

  std::optional<std::string> range_value(size_t& p) const {
    if (auto n = negative_number(p)) return n;
    if (auto w = relaxed_word(p)) return w;
    if (at(p, '*')) {
      ++p;
      return std::string("*");
    }
    return std::nullopt;
  }

  std::optional<UserInputLeaf> range(size_t& p) const {
    UserInputLeaf l;
    l.kind = UserInputLeaf::Kind::Range;
    size_t q = skip_spaces(p);
    struct Op {
      std::u32string_view text;
      int kind;
    };
    for (const Op op : {Op{U">=", 0}, Op{U"<=", 1}, Op{U"<", 2}, Op{U">", 3}}) {
      if (!at_str(q, op.text)) continue;
      size_t r = skip_spaces(q + op.text.size());
      auto v = range_value(r);
      if (!v) return std::nullopt;
      using K = UserInputBound::Kind;
      switch (op.kind) {
        case 0:
          l.lower = {K::Inclusive, *v};
          break;
        case 1:
          l.upper = {K::Inclusive, *v};
          break;
        case 2:
          l.upper = {K::Exclusive, *v};
          break;
        default:
          l.lower = {K::Exclusive, *v};
          break;
      }
      p = r;
      return l;
    }
    q = p;
    if (!at(q, '[') && !at(q, '{')) return std::nullopt;
    const bool lower_incl = ch(q) == '[';
    q = skip_spaces(q + 1);
    auto lo = range_value(q);
    if (!lo) return std::nullopt;
    auto s1 = spaces1(q);
    if (!s1 || !at_str(*s1, U"TO")) return std::nullopt;
    auto s2 = spaces1(*s1 + 2);
    if (!s2) return std::nullopt;
    q = *s2;
    auto hi = range_value(q);
    if (!hi) return std::nullopt;
    q = skip_spaces(q);
    if (!at(q, ']') && !at(q, '}')) return std::nullopt;
    const bool upper_incl = ch(q) == ']';
    ++q;
    using K = UserInputBound::Kind;
    l.lower = *lo == "*" ? UserInputBound{}
                         : UserInputBound{lower_incl ? K::Inclusive : K::Exclusive, *lo};
    l.upper = *hi == "*" ? UserInputBound{}
                         : UserInputBound{upper_incl ? K::Inclusive : K::Exclusive, *hi};
    p = q;
    return l;
  }

  std::optional<UserInputLeaf> set(size_t& p) const {
    size_t q = skip_spaces(p);
    if (!at_str(q, U"IN")) return std::nullopt;
    auto s = spaces1(q + 2);
    if (!s || !at(*s, '[')) return std::nullopt;
    q = skip_spaces(*s + 1);
    UserInputLeaf l;
    l.kind = UserInputLeaf::Kind::Set;
    if (auto t = simple_term(q)) {
      l.elements.push_back(std::move(t->second));
      for (;;) {
        auto r = spaces1(q);
        if (!r) break;
        size_t r2 = *r;
        auto n = simple_term(r2);
        if (!n) break;
        l.elements.push_back(std::move(n->second));
        q = r2;
      }
    }
    if (!at(q, ']')) return std::nullopt;
    p = q + 1;
    return l;
  }

  std::optional<UserInputLeaf> exists(size_t& p) const {
    const size_t q = skip_spaces(p);
    if (!at(q, '*')) return std::nullopt;
    const size_t r = q + 1;
    if (r < s_.size()) {
      const char32_t c = ch(r);
      const bool ok = is_unicode_ws(c) || c == '"' || c == '\'' || c == '(' || c == ')' ||
                      c == ':' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '`' ||
                      c == '{' || c == '}';
      if (!ok) return std::nullopt;
    }
    UserInputLeaf l;
    l.kind = UserInputLeaf::Kind::Exists;
    p = r;
    return l;
  }

  bool end_lookahead(size_t q) const { return q >= s_.size() || is_space(ch(q)) || ch(q) == ')'; }

  std::optional<UserInputLeaf> regex(size_t& p) const {
    if (!at(p, '/')) return std::nullopt;
    size_t q = p + 1;
    std::string pat;
    size_t n = 0;
    while (q < s_.size() && ch(q) != '/') {
      if (ch(q) == '\\' && at(q + 1, '/')) {
        pat.push_back('/');
        q += 2;
      } else {
        append_utf8(ch(q), pat);
        ++q;
      }
      ++n;
    }
    if (n == 0 || !at(q, '/')) return std::nullopt;
    ++q;
    if (!end_lookahead(q)) return std::nullopt;
    UserInputLeaf l;
    l.kind = UserInputLeaf::Kind::Regex;
    l.pattern = std::move(pat);
    p = q;
    return l;
  }

  std::optional<UserInputAst> literal(size_t& p, size_t depth) const {
    {
      size_t q = p;
      auto field = field_name(q);
      std::optional<UserInputLeaf> l;
      if (!l) l = range(q);
      if (!l) l = set(q);
      // An exists leaf always names its field.
      if (!l && field) l = exists(q);
      if (!l) l = regex(q);
      if (!l) l = term_or_phrase(q);
      if (l) {
        if (field) {
          if (l->kind == UserInputLeaf::Kind::Literal) {
            l->literal.field_name = field;
          } else {
            l->field = field;
          }
        }
        p = q;
        return UserInputAst::make_leaf(std::move(*l));
      }
    }
    size_t q = p;
    auto field = field_name(q);
    if (!field) return std::nullopt;
    q = skip_spaces(q);
    if (!at(q, '(')) return std::nullopt;
    q = skip_spaces(q + 1);
    auto inner = ast(q, depth + 1);
    if (!inner || !at(q, ')')) return std::nullopt;
    inner->set_default_field(*field);
    p = q + 1;
    return inner;
  }

  std::optional<UserInputAst> leaf(size_t& p, size_t depth) const {
    if (depth > kMaxNesting) return std::nullopt;
    if (at(p, '(')) {
      size_t q = p + 1;
      auto inner = ast(q, depth + 1);
      if (inner && at(q, ')')) {
        p = q + 1;
        return inner;
      }
    }
    if (at(p, '*') && end_lookahead(p + 1)) {
      UserInputLeaf l;
      l.kind = UserInputLeaf::Kind::All;
      p += 1;
      return UserInputAst::make_leaf(std::move(l));
    }
    if (at_str(p, U"NOT")) {
      if (auto s = spaces1(p + 3)) {
        size_t q = *s;
        if (auto inner = leaf(q, depth + 1)) {
          std::vector<ClauseEntry> one;
          one.push_back({Occur::MustNot, std::move(*inner)});
          p = q;
          return UserInputAst::make_clause(std::move(one));
        }
      }
    }
    return literal(p, depth);
  }

  std::optional<UserInputAst> boosted_leaf(size_t& p, size_t depth) const {
    size_t q = p;
    auto l = leaf(q, depth);
    if (!l) return std::nullopt;
    if (at(q, '^') && q + 1 < s_.size() && digit(ch(q + 1))) {
      size_t r = q + 1;
      while (r < s_.size() && digit(ch(r))) ++r;
      if (at(r, '.') && r + 1 < s_.size() && digit(ch(r + 1))) {
        r += 1;
        while (r < s_.size() && digit(ch(r))) ++r;
      }
      std::string num;
      for (size_t i = q + 1; i < r; ++i) num.push_back(static_cast<char>(ch(i)));
      const double b = std::strtod(num.c_str(), nullptr);
      // A boost must stay finite once scores use it in single precision.
      if (!std::isfinite(static_cast<float>(b))) return std::nullopt;
      q = r;
      if (std::fabs(b - 1.0) > 2.220446049250313e-16) {
        p = q;
        return UserInputAst::make_boost(std::move(*l), b);
      }
    }
    p = q;
    return l;
  }

  std::optional<std::pair<std::optional<Occur>, UserInputAst>> occur_leaf(size_t& p,
                                                                          size_t depth) const {
    size_t q = p;
    std::optional<Occur> occ;
    if (at(q, '-')) {
      occ = Occur::MustNot;
      ++q;
    } else if (at(q, '+')) {
      occ = Occur::Must;
      ++q;
    }
    auto l = boosted_leaf(q, depth);
    if (!l) return std::nullopt;
    p = q;
    return std::make_pair(occ, std::move(*l));
  }

  std::optional<Operand> binary_operand(size_t& p) const {
    if (at_str(p, U"AND ")) {
      p += 4;
      return Operand::And;
    }
    if (at_str(p, U"OR ")) {
      p += 3;
      return Operand::Or;
    }
    return std::nullopt;
  }

  // The first clause is parsed once; the boolean form continues from it
  // and the single-clause form reuses it, so nesting costs linear time.
  std::optional<UserInputAst> ast(size_t& p, size_t depth) const {
    if (depth > kMaxNesting) return std::nullopt;
    size_t q = skip_spaces(p);
    auto first = occur_leaf(q, depth);
    if (!first) return std::nullopt;
    std::vector<Entry> entries;
    size_t after = q;
    if (auto s = spaces1(q)) {
      size_t r = *s;
      for (;;) {
        size_t t = r;
        auto op = binary_operand(t);
        t = skip_spaces(t);
        auto next = occur_leaf(t, depth);
        if (!next) break;
        t = skip_spaces(t);
        entries.push_back({op, next->first, std::move(next->second)});
        r = t;
      }
      if (!entries.empty()) after = r;
    }
    UserInputAst out;
    if (!entries.empty()) {
      entries.insert(entries.begin(), Entry{std::nullopt, first->first, std::move(first->second)});
      out = aggregate(std::move(entries));
    } else if (first->first == Occur::MustNot) {
      std::vector<ClauseEntry> one;
      one.push_back({Occur::MustNot, std::move(first->second)});
      out = UserInputAst::make_clause(std::move(one));
    } else {
      out = std::move(first->second);
    }
    p = skip_spaces(after);
    return out;
  }

  // An injective text form of a tree: equal trees, equal texts.
  static void canonical(const UserInputAst& a, std::string& out) {
    auto str = [&](const std::string& t) {
      out += std::to_string(t.size());
      out.push_back(':');
      out += t;
    };
    auto opt = [&](const std::optional<std::string>& t) {
      if (t) {
        out.push_back('y');
        str(*t);
      } else {
        out.push_back('n');
      }
    };
    auto bound = [&](const UserInputBound& b) {
      out.push_back(static_cast<char>('0' + static_cast<int>(b.kind)));
      str(b.text);
    };
    switch (a.kind) {
      case UserInputAst::Kind::Clause:
        out += "C" + std::to_string(a.clauses.size()) + "(";
        for (const auto& c : a.clauses) {
          out.push_back(c.occur ? static_cast<char>('0' + static_cast<int>(*c.occur)) : 'n');
          canonical(c.ast, out);
        }
        out.push_back(')');
        return;
      case UserInputAst::Kind::Boost: {
        char b[40];
        std::snprintf(b, sizeof b, "B%a(", a.boost);
        out += b;
        canonical(a.inner[0], out);
        out.push_back(')');
        return;
      }
      case UserInputAst::Kind::Leaf:
        break;
    }
    const UserInputLeaf& l = a.leaf[0];
    out.push_back(static_cast<char>('a' + static_cast<int>(l.kind)));
    opt(l.literal.field_name);
    str(l.literal.phrase);
    out += std::to_string(static_cast<int>(l.literal.delimiter)) + "," +
           std::to_string(l.literal.slop) + (l.literal.prefix ? "p" : "q");
    opt(l.field);
    bound(l.lower);
    bound(l.upper);
    out += std::to_string(l.elements.size());
    for (const auto& e : l.elements) str(e);
    str(l.pattern);
  }

  static UserInputAst rewrite(UserInputAst a) {
    if (a.kind != UserInputAst::Kind::Clause) return a;
    std::vector<ClauseEntry> kept;
    std::unordered_set<std::string> seen;
    for (auto& c : a.clauses) {
      ClauseEntry e{c.occur, rewrite(std::move(c.ast))};
      std::string key(1, e.occur ? static_cast<char>('0' + static_cast<int>(*e.occur)) : 'n');
      canonical(e.ast, key);
      if (seen.insert(std::move(key)).second) kept.push_back(std::move(e));
    }
    for (auto& e : kept) {
      if (!e.occur && e.ast.kind == UserInputAst::Kind::Clause && e.ast.clauses.size() == 1) {
        ClauseEntry inner = std::move(e.ast.clauses[0]);
        e = std::move(inner);
      }
    }
    return UserInputAst::make_clause(std::move(kept));
  }

  std::u32string s_;
  mutable size_t furthest_ = 0;
};

}  // namespace

std::optional<UserInputAst> parse_query(std::string_view text) {
  std::size_t unused = 0;
  return parse_query(text, unused);
}

std::optional<UserInputAst> parse_query(std::string_view text, std::size_t& error_offset) {
  std::u32string s;
  if (!decode_utf8(text, s)) {
    error_offset = ombry::utf8::find_invalid(text).value_or(0);
    return std::nullopt;
  }
  Parser parser(std::move(s));
  auto tree = parser.run();
  if (!tree) {
    // Characters to bytes: the text is well-formed UTF-8 here.
    std::size_t chars = parser.failure_position(), byte = 0;
    while (chars > 0 && byte < text.size()) {
      const auto d = ombry::utf8::decode(text, byte);
      byte += d ? d->len : 1;
      --chars;
    }
    error_offset = byte;
  }
  return tree;
}

}  // namespace ombry::fulltext::grammar
