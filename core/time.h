// Calendar helpers for the date and date-time texts of imports and run
// inputs. Pure; they never read the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ombry_core::time {

// Days from 1970-01-01 to the given proleptic Gregorian date (negative
// before 1970); month 1 to 12, day 1 to 31, |year| below 10^12.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// "YYYY-MM-DD", optionally followed by "T" or a blank, "hh:mm:ss", a
// fraction and a zone ("Z" or an offset), as epoch milliseconds. Nothing
// when the text does not have that form.
std::optional<std::int64_t> iso8601_to_ms(std::string_view text);

}  // namespace ombry_core::time
