#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace ombry::utf8 {

namespace {

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The length of the sequence a lead byte starts (0 when it starts none) and
// the range its second byte must fall in: that range rules out overlong
// forms, surrogates and values above U+10FFFF.
struct Lead {
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
};

Lead lead_of(std::uint8_t b0) {
  Lead l;
  if (b0 < 0x80) {
    l.len = 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    l.len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    l.len = 3;
    if (b0 == 0xE0) l.lo = 0xA0;
    if (b0 == 0xED) l.hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    l.len = 4;
    if (b0 == 0xF0) l.lo = 0x90;
    if (b0 == 0xF4) l.hi = 0x8F;
  }
  return l;
}

// How many bytes from `pos` belong to the sequence: its length when it is
// well-formed, else the length of its maximal ill-formed subpart (at least
// 1) with `ok` false.
std::size_t sequence_at(std::string_view s, std::size_t pos, bool& ok) {
  const Lead l = lead_of(byte_at(s, pos));
  ok = false;
  if (l.len == 0) return 1;
  std::size_t good = 1;
  while (good < l.len && pos + good < s.size()) {
    const std::uint8_t b = byte_at(s, pos + good);
    const std::uint8_t min = good == 1 ? l.lo : 0x80;
    const std::uint8_t max = good == 1 ? l.hi : 0xBF;
    if (b < min || b > max) break;
    ++good;
  }
  ok = good == l.len;
  return good;
}

}  // namespace

std::optional<Decoded> decode(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  bool ok;
  const std::size_t len = sequence_at(text, pos, ok);
  if (!ok) return std::nullopt;
  const std::uint8_t b0 = byte_at(text, pos);
  static constexpr std::uint8_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = b0 & kLeadMask[len];
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (byte_at(text, pos + i) & 0x3F);
  return Decoded{cp, len};
}

std::optional<std::size_t> find_invalid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are the common case; skip them eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= text.size()) break;
    bool ok;
    const std::size_t len = sequence_at(text, i, ok);
    if (!ok) return i;
    i += len;
  }
  return std::nullopt;
}

bool is_valid(std::string_view text) { return !find_invalid(text).has_value(); }

bool decode_all(std::string_view text, std::u32string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode(text, i);
    if (!d) return false;
    out.push_back(d->cp);
    i += d->len;
  }
  return true;
}

std::string to_lossy(std::string_view text, Replacement how) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool ok;
    const std::size_t len = sequence_at(text, i, ok);
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += how == Replacement::PerByte ? 1 : len;
    }
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto d = decode(text, start);
    if (!d || !is_white_space(d->cp)) break;
    start += d->len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t back = end - 1;
    while (back > start && (byte_at(text, back) & 0xC0) == 0x80) --back;
    auto d = decode(text, back);
    if (!d || back + d->len != end || !is_white_space(d->cp)) break;
    end = back;
  }
  return text.substr(start, end - start);
}

}  // namespace ombry::utf8
