// Write statements: ADD (fields and workflows), SUPERSEDE, ACCUMULATE,
// REMEMBER, DERIVED FROM, their shared clauses and the workflow graph.
#include <set>

#include "cal/parser/parser_internal.h"
#include "cal/parser/shared.h"
#include "cal/text.h"

namespace ombry_cal {

using namespace parser_detail;

CalResult<std::string> Parser::parse_reason_clause() {
  if (at_end()) return ombry::err(cal_error(CalErrorKind::MissingReason).at(Span::start_span()));
  if (!at(TokenKind::Reason) && !at(TokenKind::Because))
    return ombry::err(cal_error(CalErrorKind::MissingReason).at(tokens[pos].span));
  ++pos;
  Span text_span = span_here();
  std::string reason = TRY(parse_string_literal());
  if (reason.size() > kMaxReasonBytes)
    return ombry::err(
        cal_error(CalErrorKind::ReasonTooLong, reason.size(), kMaxReasonBytes).at(text_span));
  return reason;
}

CalResult<BindClause> Parser::parse_bind_clause() {
  TRY(expect_exact(TokenKind::Bind));
  BindClause b;
  b.node = TRY(parse_node_name());
  TRY(expect_exact(TokenKind::Eq));
  b.hash = TRY(parse_hash_literal());
  return b;
}

CalResult<std::vector<AddWithOption>> Parser::parse_add_with_clause() {
  TRY(expect_exact(TokenKind::With));
  std::vector<AddWithOption> options;
  while (true) {
    if (at_end())
      return ombry::err(unexpected_token(
          "ADD WITH option (extract_event_date, auto_relate, extract_memories, sync)",
          "<end of query>"));
    const SpannedToken& t = tokens[pos];
    switch (t.token.kind) {
      case TokenKind::ExtractEventDate:
        options.push_back(AddWithOption::extract_event_date);
        break;
      case TokenKind::AutoRelate:
        options.push_back(AddWithOption::auto_relate);
        break;
      case TokenKind::ExtractMemories:
        options.push_back(AddWithOption::extract_memories);
        break;
      case TokenKind::SyncOption:
        options.push_back(AddWithOption::sync);
        break;
      default:
        if (t.token.kind == TokenKind::Ident && text::iequals(t.token.text, "occurrence")) {
          options.push_back(AddWithOption::occurrence);
        } else {
          CalWarning w = cal_warning(CalWarningKind::UnknownOption, t.token.description());
          w.span = t.span;
          warnings.push_back(std::move(w));
        }
    }
    ++pos;
    if (!eat_exact(TokenKind::Comma)) return options;
  }
}

CalResult<CalStatement> Parser::parse_add() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Add));
  if (at_word("workflow")) {
    ++pos;
    AddWorkflowStmt w;
    w.name = TRY(parse_string_literal());
    if (at(TokenKind::On))
      return ombry::err(unexpected_token(
          "the plan's graph — `ON \"...\"` was removed in 1.3; a trigger is now its own grain that "
          "points at this "
          "plan (see `ombry trigger add`)",
          "ON", "declare a trigger with `ombry trigger add --workflow <this plan's hash>`",
          tokens[pos].span));
    Graph g = TRY(parse_workflow_graph());
    w.nodes = std::move(g.nodes);
    w.edges = std::move(g.edges);
    while (at(TokenKind::Bind)) w.bindings.push_back(TRY(parse_bind_clause()));
    if (at(TokenKind::With)) w.with_options = TRY(parse_add_with_clause());
    w.reason = TRY(parse_reason_clause());
    return CalStatement::make(StatementKind::add_workflow, std::move(w), finish_span(first));
  }
  AddStmt a;
  a.grain_type = TRY(parse_grain_type_singular());
  std::set<std::string> seen;
  while (at(TokenKind::Set)) {
    ++pos;
    FieldAssignment f;
    f.span = span_here();
    f.field = TRY(parse_identifier());
    TRY(expect_exact(TokenKind::Eq));
    f.value = TRY(parse_value());
    if (!seen.insert(f.field).second) {
      CalWarning w = cal_warning(CalWarningKind::DuplicateSetField, f.field);
      w.span = f.span;
      warnings.push_back(std::move(w));
    }
    a.fields.push_back(std::move(f));
  }
  if (a.fields.empty()) return ombry::err(cal_error(CalErrorKind::MissingSet).at(span_here()));
  if (at(TokenKind::With)) a.with_options = TRY(parse_add_with_clause());
  a.reason = TRY(parse_reason_clause());
  return CalStatement::make(StatementKind::add, std::move(a), finish_span(first));
}

