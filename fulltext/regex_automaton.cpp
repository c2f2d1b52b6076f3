#include "fulltext/regex_automaton.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "common/utf8.h"
#include "fulltext/error.h"
#include "fulltext/levenshtein.h"

namespace ombry::fulltext {

namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

struct Node {
  enum class Kind : uint8_t { Empty, Class, Repeat, Concat, Alt } kind = Kind::Empty;
  Ranges ranges;
  uint32_t min = 0, max = 0;
  bool has_max = false;
  std::vector<Node> kids;
};

constexpr char32_t kMaxScalar = 0x10FFFF;
constexpr size_t kNestLimit = 250;

Ranges normalize(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& x : r) {
    if (!out.empty() && x.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, x.second);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

Ranges complement(const Ranges& r) {
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : r) {
    if (lo > next) out.push_back({next, lo - 1});
    next = hi + 1;
  }
  if (next <= kMaxScalar) out.push_back({next, kMaxScalar});
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view p) : ok_(decode_utf8(p, text_)) {}

  Result<Node, std::string> parse() {
    if (!ok_) return err(std::string("regex parse error: pattern is not valid UTF-8"));
    auto n = TRY(alternation(0));
    if (pos_ != text_.size()) return fail("unopened group");
    return n;
  }

 private:
  Result<Node, std::string> fail(const std::string& what) const {
    return err("regex parse error at offset " + std::to_string(pos_) + ": " + what);
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char32_t peek() const { return text_[pos_]; }
  bool eat(char32_t c) {
    if (!at_end() && peek() == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Result<Node, std::string> alternation(size_t depth) {
    if (depth > kNestLimit) return fail("exceed the nesting limit");
    Node first = TRY(concat(depth));
    if (at_end() || peek() != '|') return first;
    Node alt;
    alt.kind = Node::Kind::Alt;
    alt.kids.push_back(std::move(first));
    while (eat('|')) alt.kids.push_back(TRY(concat(depth)));
    return alt;
  }

  Result<Node, std::string> concat(size_t depth) {
    Node seq;
    seq.kind = Node::Kind::Concat;
    while (!at_end() && peek() != '|' && peek() != ')') {
      Node atom = TRY(this->atom(depth));
      while (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) {
        atom = TRY(repetition(std::move(atom)));
      }
      seq.kids.push_back(std::move(atom));
    }
    if (seq.kids.size() == 1) return std::move(seq.kids[0]);
    if (seq.kids.empty()) return Node{};
    return seq;
  }

  Result<uint32_t, std::string> number() {
    if (at_end() || peek() < '0' || peek() > '9') return err(std::string("expected a number"));
    uint64_t v = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      if (v > 1000) return err(std::string("repetition count too large"));
      ++pos_;
    }
    return static_cast<uint32_t>(v);
  }

  Result<Node, std::string> repetition(Node sub) {
    Node r;
    r.kind = Node::Kind::Repeat;
    const char32_t op = text_[pos_++];
    if (op == '*') {
      r.min = 0;
    } else if (op == '+') {
      r.min = 1;
    } else if (op == '?') {
      r.min = 0;
      r.max = 1;
      r.has_max = true;
    } else {
      auto lo = number();
      if (!lo.ok()) return fail("invalid repetition: " + lo.error());
      r.min = *lo;
      if (eat(',')) {
        if (!at_end() && peek() == '}') {
          r.has_max = false;
        } else {
          auto hi = number();
          if (!hi.ok()) return fail("invalid repetition: " + hi.error());
          r.max = *hi;
          r.has_max = true;
        }
      } else {
        r.max = r.min;
        r.has_max = true;
      }
      if (!eat('}')) return fail("unclosed counted repetition");
      if (r.has_max && r.max < r.min) return fail("invalid repetition range");
    }
    if (!at_end() && peek() == '?') {
      return err(std::string("Lazy reptition operators such as '+?' are not allowed."));
    }
    r.kids.push_back(std::move(sub));
    return r;
  }

  static Node klass(Ranges r) {
    Node n;
    n.kind = Node::Kind::Class;
    n.ranges = normalize(std::move(r));
    return n;
  }

  Result<Node, std::string> atom(size_t depth) {
    const char32_t c = text_[pos_];
    switch (c) {
      case '(': {
        ++pos_;
        bool bytes_mode = bytes_;
        if (eat('?')) {
          if (eat(':')) {
          } else if (pos_ + 2 < text_.size() && text_[pos_] == '-' && text_[pos_ + 1] == 'u' &&
                     text_[pos_ + 2] == ':') {
            pos_ += 3;
            bytes_mode = true;
          } else {
            return fail("unsupported group flags");
          }
        }
        const bool saved = bytes_;
        bytes_ = bytes_mode;
        Node inner = TRY(alternation(depth + 1));
        bytes_ = saved;
        if (!eat(')')) return fail("unclosed group");
        return inner;
      }
      case '[':
        ++pos_;
        return bracket();
      case '.':
        ++pos_;
        return klass({{0, '\n' - 1}, {'\n' + 1, kMaxScalar}});
      case '^':
      case '$':
        return err(std::string("Empty match operators are not allowed (hopefully temporary)."));
      case '\\':
        ++pos_;
        return escape(false);
      case '*':
      case '+':
      case '?':
      case '{':
        return fail("repetition operator missing expression");
      default:
        ++pos_;
        return klass({{c, c}});
    }
  }

  Result<Ranges, std::string> perl_class(char32_t c) {
    Ranges r;
    switch (c) {
      case 'd':
      case 'D':
        r = {{'0', '9'}};
        break;
      case 'w':
      case 'W':
        r = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
        break;
      default:
        r = {{'\t', '\r'}, {' ', ' '}};
        break;
    }
    r = normalize(std::move(r));
    if (c == 'D' || c == 'W' || c == 'S') r = complement(r);
    return r;
  }

  // One escaped character or class, after the backslash.
  Result<Node, std::string> escape(bool in_class) {
    if (at_end()) return fail("incomplete escape sequence");
    const char32_t c = text_[pos_++];
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
        return klass(TRY(perl_class(c)));
      case 'b':
      case 'B':
      case 'A':
      case 'z':
        if (in_class) return fail("unrecognized escape sequence");
        return err(std::string("Empty match operators are not allowed (hopefully temporary)."));
      case 'n':
        return klass({{'\n', '\n'}});
      case 't':
        return klass({{'\t', '\t'}});
      case 'r':
        return klass({{'\r', '\r'}});
      case 'f':
        return klass({{'\f', '\f'}});
      case 'v':
        return klass({{'\v', '\v'}});
      case 'a':
        return klass({{7, 7}});
      case 'x': {
        uint32_t v = 0;
        size_t digits = 0;
        const bool braced = eat('{');
        while (!at_end() && (braced ? peek() != '}' : digits < 2)) {
          const char32_t h = peek();
          int d = (h >= '0' && h <= '9')   ? int(h - '0')
                  : (h >= 'a' && h <= 'f') ? int(h - 'a' + 10)
                  : (h >= 'A' && h <= 'F') ? int(h - 'A' + 10)
                                           : -1;
          if (d < 0) return fail("invalid hexadecimal digit");
          v = v * 16 + static_cast<uint32_t>(d);
          if (v > kMaxScalar) return fail("invalid Unicode scalar value");
          ++pos_;
          ++digits;
        }
        if (braced && !eat('}')) return fail("unclosed hexadecimal escape");
        if (digits == 0 || (!braced && digits != 2)) return fail("invalid hexadecimal escape");
        if (bytes_ && v >= 0x80) return err(std::string("Byte literals are not allowed."));
        if (v >= 0xD800 && v <= 0xDFFF) return fail("invalid Unicode scalar value");
        return klass({{v, v}});
      }
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
          return fail("unrecognized escape sequence");
        }
        return klass({{c, c}});
    }
  }

