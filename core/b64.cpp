#include "core/b64.h"

#include "core/unicode.h"

namespace ombry_core::b64 {

namespace {

int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::string_view t = unicode::trim(text);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  std::vector<std::uint8_t> out;
  out.reserve(t.size() * 3 / 4);
  std::uint32_t acc = 0;
  int pending = 0;  // bits in `acc` not yet emitted
  for (unsigned char c : t) {
    int v = value_of(c);
    if (v < 0) return std::nullopt;
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    if (pending < 2) {
      pending += 6;
    } else {
      out.push_back(static_cast<std::uint8_t>(acc >> (pending - 2)));
      pending -= 2;
    }
  }
  return out;
}

}  // namespace ombry_core::b64