namespace {

bool begins_graph(const SpannedToken* t) {
  if (!t) return false;
  switch (t->token.kind) {
    case TokenKind::LParen:
    case TokenKind::StringLiteral:
    case TokenKind::Ident:
    case TokenKind::Query:
    case TokenKind::Run:
      return true;
    default:
      return false;
  }
}

}  // namespace

CalResult<CalStatement> Parser::parse_supersede() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Supersede));
  std::string hash = TRY(parse_hash_literal());
  if (at_end()) return ombry::err(cal_error(CalErrorKind::MissingSet).at(Span::start_span()));
  if (begins_graph(peek())) {
    SupersedeWorkflowStmt w;
    w.hash = std::move(hash);
    Graph g = TRY(parse_workflow_graph());
    w.nodes = std::move(g.nodes);
    w.edges = std::move(g.edges);
    while (at(TokenKind::Bind)) w.bindings.push_back(TRY(parse_bind_clause()));
    w.reason = TRY(parse_reason_clause());
    return CalStatement::make(StatementKind::supersede_workflow, std::move(w), finish_span(first));
  }
  SupersedeStmt s;
  s.hash = std::move(hash);
  while (at(TokenKind::Set)) {
    ++pos;
    FieldAssignment f;
    f.span = span_here();
    f.field = TRY(parse_identifier());
    TRY(expect_exact(TokenKind::Eq));
    f.value = TRY(parse_value());
    s.set_clauses.push_back(std::move(f));
  }
  if (s.set_clauses.empty()) return ombry::err(cal_error(CalErrorKind::MissingSet).at(span_here()));
  s.reason = TRY(parse_reason_clause());
  return CalStatement::make(StatementKind::supersede, std::move(s), finish_span(first));
}

CalResult<CalStatement> Parser::parse_accumulate() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Accumulate));
  AccumulateStmt a;
  a.grain_type = TRY(parse_grain_type_singular());
  auto debug_here = [&] {
    return at_end() ? std::string("<end of query>") : tokens[pos].token.debug();
  };
  if (at(TokenKind::HashLiteral)) {
    a.target.kind = AccumulateTarget::Kind::hash;
    a.target.hash = TRY(parse_hash_literal());
  } else if (at(TokenKind::Where)) {
    ++pos;
    std::optional<std::string> subject, relation, ns;
    while (true) {
      eat_exact(TokenKind::And);  // stays consumed even when no item follows
      std::optional<std::string>* slot = nullptr;
      if (at_word("subject"))
        slot = &subject;
      else if (at_word("relation"))
        slot = &relation;
      else if (at_word("namespace"))
        slot = &ns;
      if (!slot) break;
      ++pos;
      TRY(expect_exact(TokenKind::Eq));
      *slot = TRY(parse_string_literal());
    }
    if (!subject)
      return ombry::err(unexpected_token("subject = \"...\" in WHERE clause", debug_here(),
                                         "ACCUMULATE WHERE requires subject = \"...\"",
                                         span_here()));
    if (!relation)
      return ombry::err(unexpected_token("relation = \"...\" in WHERE clause", debug_here(),
                                         "ACCUMULATE WHERE requires relation = \"...\"",
                                         span_here()));
    a.target.kind = AccumulateTarget::Kind::tip_resolved;
    a.target.subject = std::move(*subject);
    a.target.relation = std::move(*relation);
    a.target.namespace_ = std::move(ns);
  } else {
    return ombry::err(unexpected_token(
        "hash literal or WHERE clause", debug_here(),
        "ACCUMULATE requires either a hash or WHERE subject = ... relation = ...", span_here()));
  }
  while (!at_end()) {
    if (at(TokenKind::Add)) {
      ++pos;
      DeltaOp d;
      d.span = span_here();
      d.field = TRY(parse_identifier());
      TRY(expect_exact(TokenKind::Eq));
      d.delta = TRY(parse_number());
      a.add_ops.push_back(std::move(d));
    } else if (at(TokenKind::Set)) {
      ++pos;
      FieldAssignment f;
      f.span = span_here();
      f.field = TRY(parse_identifier());
      TRY(expect_exact(TokenKind::Eq));
      f.value = TRY(parse_value());
      a.set_ops.push_back(std::move(f));
    } else {
      break;
    }
  }
  if (a.add_ops.empty())
    return ombry::err(cal_error(CalErrorKind::AccumulateWithoutAdd).at(span_here()));
  a.reason = TRY(parse_reason_clause());
  return CalStatement::make(StatementKind::accumulate, std::move(a), finish_span(first));
}

