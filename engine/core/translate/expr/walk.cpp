#include "engine/core/translate/expr/walk.h"

#include "engine/core/functions/functions.h"
#include "engine/core/numeric/numeric.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/schema/ident.h"

namespace qorda_core::translate {

namespace ast = qorda_parser::ast;

namespace {

// The direct child expressions of a node, in source order.
template <class E, class F>
void for_each_child(E& e, F&& f) {
  using ast::Expr;
  auto box = [&](auto& b) { f(*b); };
  auto opt = [&](auto& o) {
    if (o) f(**o);
  };
  auto list = [&](auto& l) {
    for (auto& b : l) f(*b);
  };
  ast::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Between>) {
          box(n.lhs), box(n.start), box(n.end);
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          box(n.lhs), box(n.rhs);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          opt(n.base);
          for (auto& [w, t] : n.when_then_pairs) box(w), box(t);
          opt(n.else_expr);
        } else if constexpr (std::is_same_v<T, Expr::Cast> || std::is_same_v<T, Expr::Collate> ||
                             std::is_same_v<T, Expr::IsNull> || std::is_same_v<T, Expr::NotNull> ||
                             std::is_same_v<T, Expr::Unary>) {
          box(n.expr);
        } else if constexpr (std::is_same_v<T, Expr::FieldAccess>) {
          box(n.base);
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          list(n.args);
          for (auto& s : n.order_by) box(s.expr);
          // The ordering term of an ordered-set aggregate is one of its inputs.
          for (auto& s : n.within_group) box(s.expr);
          opt(n.filter_over.filter_clause);
        } else if constexpr (std::is_same_v<T, Expr::FunctionCallStar>) {
          opt(n.filter_over.filter_clause);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          box(n.lhs), list(n.rhs);
        } else if constexpr (std::is_same_v<T, Expr::InSelect> ||
                             std::is_same_v<T, Expr::InTable>) {
          box(n.lhs);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          box(n.lhs), box(n.rhs), opt(n.escape);
        } else if constexpr (std::is_same_v<T, Expr::Parenthesized>) {
          list(n.exprs);
        } else if constexpr (std::is_same_v<T, Expr::Raise>) {
          opt(n.message);
        } else if constexpr (std::is_same_v<T, Expr::SubqueryResult>) {
          opt(n.lhs);
        } else if constexpr (std::is_same_v<T, Expr::Array>) {
          list(n.elements);
        } else if constexpr (std::is_same_v<T, Expr::Subscript>) {
          box(n.base), box(n.index);
        }
      },
      e);
}

// The walk's stack of nodes still to visit: most expressions fit the inline
// part, so a walk allocates nothing (the planner walks every term many
// times per statement).
template <class E>
class WalkStack {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push(E* e) {
    if (size_ < kInline) {
      inline_[size_] = e;
    } else {
      more_.push_back(e);
    }
    ++size_;
  }
  E* pop() {
    --size_;
    if (size_ < kInline) return inline_[size_];
    E* e = more_.back();
    more_.pop_back();
    return e;
  }
  E*& at(std::size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }

 private:
  static constexpr std::size_t kInline = 32;
  E* inline_[kInline];
  std::size_t size_ = 0;
  std::vector<E*> more_;
};

template <class E, class F>
VResult<void> walk(E& root, F& f) {
  WalkStack<E> stack;
  stack.push(&root);
  while (!stack.empty()) {
    E* e = stack.pop();
    WalkControl c = TRY(f(*e));
    if (c == WalkControl::SkipChildren) continue;
    // Children are pushed in source order, then reversed in place so the
    // first one is visited first.
    const std::size_t first = stack.size();
    for_each_child(*e, [&](E& child) { stack.push(&child); });
    for (std::size_t i = first, j = stack.size(); i + 1 < j; ++i, --j) {
      std::swap(stack.at(i), stack.at(j - 1));
    }
  }
  return {};
}

