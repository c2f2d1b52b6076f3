#include "store/version.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ombry_store {

namespace {

std::uint32_t piece_value(std::string_view piece) {
  if (piece.starts_with('+') && piece.size() > 1) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

std::vector<std::uint32_t> pieces(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '-' || text[i] == '+') {
      out.push_back(piece_value(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

bool version_lt(std::string_view a, std::string_view b) {
  const auto pa = pieces(a);
  const auto pb = pieces(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i < pa.size() ? pa[i] : 0;
    const std::uint32_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace ombry_store