CalResult<CalStatement> Parser::parse_remember() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Remember));
  RememberStmt r;
  r.content = TRY(parse_string_literal());
  if (eat_exact(TokenKind::With)) {
    constexpr std::string_view kExpected = "session(\"<id>\"), role(\"<r>\"), or run(\"<id>\")";
    while (true) {
      const SpannedToken* t = peek();
      if (!t) return ombry::err(unexpected_token(std::string(kExpected), "end of input"));
      std::optional<std::string>* slot = nullptr;
      if (t->token.kind == TokenKind::Run) {
        slot = &r.run_id;
      } else if (t->token.kind == TokenKind::Ident) {
        std::string word = text::to_ascii_lower(t->token.text);
        if (word == "session")
          slot = &r.session_id;
        else if (word == "role")
          slot = &r.role;
        else if (word == "run")
          slot = &r.run_id;
        else
          return ombry::err(unexpected_token(std::string(kExpected), word,
                                             "REMEMBER carries capture metadata only — fact "
                                             "extraction is host configuration (ombry remember "
                                             "--model …)",
                                             t->span));
      } else {
        return ombry::err(unexpected_token(std::string(kExpected), t->token.description(),
                                           std::nullopt, t->span));
      }
      ++pos;
      TRY(expect_exact(TokenKind::LParen));
      *slot = TRY(parse_string_literal());
      TRY(expect_exact(TokenKind::RParen));
      if (!eat_exact(TokenKind::Comma)) break;
    }
  }
  return CalStatement::make(StatementKind::remember, std::move(r), finish_span(first));
}

CalResult<CalStatement> Parser::parse_derived_from() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Derived));
  TRY(expect_exact(TokenKind::From));
  DerivedFromStmt d;
  d.hash = TRY(parse_hash_literal());
  return CalStatement::make(StatementKind::derived_from, std::move(d), finish_span(first));
}

// ---- Workflow graphs ----