std::string_view strip_quotes(std::string_view t) {
  if (t.size() < 2) return t;
  static constexpr std::pair<char, char> kPairs[] = {
      {'"', '"'}, {'[', ']'}, {'`', '`'}, {'\'', '\''}};
  for (auto [o, c] : kPairs) {
    if (t.front() == o && t.back() == c) return t.substr(1, t.size() - 2);
  }
  return t;
}

bool ident_eq(const ast::Name& a, const ast::Name& b) {
  return schema::eq_ignore_ascii_case(strip_quotes(a.value), strip_quotes(b.value));
}

// An integer, a float, or nothing, as numeric literal equivalence reads it.
std::variant<std::monostate, std::int64_t, double> numeric_parse(const std::string& t) {
  if (t != "+" && t != "-" && !t.empty()) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (*end == '\0' && errno == 0 && t.find_first_of(" \t") == std::string::npos) {
      return static_cast<std::int64_t>(v);
    }
  }
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (!t.empty() && *end == '\0' && t.find_first_of("xX_") == std::string::npos) return d;
  return std::monostate{};
}

bool literal_equiv(const ast::Literal& a, const ast::Literal& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ast::Literal::Kind::Numeric: {
      auto x = numeric_parse(a.text), y = numeric_parse(b.text);
      if (x.index() == 0 || y.index() == 0) return a.text == b.text;
      if (x.index() != y.index()) return false;
      if (x.index() == 1) return std::get<1>(x) == std::get<1>(y);
      return std::get<2>(x) == std::get<2>(y);
    }
    case ast::Literal::Kind::String:
    case ast::Literal::Kind::Blob:
      return a.text == b.text;
    case ast::Literal::Kind::Keyword:
      return schema::eq_ignore_ascii_case(strip_quotes(a.text), strip_quotes(b.text));
    default:
      return true;
  }
}

bool is_commutative(ast::Operator op) {
  using O = ast::Operator;
  return op == O::Add || op == O::Multiply || op == O::Equals || op == O::NotEquals ||
         op == O::BitwiseAnd || op == O::BitwiseOr;
}

