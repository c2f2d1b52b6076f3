#include "cal/errors.h"

#include "cal/number_format.h"

namespace ombry_cal {

namespace {

constexpr int kErrorCodes[] = {
#define OMBRY_CAL_E(name, code) code,
    OMBRY_CAL_ERRORS(OMBRY_CAL_E)
#undef OMBRY_CAL_E
};
static_assert(std::size(kErrorCodes) == kCalErrorKindCount);

// Templates without the "CAL-Ennn: " prefix, in declaration order. "{}" takes
// the next value; "{1}" repeats the second; every other brace is literal.
// NOLINTBEGIN(bugprone-suspicious-missing-comma): long texts run over two lines
constexpr std::string_view kErrorTemplates[] = {
    "Query exceeds maximum length ({} bytes, max {})",
    "Unexpected token: expected {}, found {}",
    "Unknown grain type \"{}\"",
    "Unknown field \"{}\"",
    "Unterminated string literal",
    "Invalid number \"{}\"",
    "Nesting too deep ({} levels, max {})",
    "Unbound parameter \"${}\"",
    "Duplicate parameter \"${}\"",
    "Limit {} exceeds maximum allowed ({})",
    "IN set too large ({} elements, max {})",
    "Too many pipeline stages ({}, max {})",
    "Too many GROUP BY keys ({}, max {})",
    "Too many set operands ({}, max {})",
    "Empty query",
    "Invalid hash \"{}\"",
    "Reason too long ({} chars, max {})",
    "Unknown EVOLVE field \"{}\"",
    "Missing BECAUSE reason clause",
    "Missing SET clause",
    "Incompatible types: {} vs {}",
    "Pipeline type mismatch: stage \"{}\" expected {}, got {}",
    "Extractor \"{}\" requires facts, got {}",
    "Budget exceeded: {}",
    "Query timeout after {}ms (limit {}ms)",
    "Invalid query: {}",
    "Store error: {}",
    "Crypto error during query execution: {}",
    "Grain not found for hash \"{}\"",
    "Field \"{}\" is not available on grain type \"{}\"",
    "Engine-level field \"{}\" cannot be used {}; it narrows the scan and has no per-grain value "
    "to filter on",
    "Too many ASSEMBLE sources ({}, max {})",
    "ASSEMBLE budget exceeded ({} {}, max {})",
    "Duplicate ASSEMBLE source label \"{}\"",
    "pinned ASSEMBLE source(s) [{}] need {} tokens but BUDGET is {} — a PIN is never summarised or "
    "dropped, so "
    "raise the budget or shorten the pinned text",
    "PRIORITY references unknown source label \"{}\"",
    "Too many LET bindings ({}, max {})",
    "Circular reference in LET binding \"${}\"",
    "LET chain depth exceeded ({}, max {})",
    "Too many COALESCE branches ({}, max {})",
    "ASSEMBLE timeout after {}ms (limit {}ms)",
    "Template nesting too deep (max {} levels)",
    "Too many templates ({}, max {})",
    "Template \"{}\" cannot extend the 'data' preset",
    "Invalid JSON+CAL: {}",
    "Not authorized: {}",
    "Invalid UTF-8 or unsafe character in query: {}",
    "ACCUMULATE requires at least one ADD operation",
    "ADD delta applied to non-numeric field \"{}\" (current value: {})",
    "No grain found for ACCUMULATE target (subject=\"{}\", relation=\"{}\")",
    "ACCUMULATE retry budget exhausted (subject=\"{}\", relation=\"{}\")",
    "ACCUMULATE internal failure",
    "ACCUMULATE backpressure: per-key inflight cap exceeded (subject=\"{}\", relation=\"{}\")",
    "Template too large ({} bytes, max {})",
    "Nested {{#each}} blocks are not allowed",
    "Unknown template variable \"{}\"",
    "Unknown template filter \"{}\"",
    "Invalid template name \"{}\"",
    "Tier 1 (Evolve) is not enabled: {}",
    "Template \"{}\" not found",
    "Built-in template \"{}\" cannot be modified",
    "Template \"{}\" extends unknown parent \"{}\"",
    "Template \"{}\" exceeds maximum inheritance depth (1 level)",
    "Template syntax error: {}",
    "Rendered output too large ({} bytes, max {})",
    "Saved query \"{}\" not found",
    "Saved query \"{}\" already exists",
    "Too many saved queries ({}, max {})",
    "Query body too large ({} bytes, max {})",
    "Too many query parameters ({}, max {})",
    "Missing required parameter \"${}\" for query \"{}\"",
    "RUN is not allowed inside DEFINE QUERY body",
    "Write statement \"{}\" not allowed in DEFINE QUERY body",
    "Invalid query body: {}",
    "Unsupported CAL version {}",
    "Too many formats in multi-format list ({}, max {})",
    "Too many user variables ({}, max {})",
    "User variable \"{}\" too large ({} bytes, max {})",
    "Duplicate format key \"{}\" in multi-format list",
    "insufficient scope: '{}' requires '{}' scope",
    "",  // CAL-E116 is assembled below: it names the issue tracker
};
// NOLINTEND(bugprone-suspicious-missing-comma)
static_assert(std::size(kErrorTemplates) == kCalErrorKindCount);

constexpr int kWarningCodes[] = {
#define OMBRY_CAL_W(name, code) code,
    OMBRY_CAL_WARNINGS(OMBRY_CAL_W)
#undef OMBRY_CAL_W
};
static_assert(std::size(kWarningCodes) == kCalWarningKindCount);

// NOLINTBEGIN(bugprone-suspicious-missing-comma): long texts run over two lines
constexpr std::string_view kWarningTemplates[] = {
    "Unknown relation \"{}\"",
    "",
    "",
    "Unknown extension option \"{}\" (ignored)",
    "Duplicate SET field \"{}\" — only the last value is used",
    "Parameter \"${}\" supplied but not used in query \"{}\"",
    "Bare pipe operator `|` is deprecated (CAL 1.1). Use direct clause syntax instead, e.g. "
    "`RECALL facts ORDER "
    "BY confidence DESC LIMIT 10`",
    "IS {} used on field '{}' — IS CATEGORY is only meaningful on the 'relation' field; this "
    "condition was "
    "ignored.",
    "ASSEMBLE source(s) [{}] have no subject filter while other sources do — results may include "
    "data from "
    "unrelated subjects.",
    "WHERE field '{}' is not a recognized field on any grain type; it will match only grains that "
    "carry it. "
    "Check the field name.",
    "{{#each}} rendered {} of {} grains (§10.8 caps iteration at {}) — the result set is complete, "
    "this "
    "rendering is not",
    "CONTRADICTIONS examined the first {} matching grains (the executor's max_limit) — grains past "
    "that were "
    "not checked, so this is not a complete all-clear. Narrow the query with WHERE/ABOUT/SINCE to "
    "be sure.",
    "WITH {} has no effect on {} — {}. The result is the same as without it.",
    "{} ran over the first {} matching grains (the effective max_limit, {1}) and that scan came "
    "back full — "
    "grains past it were never considered, so this is a bounded answer, not the true one. Narrow "
    "the query "
    "with WHERE/ABOUT/SINCE, or raise max_limit (above 1000 only on a read-only handle).",
    "{} has no effect on a {} result — {}. The stage was skipped; the result is the same as "
    "without it.",
    "{} {} tokens dropped {} of {} grains from source(s) [{}] — this assembly is a window, not the "
    "whole "
    "match.{}",
    "none of the {} grains carries \"{}\", so they were all grouped under the empty key — this "
    "ranking has one "
    "group because the key is absent, not because one value dominates. Check the field name "
    "against DESCRIBE "
    "FIELDS.",
    "decision backend {} judged {} grain(s) from source(s) [{}] off-topic for the source's query "
    "(relevance "
    "below {}) and they were omitted before the budget applied. Remove the decider to see them.",
    "{} left out {} of {} grains — {} carried a value that is not a number and {} carried none — "
    "so it is an "
    "aggregate over the rest, not over every row. Narrow the query with WHERE to the grains that "
    "carry the "
    "value.",
};
// NOLINTEND(bugprone-suspicious-missing-comma)
static_assert(std::size(kWarningTemplates) == kCalWarningKindCount);

std::string code_text(char family, int number) {
  std::string s = "CAL-";
  s.push_back(family);
  s.push_back(static_cast<char>('0' + number / 100));
  s.push_back(static_cast<char>('0' + number / 10 % 10));
  s.push_back(static_cast<char>('0' + number % 10));
  return s;
}

void fill(std::string& out, std::string_view tpl, const std::vector<std::string>& values) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    if (tpl[i] == '{' && i + 1 < tpl.size() && tpl[i + 1] == '}') {
      if (next < values.size()) out += values[next];
      ++next;
      ++i;
    } else if (tpl[i] == '{' && i + 2 < tpl.size() && tpl[i + 1] == '1' && tpl[i + 2] == '}') {
      if (values.size() > 1) out += values[1];
      i += 2;
    } else {
      out.push_back(tpl[i]);
    }
  }
}