CalResult<Parser::Graph> Parser::parse_workflow_graph() {
  Graph g;
  bool any_chain = false;
  auto add_node = [&](const std::string& n) {
    for (const auto& existing : g.nodes)
      if (existing == n) return;
    g.nodes.push_back(n);
  };
  while (!at_end()) {
    const SpannedToken& t = tokens[pos];
    if (t.token.kind == TokenKind::When)
      return ombry::err(unexpected_token(
          "'->' edge before WHEN condition", "WHEN",
          "WHEN must follow a -> edge, not a node — e.g.: a -> b WHEN \"condition\"", t.span));
    if (!begins_graph(&t)) {
      if (!any_chain)
        return ombry::err(unexpected_token(
            "at least one node in workflow graph", t.token.description(),
            "workflow body must contain node names and arrows, e.g.: build -> test -> deploy",
            t.span));
      return g;
    }
    // One chain: a member, then arrows to further members.
    std::vector<std::string> sources = TRY(parse_node_or_group());
    for (const auto& n : sources) add_node(n);
    while (at(TokenKind::Arrow)) {
      ++pos;
      if (at(TokenKind::Arrow))
        return ombry::err(
            unexpected_token("node name after '->'", "another '->'",
                             "remove the extra '->' — chain nodes with single arrows: a -> b -> c",
                             tokens[pos].span));
      std::vector<std::string> targets = TRY(parse_node_or_group());
      for (const auto& n : targets) add_node(n);
      std::optional<std::string> cond;
      std::optional<std::uint32_t> repeat;
      if (eat_exact(TokenKind::When)) cond = TRY(parse_string_literal());
      if (eat_exact(TokenKind::Asterisk)) {
        if (!at(TokenKind::NumberLiteral))
          return ombry::err(unexpected_token("number after '*' for retry count", found_here(),
                                             "* N sets the retry count — e.g.: a -> b * 3",
                                             span_here()));
        Span number = tokens[pos].span;
        double v = TRY(parse_number());
        double clamped = v < 0 ? 0 : (v > 4294967295.0 ? 4294967295.0 : v);
        std::uint32_t n = static_cast<std::uint32_t>(clamped);
        if (n == 0)
          return ombry::err(unexpected_token("repeat count >= 1", "0",
                                             "repeat count must be at least 1 — e.g.: a -> b * 1",
                                             number));
        repeat = n;
      }
      for (const auto& s : sources)
        for (const auto& d : targets) g.edges.push_back(GraphEdge{s, d, cond, repeat});
      sources = std::move(targets);
    }
    any_chain = true;
  }
  if (!any_chain)
    return ombry::err(unexpected_token(
        "at least one node in workflow graph", "<end of query>",
        "workflow body must contain node names and arrows, e.g.: build -> test -> deploy",
        Span::start_span()));
  return g;
}

CalResult<std::vector<std::string>> Parser::parse_node_or_group() {
  std::vector<std::string> names;
  if (!at(TokenKind::LParen)) {
    names.push_back(TRY(parse_node_name()));
    return names;
  }
  ++pos;
  TRY(enter_nested(span_here()));
  names.push_back(TRY(parse_node_name()));
  while (eat_exact(TokenKind::Comma)) names.push_back(TRY(parse_node_name()));
  leave_nested();
  if (!eat_exact(TokenKind::RParen))
    return ombry::err(unexpected_token(
        "')' to close parallel group", found_here(),
        "close the parallel group with ')' — e.g.: (build, test) -> deploy", span_here()));
  return names;
}

CalResult<std::string> Parser::parse_node_name() {
  const SpannedToken* t = peek();
  if (!t)
    return ombry::err(unexpected_token("node name after '->'", "<end of query>",
                                       "the arrow is dangling — add a target node: a -> b"));
  constexpr std::string_view kExpected = "node name (identifier or quoted string)";
  switch (t->token.kind) {
    case TokenKind::Ident:
      ++pos;
      return t->token.text;
    case TokenKind::StringLiteral:
      return parse_string_literal();
    case TokenKind::Query:
    case TokenKind::Run:
    case TokenKind::Remember:
    case TokenKind::Entity:
    case TokenKind::Merge:
    case TokenKind::Related:
    case TokenKind::Novelty:
    case TokenKind::Approve:
    case TokenKind::Reject:
    case TokenKind::Apply:
    case TokenKind::Rollback:
    case TokenKind::Grant:
    case TokenKind::Revoke:
    case TokenKind::Show:
      ++pos;
      return text::to_ascii_lower(written_form(t->token.kind));
    case TokenKind::Reason:
    case TokenKind::Because:
      return ombry::err(unexpected_token(std::string(kExpected), t->token.description(),
                                         "expected node name after '->' — the arrow is dangling. "
                                         "Add a target node: a -> b REASON \"...\"",
                                         t->span));
    case TokenKind::RParen:
      return ombry::err(unexpected_token(
          std::string(kExpected), t->token.description(),
          "parallel group must contain at least one node — e.g.: (build, test)", t->span));
    default:
      return ombry::err(unexpected_token(
          std::string(kExpected), t->token.description(),
          "reserved words (ON, WHEN, BIND, REASON) must be quoted to use as node names", t->span));
  }
}

}  // namespace ombry_cal