bool has_collate(const ast::Expr& e) {
  bool found = false;
  (void)walk_expr(e, [&](const ast::Expr& n) -> VResult<WalkControl> {
    if (n.is<ast::Expr::Collate>()) found = true;
    return found ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  return found;
}

}  // namespace

bool expr_is_deterministic(const ast::Expr& e) {
  bool deterministic = true;
  (void)walk_expr(e, [&](const ast::Expr& n) -> VResult<WalkControl> {
    if (auto* f = n.get_if<ast::Expr::FunctionCall>()) {
      if (functions::is_aggregate_name(f->name.value)) return WalkControl::Continue;
      auto fn = functions::resolve_scalar(f->name.value, f->args.size());
      if (!fn || !fn->is_deterministic()) deterministic = false;
    } else if (auto* f = n.get_if<ast::Expr::FunctionCallStar>()) {
      if (!functions::is_aggregate_name(f->name.value)) {
        auto fn = functions::resolve_scalar(f->name.value, 0);
        if (!fn || !fn->is_deterministic()) deterministic = false;
      }
    }
    return deterministic ? WalkControl::Continue : WalkControl::SkipChildren;
  });
  return deterministic;
}

VResult<void> walk_expr(const ast::Expr& expr,
                        ombry::FunctionRef<VResult<WalkControl>(const ast::Expr&)> f) {
  return walk<const ast::Expr>(expr, f);
}

VResult<void> walk_expr_mut(ast::Expr& expr,
                            ombry::FunctionRef<VResult<WalkControl>(ast::Expr&)> f) {
  return walk<ast::Expr>(expr, f);
}

bool exprs_are_equivalent(const ast::Expr& a_in, const ast::Expr& b_in) {
  using ast::Expr;
  const Expr* a = &a_in;
  const Expr* b = &b_in;
  while (true) {
    auto* pa = a->get_if<Expr::Parenthesized>();
    auto* pb = b->get_if<Expr::Parenthesized>();
    if (pa && pb) {
      if (pa->exprs.size() != pb->exprs.size()) return false;
      if (pa->exprs.size() != 1) {
        for (std::size_t i = 0; i < pa->exprs.size(); ++i) {
          if (!exprs_are_equivalent(*pa->exprs[i], *pb->exprs[i])) return false;
        }
        return true;
      }
      a = pa->exprs[0].get(), b = pb->exprs[0].get();
      continue;
    }
    if (pa || pb) {
      const auto* p = pa ? pa : pb;
      if (p->exprs.size() != 1) return false;
      (pa ? a : b) = p->exprs[0].get();
      continue;
    }
    if (a->node.index() != b->node.index()) return false;
    if (auto* x = a->get_if<Expr::Binary>()) {
      auto* y = b->get_if<Expr::Binary>();
      if (x->op != y->op) return false;
      if (exprs_are_equivalent(*x->lhs, *y->lhs) && exprs_are_equivalent(*x->rhs, *y->rhs)) {
        return true;
      }
      // The left operand's collation decides a comparison, so a comparison
      // with a COLLATE on one side means something else the other way round.
      const bool comparison = x->op == ast::Operator::Equals || x->op == ast::Operator::NotEquals;
      if (comparison && (has_collate(*x->lhs) || has_collate(*x->rhs))) return false;
      return is_commutative(x->op) && exprs_are_equivalent(*x->lhs, *y->rhs) &&
             exprs_are_equivalent(*x->rhs, *y->lhs);
    }
    if (auto* x = a->get_if<Expr::Between>()) {
      auto* y = b->get_if<Expr::Between>();
      return x->not_ == y->not_ && exprs_are_equivalent(*x->lhs, *y->lhs) &&
             exprs_are_equivalent(*x->start, *y->start) && exprs_are_equivalent(*x->end, *y->end);
    }
    if (auto* x = a->get_if<Expr::Cast>()) {
      auto* y = b->get_if<Expr::Cast>();
      if (x->type_name.has_value() != y->type_name.has_value()) return false;
      if (x->type_name && !schema::eq_ignore_ascii_case(x->type_name->name, y->type_name->name)) {
        return false;
      }
      a = x->expr.get(), b = y->expr.get();
      continue;
    }
    if (auto* x = a->get_if<Expr::Collate>()) {
      auto* y = b->get_if<Expr::Collate>();
      if (!schema::eq_ignore_ascii_case(x->collation.value, y->collation.value)) return false;
      a = x->expr.get(), b = y->expr.get();
      continue;
    }
    if (auto* x = a->get_if<Expr::FunctionCall>()) {
      auto* y = b->get_if<Expr::FunctionCall>();
      return schema::eq_ignore_ascii_case(x->name.value, y->name.value) &&
             x->distinctness == y->distinctness && x->args == y->args &&
             x->order_by == y->order_by && x->within_group == y->within_group &&
             x->filter_over == y->filter_over;
    }
    if (auto* x = a->get_if<Expr::FunctionCallStar>()) {
      auto* y = b->get_if<Expr::FunctionCallStar>();
      if (!schema::eq_ignore_ascii_case(x->name.value, y->name.value)) return false;
      const auto& fa = x->filter_over.filter_clause;
      const auto& fb = y->filter_over.filter_clause;
      if (fa.has_value() != fb.has_value()) return false;
      if (fa && !exprs_are_equivalent(**fa, **fb)) return false;
      return x->filter_over.over_clause == y->filter_over.over_clause;
    }
    if (auto* x = a->get_if<Expr::Id>()) return ident_eq(x->name, b->get_if<Expr::Id>()->name);
    if (auto* x = a->get_if<Expr::Qualified>()) {
      auto* y = b->get_if<Expr::Qualified>();
      return ident_eq(x->table, y->table) && ident_eq(x->column, y->column);
    }
    if (auto* x = a->get_if<Expr::DoublyQualified>()) {
      auto* y = b->get_if<Expr::DoublyQualified>();
      return ident_eq(x->schema, y->schema) && ident_eq(x->table, y->table) &&
             ident_eq(x->column, y->column);
    }
    if (auto* x = a->get_if<Expr::InList>()) {
      auto* y = b->get_if<Expr::InList>();
      if (x->not_ != y->not_ || x->rhs.size() != y->rhs.size()) return false;
      if (!exprs_are_equivalent(*x->lhs, *y->lhs)) return false;
      for (std::size_t i = 0; i < x->rhs.size(); ++i) {
        if (!exprs_are_equivalent(*x->rhs[i], *y->rhs[i])) return false;
      }
      return true;
    }
    if (auto* x = a->get_if<Expr::IsNull>()) {
      a = x->expr.get(), b = b->get_if<Expr::IsNull>()->expr.get();
      continue;
    }
    if (auto* x = a->get_if<Expr::NotNull>()) {
      a = x->expr.get(), b = b->get_if<Expr::NotNull>()->expr.get();
      continue;
    }
    if (auto* x = a->get_if<Expr::Unary>()) {
      auto* y = b->get_if<Expr::Unary>();
      if (x->op != y->op) return false;
      a = x->expr.get(), b = y->expr.get();
      continue;
    }
    if (auto* x = a->get_if<Expr::Literal>()) {
      return literal_equiv(x->literal, b->get_if<Expr::Literal>()->literal);
    }
    if (auto* x = a->get_if<Expr::Case>()) {
      auto* y = b->get_if<Expr::Case>();
      if (x->base != y->base || x->else_expr != y->else_expr) return false;
      if (x->when_then_pairs.size() != y->when_then_pairs.size()) return false;
      for (std::size_t i = 0; i < x->when_then_pairs.size(); ++i) {
        if (!exprs_are_equivalent(*x->when_then_pairs[i].first, *y->when_then_pairs[i].first) ||
            !exprs_are_equivalent(*x->when_then_pairs[i].second, *y->when_then_pairs[i].second)) {
          return false;
        }
      }
      return true;
    }
    // Column, Variable and the rest: structural equality.
    return *a == *b;
  }
}

VResult<types::Value> parse_numeric_literal(std::string_view text_in) {
  std::string text;
  for (char c : text_in) {
    if (c != '_') text += c;
  }
  auto hex = [](std::string_view digits) -> VResult<std::uint64_t> {
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty())
      return ombry::err(VarloError::parse_int("cannot parse integer from empty string"));
    std::uint64_t v = 0;
    for (char c : digits) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return ombry::err(VarloError::parse_int("invalid digit found in string"));
      if (v > (~std::uint64_t{0} >> 4)) {
        return ombry::err(VarloError::parse_int("number too large to fit in target type"));
      }
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
  };
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    auto v = TRY(hex(std::string_view(text).substr(2)));
    return types::Value::integer(static_cast<std::int64_t>(v));
  }
  if (text.size() >= 3 && text[0] == '-' && text[1] == '0' && (text[2] == 'x' || text[2] == 'X')) {
    auto v = TRY(hex(std::string_view(text).substr(3)));
    if (v == (std::uint64_t{1} << 63)) return ombry::err(VarloError::integer_overflow());
    return types::Value::integer(-static_cast<std::int64_t>(v));
  }
  {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && errno == 0) return types::Value::integer(v);
  }
  // A real literal reads exactly as the same text does at run time, so a
  // literal equals the text it is written as once that text is converted.
  const auto r = numeric::str_to_f64(text);
  if (!r) return ombry::err(VarloError::internal("internal error: entered unreachable code"));
  return types::Value::from_f64(r->value);
}

}  // namespace qorda_core::translate
