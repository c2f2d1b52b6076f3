// The schema-level text-to-number conversion used by CAST to NUMERIC, kept
// apart from str_to_f64: it trims Unicode white space and reads reals
// correctly rounded, and it may answer an integer for an integral real.
#pragma once

#include <optional>
#include <string_view>

#include "engine/core/numeric/numeric.h"

namespace qorda_core::numeric {

// Without leading and trailing 0x09, 0x0A, 0x0C, 0x0D and 0x20 (not 0x0B).
std::string_view trim_ascii_whitespace(std::string_view bytes);

enum class TextToNumericMode : std::uint8_t {
  Whole,   // the whole text (after trimming) must be the number
  Prefix,  // the longest numeric prefix counts; the rest is ignored
};

// An integer-shaped prefix that fits 64 bits is an integer; one that does
// not is the double of the prefix rounded to 15 significant digits. A
// real-shaped prefix is the correctly rounded double, an integer when it is 0
// or an exact integer in [-2^51, 2^51). nullopt when there is no numeric
// prefix, or, in Whole mode, when text follows it.
std::optional<Numeric> checked_cast_text_to_numeric(std::string_view text, TextToNumericMode mode);

}  // namespace qorda_core::numeric
