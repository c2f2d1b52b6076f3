// The plain-text case files of the data-driven tests (the CAL cases, the
// SQL cases). One file holds many cases:
//
//   # a comment before the first case goes to the file's header
//   === title
//   <input, any number of lines>
//   ---
//   <expectation lines; blank lines and lines starting with # are skipped>
//
// A runner gives each case's input and expectations their meaning. In the
// input, %%{U+202E} is that character, %%{x80} that byte, %%{tab} %%{cr}
// %%{ff} %%{nul} control characters, %%{lb} %%{rb} braces, %%{rep N text}
// the text N times, and %%{padto N c} as many c as make the whole text N
// bytes. Header-only: used by test binaries of several layers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace ombry::testing {

struct Case {
  std::string file;
  int line = 0;
  std::string title;
  std::string raw;                  // the input as written in the file
  std::string input;                // after macro expansion
  std::vector<std::string> expect;  // expectation lines, as written
};

struct CaseFile {
  std::string name;
  std::vector<std::string> header;  // lines before the first case
};

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Expands the macros of a case's input; an unknown macro is reported through
// `unknown` (its name) and left out.
template <class OnUnknown>
std::string expand_macros(const std::string& raw, OnUnknown&& unknown) {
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
      append_utf8(out, static_cast<char32_t>(std::stoul(m.substr(2), nullptr, 16)));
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
      std::string piece =
          sp == std::string::npos ? std::string() : expand_macros(m.substr(sp + 1), unknown);
      for (std::size_t k = 0; k < n; ++k) out += piece;
    } else if (m.rfind("padto ", 0) == 0) {
      std::size_t sp = m.find(' ', 6);
      pad_to = std::stoul(m.substr(6, sp - 6));
      pad_char = sp == std::string::npos ? 'a' : m[sp + 1];
      pad_at = out.size();
    } else {
      unknown(m);
    }
  }
  if (pad_at != std::string::npos && pad_to > out.size())
    out.insert(pad_at, std::string(pad_to - out.size(), pad_char));
  return out;
}

// Every case of the *.txt files in `dir`, files in name order.
template <class OnUnknown>
std::vector<Case> load_cases(const std::filesystem::path& dir, std::vector<CaseFile>& files_out,
                             OnUnknown&& unknown) {
  std::vector<Case> cases;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".txt") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    bool has_case = false;
    bool in_expect = false;
    files_out.push_back(CaseFile{path.filename().string(), {}});
    std::vector<std::string> input_lines;
    auto finish = [&] {
      if (!has_case) return;
      std::string joined;
      for (std::size_t k = 0; k < input_lines.size(); ++k) {
        if (k) joined += "\n";
        joined += input_lines[k];
      }
      cases.back().raw = joined;
      cases.back().input = expand_macros(joined, unknown);
      input_lines.clear();
    };
    while (std::getline(in, line)) {
      ++n;
      if (line.rfind("=== ", 0) == 0 || line == "===") {
        finish();
        cases.push_back(
            Case{path.filename().string(), n, line.size() > 4 ? line.substr(4) : "", "", "", {}});
        has_case = true;
        in_expect = false;
        continue;
      }
      if (!has_case) {
        files_out.back().header.push_back(line);
        continue;
      }
      if (!in_expect && line == "---") {
        in_expect = true;
        continue;
      }
      if (in_expect) {
        if (!line.empty() && line[0] != '#') cases.back().expect.push_back(line);
      } else {
        input_lines.push_back(line);
      }
    }
    finish();
  }
  return cases;
}

}  // namespace ombry::testing