std::string join(const std::vector<std::string>& labels) {
  std::string s;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) s += ", ";
    s += labels[i];
  }
  return s;
}

}  // namespace

int CalError::code_number() const { return kErrorCodes[static_cast<int>(kind)]; }

std::string CalError::code() const { return code_text('E', code_number()); }

std::string CalError::text() const {
  std::string out = code();
  out += ": ";
  if (kind == CalErrorKind::NeedsExternalLlm) {
    out += "WITH ";
    out += values.empty() ? std::string() : values[0];
    out +=
        " needs an external LLM and is not implemented in Ombry — the engine takes no LLM "
        "dependency by "
        "design (these belong in your agent loop). Want it built in? Open a feature request at ";
    out += kIssueTrackerUrl;
    out += " — we'll build it if there's demand.";
    return out;
  }
  fill(out, kErrorTemplates[static_cast<int>(kind)], values);
  return out;
}

CalError unexpected_token(std::string expected, std::string found, std::optional<std::string> hint,
                          std::optional<Span> span) {
  CalError e;
  e.kind = CalErrorKind::UnexpectedToken;
  e.values = {std::move(expected), std::move(found)};
  e.hint = std::move(hint);
  e.span = span;
  return e;
}

CalError pinned_over_budget(std::vector<std::string> labels, std::uint32_t need,
                            std::uint32_t budget) {
  CalError e = cal_error(CalErrorKind::PinnedOverBudget, join(labels), need, budget);
  e.labels = std::move(labels);
  return e;
}

