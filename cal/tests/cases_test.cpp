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

namespace ombry_cal {
namespace {

struct Case {
  std::string file;
  int line = 0;
  std::string title;
  std::string raw;                  // the CAL text as written in the file
  std::string input;                // after macro expansion
  std::vector<std::string> expect;  // expectation lines, as written
};

struct CaseFile {
  std::string name;
  std::vector<std::string> header;  // lines before the first case
};

std::string source_dir() {
  if (const char* env = std::getenv("OMBRY_SOURCE_DIR")) return env;
  return OMBRY_SOURCE_DIR;
}

std::string expand_macros(const std::string& raw) {
  std::string out;
  std::size_t pad_at = std::string::npos;
  std::size_t pad_to = 0;
  char pad_char = 'a';
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw.compare(i, 3, "%%{") != 0) {
      out.push_back(raw[i++]);
      continue;
    }
    // The macro ends at its matching brace, so macros may nest.
    std::size_t close = i + 3;
    int level = 1;
    while (close < raw.size()) {
      if (raw.compare(close, 3, "%%{") == 0) {
        ++level;
        close += 3;
        continue;
      }
      if (raw[close] == '}' && --level == 0) break;
      ++close;
    }
    if (close >= raw.size()) {
      out.append(raw, i, std::string::npos);
      break;
    }
    std::string m = raw.substr(i + 3, close - i - 3);
    i = close + 1;
    if (m.rfind("U+", 0) == 0) {
      text::append_utf8(out, static_cast<char32_t>(std::stoul(m.substr(2), nullptr, 16)));
    } else if (m.size() == 3 && m[0] == 'x') {
      out.push_back(static_cast<char>(std::stoul(m.substr(1), nullptr, 16)));
    } else if (m == "tab") {
      out.push_back('\t');
    } else if (m == "cr") {
      out.push_back('\r');
    } else if (m == "ff") {
      out.push_back('\f');
    } else if (m == "nul") {
      out.push_back('\0');
    } else if (m == "lb") {
      out.push_back('{');
    } else if (m == "rb") {
      out.push_back('}');
    } else if (m.rfind("rep ", 0) == 0) {
      std::size_t sp = m.find(' ', 4);
      std::size_t n = std::stoul(m.substr(4, sp - 4));
      std::string piece = sp == std::string::npos ? std::string() : expand_macros(m.substr(sp + 1));
      for (std::size_t k = 0; k < n; ++k) out += piece;
    } else if (m.rfind("padto ", 0) == 0) {
      std::size_t sp = m.find(' ', 6);
      pad_to = std::stoul(m.substr(6, sp - 6));
      pad_char = sp == std::string::npos ? 'a' : m[sp + 1];
      pad_at = out.size();
    } else {
      ADD_FAILURE() << "unknown macro %%{" << m << "}";
    }
  }
  if (pad_at != std::string::npos && pad_to > out.size())
    out.insert(pad_at, std::string(pad_to - out.size(), pad_char));
  return out;
}

std::vector<Case> load_cases(std::vector<CaseFile>& files_out) {
  std::vector<Case> cases;
  std::filesystem::path dir = std::filesystem::path(source_dir()) / "cal" / "tests" / "cases";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".txt") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    Case* cur = nullptr;
    bool in_expect = false;
    files_out.push_back(CaseFile{path.filename().string(), {}});
    std::vector<std::string> input_lines;
    auto finish = [&] {
      if (!cur) return;
      std::string joined;
      for (std::size_t k = 0; k < input_lines.size(); ++k) {
        if (k) joined += "\n";
        joined += input_lines[k];
      }
      cur->raw = joined;
      cur->input = expand_macros(joined);
      input_lines.clear();
    };
    while (std::getline(in, line)) {
      ++n;
      if (line.rfind("=== ", 0) == 0 || line == "===") {
        finish();
        cases.push_back(
            Case{path.filename().string(), n, line.size() > 4 ? line.substr(4) : "", "", "", {}});
        cur = &cases.back();
        in_expect = false;
        continue;
      }
      if (!cur) {
        files_out.back().header.push_back(line);
        continue;
      }
      if (!in_expect && line == "---") {
        in_expect = true;
        continue;
      }
      if (in_expect) {
        if (!line.empty() && line[0] != '#') cur->expect.push_back(line);
      } else {
        input_lines.push_back(line);
      }
    }
    finish();
  }
  return cases;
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
