// Lower-case hexadecimal encoding, shared by every module that prints or
// reads hashes and byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombry::hex {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Accepts upper- and lower-case digits; nullopt on odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Decodes exactly out.size() bytes; false on wrong length or a non-digit.
bool decode_into(std::string_view text, std::span<std::uint8_t> out);

// Value of one hex digit, or -1.
constexpr int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ombry::hex