CalError wrap_store_error(std::string_view code, std::string_view full_text,
                          std::optional<Span> span) {
  CalErrorKind kind = CalErrorKind::StoreError;
  if (code == "VAL-E001")
    kind = CalErrorKind::InvalidQuery;
  else if (code == "CRY-E001")
    kind = CalErrorKind::CryptoError;
  else if (code == "AUT-E001" || code == "AUT-E002" || code == "AUT-E003" || code == "AUT-E004")
    kind = CalErrorKind::NotAuthorized;
  CalError e = cal_error(kind, full_text);
  e.wrapped_code = std::string(code);
  e.span = span;
  return e;
}

std::string CalWarning::code() const {
  return code_text('W', kWarningCodes[static_cast<int>(kind)]);
}

std::string CalWarning::text() const {
  std::string out = code();
  std::string_view tpl = kWarningTemplates[static_cast<int>(kind)];
  if (tpl.empty()) return out;  // declared codes that nothing raises
  out += ": ";
  fill(out, tpl, values);
  return out;
}

CalWarning bare_pipe_warning(std::optional<Span> span) {
  CalWarning w = cal_warning(CalWarningKind::BarePipe);
  w.span = span;
  return w;
}

CalWarning assembly_window_warning(bool default_budget, std::uint32_t budget, std::size_t dropped,
                                   std::size_t matched, std::vector<std::string> labels) {
  CalWarning w = cal_warning(
      CalWarningKind::AssemblyWindow, default_budget ? "the default BUDGET" : "BUDGET", budget,
      dropped, matched, join(labels),
      default_budget
          ? " No BUDGET clause was written, so the 4000-token default applied — write one (ceiling "
            "16000 tokens), or narrow the source."
          : " Raise the budget (ceiling 16000 tokens), or narrow the source.");
  w.labels = std::move(labels);
  w.default_budget = default_budget;
  return w;
}

CalWarning judged_off_topic_warning(std::string_view backend, std::size_t count,
                                    std::vector<std::string> labels, float threshold) {
  CalWarning w = cal_warning(CalWarningKind::JudgedOffTopic, backend, count, join(labels),
                             number_format::plain_f32(threshold));
  w.labels = std::move(labels);
  return w;
}

CalWarning partial_aggregate_warning(std::string_view aggregate_upper, std::string_view field,
                                     std::size_t total, std::size_t non_numeric,
                                     std::size_t missing) {
  return cal_warning(CalWarningKind::PartialAggregate,
                     std::string(aggregate_upper) + " " + std::string(field), non_numeric + missing,
                     total, non_numeric, missing);
}

}  // namespace ombry_cal