  Result<Node, std::string> bracket() {
    const bool negate = eat('^');
    Ranges r;
    bool first = true;
    for (;;) {
      if (at_end()) return fail("unclosed character class");
      if (peek() == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (peek() == '[') return fail("nested character classes are not supported");
      char32_t lo;
      if (eat('\\')) {
        Node e = TRY(escape(true));
        if (e.ranges.size() != 1 || e.ranges[0].first != e.ranges[0].second) {
          r.insert(r.end(), e.ranges.begin(), e.ranges.end());
          continue;
        }
        lo = e.ranges[0].first;
      } else {
        lo = text_[pos_++];
      }
      char32_t hi = lo;
      if (pos_ + 1 < text_.size() && peek() == '-' && text_[pos_ + 1] != ']') {
        ++pos_;
        if (eat('\\')) {
          Node e = TRY(escape(true));
          if (e.ranges.size() != 1 || e.ranges[0].first != e.ranges[0].second) {
            return fail("invalid range in character class");
          }
          hi = e.ranges[0].first;
        } else {
          hi = text_[pos_++];
        }
        if (hi < lo) return fail("invalid character class range");
      }
      r.push_back({lo, hi});
    }
    r = normalize(std::move(r));
    if (negate) r = complement(r);
    return klass(std::move(r));
  }

  std::u32string text_;
  bool ok_;
  size_t pos_ = 0;
  bool bytes_ = false;
};

void utf8_bytes(char32_t c, uint8_t* out, size_t& n) {
  std::string bytes;
  ombry::utf8::append(bytes, c);
  n = bytes.size();
  std::memcpy(out, bytes.data(), n);
}

using Seq = std::vector<std::pair<uint8_t, uint8_t>>;

// The sequences of byte ranges whose UTF-8 strings encode exactly the
// scalar values lo..hi (surrogates excluded), in increasing order.
std::vector<Seq> utf8_sequences(char32_t lo, char32_t hi) {
  std::vector<Seq> out;
  std::vector<std::pair<char32_t, char32_t>> stack{{lo, hi}};
  while (!stack.empty()) {
    auto [s, e] = stack.back();
    stack.pop_back();
    if (s > e) continue;
    if (s < 0xE000 && e > 0xD7FF) {
      if (e >= 0xE000) stack.push_back({0xE000, e});
      if (s <= 0xD7FF) stack.push_back({s, 0xD7FF});
      continue;
    }
    bool split = false;
    for (char32_t max : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
      if (s <= max && max < e) {
        stack.push_back({max + 1, e});
        stack.push_back({s, max});
        split = true;
        break;
      }
    }
    if (split) continue;
    if (e <= 0x7F) {
      out.push_back({{static_cast<uint8_t>(s), static_cast<uint8_t>(e)}});
      continue;
    }
    for (int i = 1; i < 4 && !split; ++i) {
      const char32_t m = (char32_t{1} << (6 * i)) - 1;
      if ((s & ~m) != (e & ~m)) {
        if ((s & m) != 0) {
          stack.push_back({(s | m) + 1, e});
          stack.push_back({s, s | m});
          split = true;
        } else if ((e & m) != m) {
          stack.push_back({e & ~m, e});
          stack.push_back({s, (e & ~m) - 1});
          split = true;
        }
      }
    }
    if (split) continue;
    uint8_t a[4], b[4];
    size_t na, nb;
    utf8_bytes(s, a, na);
    utf8_bytes(e, b, nb);
    Seq seq;
    for (size_t k = 0; k < na; ++k) seq.push_back({a[k], b[k]});
    out.push_back(std::move(seq));
  }
  return out;
}

class Compiler {
 public:
  explicit Compiler(size_t limit) : limit_(limit) {}
  std::vector<RegexInst> insts;

