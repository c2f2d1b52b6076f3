// The find-all loop shared by the detectors: leftmost-first matches from the
// start of the text to its end, never overlapping; after each match, kept or
// not, the search resumes at the match's end. Internal to core/anon.
#pragma once

#include <cstddef>
#include <string_view>

#include <re2/re2.h>

namespace ombry_core::anon::detail {

// Calls f(start, end) for each whole match.
template <class F>
void find_all(const re2::RE2& re, std::string_view text, F&& f) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    auto s = static_cast<std::size_t>(m.data() - text.data());
    std::size_t e = s + m.size();
    f(s, e);
    pos = e > s ? e : e + 1;
  }
}

// Calls f(start, end, group_start, group_end) with capture group 1; a
// match whose group did not take part is passed with group_start == npos.
template <class F>
void find_all_group(const re2::RE2& re, std::string_view text, F&& f) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[2];
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, m, 2)) {
    auto s = static_cast<std::size_t>(m[0].data() - text.data());
    std::size_t e = s + m[0].size();
    std::size_t gs = std::string_view::npos;
    std::size_t ge = std::string_view::npos;
    if (m[1].data() != nullptr) {
      gs = static_cast<std::size_t>(m[1].data() - text.data());
      ge = gs + m[1].size();
    }
    f(s, e, gs, ge);
    pos = e > s ? e : e + 1;
  }
}

}  // namespace ombry_core::anon::detail
