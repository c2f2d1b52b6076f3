// Runs the CAL case files in cal/tests/cases/*.txt. Each case gives a CAL
// text and what must come out of it: the compact JSON of the parsed
// statement with its trailing clauses, the LET bindings and warnings, or the
// exact error text with its span and hint, or the lexer's tokens.
//
//   === title
//   <CAL text, any number of lines>
//   ---
//   json {"statement":{...},...}      the statement and its trailing clauses
//   let $name Extractor 0..21 1:1 {...}  one line per LET binding, with its span
//   warn CAL-W...: text                one line per warning, in order
//   warn@ 7..8 1:8                     the span of the warning above (or none)
//   error CAL-E...: text               the error text
//   at 7..8 1:8                        its span (or none); required with error
//   hint text                          its hint; without it the error has none
//   tok Recall 0..6 1:1                lexer only: one line per token
//   tok none                           lexer only: no token at all
//
// In the CAL text, %%{U+202E} is that character, %%{x80} that byte,
// %%{tab} %%{cr} %%{ff} %%{nul} control characters, %%{lb} %%{rb} braces, %%{rep N text} the text N
// times, and %%{padto N c} as many c as make the whole text N bytes.
// Set OMBRY_CAL_CASES_OUT=<dir> to write each case file back into <dir> with
// what its cases actually produce, for review.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cal/ast_json.h"
#include "cal/lexer.h"
#include "cal/parser.h"
#include "cal/text.h"
#include "common/testing/case_file.h"

namespace ombry_cal {
namespace {

using ombry::testing::Case;
using ombry::testing::CaseFile;

std::string source_dir() {
  if (const char* env = std::getenv("OMBRY_SOURCE_DIR")) return env;
  return OMBRY_SOURCE_DIR;
}

std::vector<Case> load_cases(std::vector<CaseFile>& files_out) {
  return ombry::testing::load_cases(
      std::filesystem::path(source_dir()) / "cal" / "tests" / "cases", files_out,
      [](const std::string& m) { ADD_FAILURE() << "unknown macro %%{" << m << "}"; });
}

std::string span_text(const std::optional<Span>& s) {
  if (!s) return "none";
  return std::to_string(s->start) + ".." + std::to_string(s->end) + " " + std::to_string(s->line) +
         ":" + std::to_string(s->column);
}

BatchEntry entry_of(const CalQuery& q) {
  BatchEntry e;
  e.statement = q.statement;
  e.pipeline = q.pipeline;
  e.with_options = q.with_options;
  e.format = q.format;
  e.user_vars = q.vars;
  return e;
}

void error_lines(const CalError& e, std::vector<std::string>& out) {
  out.push_back("error " + e.text());
  out.push_back("at " + span_text(e.span));
  if (e.hint) out.push_back("hint " + *e.hint);
}

// What a case's text produces, in the case file's expectation syntax.
std::vector<std::string> actual_lines(const Case& c, bool lexer_only) {
  std::vector<std::string> out;
  if (lexer_only) {
    auto tokens = Lexer::tokenize(c.input);
    if (!tokens) {
      error_lines(tokens.error(), out);
      return out;
    }
    for (const auto& t : *tokens) out.push_back("tok " + t.token.debug() + " " + span_text(t.span));
    if (tokens->empty()) out.push_back("tok none");
    return out;
  }
  auto q = parse_with_params(c.input);
  if (!q) {
    error_lines(q.error(), out);
    return out;
  }
  out.push_back("json " + to_json_text(entry_of(*q)));
  for (const auto& b : q->let_bindings)
    out.push_back("let $" + b.name + " " + std::string(let_extractor_name(b.extractor)) + " " +
                  span_text(b.span) + " " + to_json_text(*b.query));
  for (const auto& w : q->warnings) {
    out.push_back("warn " + w.text());
    out.push_back("warn@ " + span_text(w.span));
  }
  return out;
}

// Invariants every successful parse keeps: the two JSON renderings agree,
// and a copy is deep and writes the same JSON.
void check_invariants(const Case& c) {
  auto q = parse_with_params(c.input);
  if (!q) return;
  BatchEntry e = entry_of(*q);
  std::string text = to_json_text(e);
  nlohmann::json reparsed = nlohmann::json::parse(text);
  EXPECT_EQ(write_json(to_json_value(e)), write_json(reparsed))
      << c.file << ":" << c.line << " " << c.title;
  CalQuery copy = *q;
  q->statement = CalStatement{};
  EXPECT_EQ(to_json_text(entry_of(copy)), text) << c.file << ":" << c.line;
}

TEST(CalCases, AllCaseFiles) {
  std::vector<CaseFile> files;
  std::vector<Case> cases = load_cases(files);
  ASSERT_FALSE(cases.empty());
  const char* out_dir = std::getenv("OMBRY_CAL_CASES_OUT");
  std::map<std::string, std::ofstream> outs;
  if (out_dir)
    for (const auto& f : files) {
      auto& o = outs[f.name];
      o.open(std::filesystem::path(out_dir) / f.name);
      for (const auto& h : f.header) o << h << "\n";
    }
  for (const Case& c : cases) {
    bool lexer_only = false;
    for (const auto& l : c.expect) lexer_only = lexer_only || l.rfind("tok ", 0) == 0;
    std::vector<std::string> actual = actual_lines(c, lexer_only);
    std::vector<std::string> expected = c.expect;
    // A warning's span line may be left out of the expectation.
    bool has_warn_spans = false;
    for (const auto& l : expected) has_warn_spans = has_warn_spans || l.rfind("warn@ ", 0) == 0;
    if (!has_warn_spans)
      actual.erase(std::remove_if(actual.begin(), actual.end(),
                                  [](const std::string& l) { return l.rfind("warn@ ", 0) == 0; }),
                   actual.end());
    if (out_dir) {
      auto& o = outs[c.file];
      o << "=== " << c.title << "\n" << c.raw << "\n---\n";
      for (const auto& l : actual) o << l << "\n";
    }
    std::ostringstream want, got;
    for (const auto& l : expected) want << l << "\n";
    for (const auto& l : actual) got << l << "\n";
    EXPECT_EQ(want.str(), got.str()) << c.file << ":" << c.line << " " << c.title;
    if (!lexer_only) check_invariants(c);
  }
}

}  // namespace
}  // namespace ombry_cal