  Result<void, std::string> compile(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Empty:
        break;
      case Node::Kind::Class:
        TRY(compile_class(n.ranges));
        break;
      case Node::Kind::Concat:
        for (const auto& k : n.kids) TRY(compile(k));
        break;
      case Node::Kind::Alt: {
        std::vector<size_t> jumps;
        for (size_t i = 0; i < n.kids.size(); ++i) {
          if (i + 1 < n.kids.size()) {
            const size_t split = hole(RegexInst::Kind::SplitHole);
            TRY(compile(n.kids[i]));
            jumps.push_back(hole(RegexInst::Kind::JumpHole));
            set_split(split, split + 1, insts.size());
          } else {
            TRY(compile(n.kids[i]));
          }
        }
        for (size_t j : jumps) set_jump(j, insts.size());
        break;
      }
      case Node::Kind::Repeat: {
        for (uint32_t i = 0; i < n.min; ++i) TRY(compile(n.kids[0]));
        if (n.has_max) {
          std::vector<size_t> splits;
          for (uint32_t i = n.min; i < n.max; ++i) {
            splits.push_back(hole(RegexInst::Kind::SplitHole));
            TRY(compile(n.kids[0]));
          }
          for (size_t s : splits) set_split(s, s + 1, insts.size());
        } else {
          const size_t p = hole(RegexInst::Kind::SplitHole);
          TRY(compile(n.kids[0]));
          insts.push_back({RegexInst::Kind::Jump, static_cast<uint32_t>(p), 0});
          set_split(p, p + 1, insts.size());
        }
        break;
      }
    }
    return check_size();
  }

 private:
  Result<void, std::string> check_size() {
    if (insts.size() * 24 > limit_) {
      return err("Compiled regex exceeds size limit of " + std::to_string(limit_) + " bytes");
    }
    return {};
  }
  size_t hole(RegexInst::Kind k) {
    insts.push_back({k, 0, 0});
    return insts.size() - 1;
  }
  void set_split(size_t at, size_t a, size_t b) {
    if (insts[at].kind != RegexInst::Kind::SplitHole) fatal("BUG: Invalid split index.");
    insts[at] = {RegexInst::Kind::Split, static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
  }
  void set_jump(size_t at, size_t t) {
    if (insts[at].kind != RegexInst::Kind::JumpHole) fatal("BUG: Invalid jump index.");
    insts[at] = {RegexInst::Kind::Jump, static_cast<uint32_t>(t), 0};
  }
  Result<void, std::string> compile_seqs(const std::vector<Seq>& seqs, std::vector<size_t>& jumps) {
    for (size_t i = 0; i < seqs.size(); ++i) {
      const bool last = i + 1 == seqs.size();
      size_t split = 0;
      if (!last) split = hole(RegexInst::Kind::SplitHole);
      for (const auto& [a, b] : seqs[i]) insts.push_back({RegexInst::Kind::Range, a, b});
      TRY(check_size());
      if (!last) {
        jumps.push_back(hole(RegexInst::Kind::JumpHole));
        set_split(split, split + 1, insts.size());
      }
    }
    return {};
  }
  Result<void, std::string> compile_class(const Ranges& ranges) {
    if (ranges.empty()) {
      // A class with no member matches nothing: a range no byte is in.
      insts.push_back({RegexInst::Kind::Range, 1, 0});
      return {};
    }
    std::vector<size_t> jumps;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const bool last = i + 1 == ranges.size();
      size_t split = 0;
      if (!last) split = hole(RegexInst::Kind::SplitHole);
      std::vector<size_t> inner;
      TRY(compile_seqs(utf8_sequences(ranges[i].first, ranges[i].second), inner));
      for (size_t j : inner) set_jump(j, insts.size());
      if (!last) {
        jumps.push_back(hole(RegexInst::Kind::JumpHole));
        set_split(split, split + 1, insts.size());
      }
    }
    for (size_t j : jumps) set_jump(j, insts.size());
    return {};
  }
  size_t limit_;
};

std::string hex(uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%X", v);
  return b;
}

std::string pad3(size_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%03zu", v);
  return b;
}

}  // namespace

std::string RegexInst::debug() const {
  switch (kind) {
    case Kind::Match:
      return "Match";
    case Kind::Jump:
    case Kind::JumpHole:
      return "JUMP " + std::to_string(a);
    case Kind::Split:
    case Kind::SplitHole:
      return "SPLIT " + std::to_string(a) + ", " + std::to_string(b);
    case Kind::Range:
      return "RANGE " + hex(a) + "-" + hex(b);
  }
  return "";
}

Result<std::shared_ptr<const Regex>, std::string> Regex::with_size_limit(size_t limit,
                                                                         std::string pattern) {
  Parser parser(pattern);
  Node tree = TRY(parser.parse());
  Compiler c(limit);
  TRY(c.compile(tree));
  c.insts.push_back({RegexInst::Kind::Match, 0, 0});
  auto re = std::make_shared<Regex>();
  re->pattern_ = std::move(pattern);
  re->insts_ = std::move(c.insts);
  const auto& insts = re->insts_;
  const size_t n = insts.size();

  // Subset construction under a work budget: every step counts (closure
  // steps, instructions scanned per state and byte, the list built for the
  // cache and the comparisons of its look-up, the tables of new states), so
  // a program whose states are few but each large cannot run long either.
  uint64_t budget = kWorkBudget;
  auto spend = [&](uint64_t n) {
    if (n > budget) {
      budget = 0;
      return false;
    }
    budget -= n;
    return true;
  };
  const std::string too_many =
      "Compiled regex exceeds size limit of " + std::to_string(kMaxStates) + " states";
  std::vector<uint32_t> sparse(n, 0), dense;
  dense.reserve(n);
  auto contains = [&](uint32_t i) { return sparse[i] < dense.size() && dense[sparse[i]] == i; };
  std::vector<uint32_t> work;
  auto add = [&](uint32_t i) -> bool {
    work.push_back(i);
    while (!work.empty()) {
      uint32_t k = work.back();
      work.pop_back();
      while (!contains(k)) {
        if (!spend(1)) return false;
        sparse[k] = static_cast<uint32_t>(dense.size());
        dense.push_back(k);
        const auto& in = insts[k];
        if (in.kind == RegexInst::Kind::Jump) {
          k = in.a;
        } else if (in.kind == RegexInst::Kind::Split) {
          work.push_back(in.b);
          k = in.a;
        } else {
          break;
        }
      }
    }
    return true;
  };
  // Split's first branch is taken before its second, as the closure order
  // decides the state's instruction list.
  std::map<std::vector<uint32_t>, State> cache;
  std::vector<uint32_t> list;
  // The state of the set in `dense`; nothing once the budget is spent.
  auto cached = [&]() -> std::optional<State> {
    if (!spend(dense.size())) return std::nullopt;
    list.clear();
    bool match = false;
    for (uint32_t i : dense) {
      const auto k = insts[i].kind;
      if (k == RegexInst::Kind::Match || k == RegexInst::Kind::Range) {
        list.push_back(i);
        match = match || k == RegexInst::Kind::Match;
      }
    }
    if (list.empty()) return kDead;
    // Each comparison of the look-up may read the whole list.
    const uint64_t depth = std::bit_width(cache.size()) + 1;
    if (!spend(list.size() * depth)) return std::nullopt;
    auto it = cache.find(list);
    if (it != cache.end()) return it->second;
    if (!spend(256 + list.size())) return std::nullopt;
    const State id = re->states_.size();
    DfaState st;
    st.insts = list;
    st.next.fill(kDead);
    st.match = match;
    re->states_.push_back(std::move(st));
    cache.emplace(list, id);
    return id;
  };
  dense.clear();
  if (!add(0) || !cached()) return err(too_many);
  std::vector<State> stack{0};
  while (!stack.empty()) {
    const State s = stack.back();
    stack.pop_back();
    for (uint32_t b = 0; b < 256; ++b) {
      dense.clear();
      // No state is added while its members are read: the reference holds.
      const std::vector<uint32_t>& members = re->states_[s].insts;
      if (!spend(members.size())) return err(too_many);
      for (uint32_t i : members) {
        const auto& in = insts[i];
        if (in.kind == RegexInst::Kind::Range && in.a <= b && b <= in.b) {
          if (!add(i + 1)) return err(too_many);
        }
      }
      const size_t before = re->states_.size();
      const std::optional<State> t = cached();
      if (!t) return err(too_many);
      re->states_[s].next[b] = *t;
      if (re->states_.size() > kMaxStates) return err(too_many);
      if (*t != kDead && re->states_.size() > before) stack.push_back(*t);
    }
  }
  return std::shared_ptr<const Regex>(std::move(re));
}

bool Regex::matches(std::string_view key) const {
  State s = start();
  for (char c : key) {
    s = accept(s, static_cast<uint8_t>(c));
    if (!is_alive(s)) return false;
  }
  return is_match(s);
}

std::string Regex::debug() const {
  std::string s = "Regex(" + debug_quote(pattern_) + ")\n";
  for (size_t i = 0; i < insts_.size(); ++i) s += pad3(i) + " " + insts_[i].debug() + "\n";
  s += "------------\n";
  for (size_t i = 0; i < states_.size(); ++i) {
    s += pad3(i) + (states_[i].match ? "* " : "  ") + "[";
    for (size_t k = 0; k < states_[i].insts.size(); ++k) {
      if (k) s += ", ";
      s += std::to_string(states_[i].insts[k]);
    }
    s += "]\n";
    for (uint32_t b = 0; b < 256; ++b) {
      if (states_[i].next[b] != kDead) {
        s += pad3(i) + "   " + hex(b) + " => " + std::to_string(states_[i].next[b]) + "\n";
      }
    }
  }
  return s;
}

}  // namespace ombry::fulltext
