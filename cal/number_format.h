// The float renderings of the query layer, all built on one shortest
// round-trip conversion (std::to_chars), so every form of a number reads
// back to the same 64-bit value:
//   json   5 -> 5.0, 0.8 -> 0.8, 1e20 -> 1e+20; NaN and infinities -> null
//   plain  5 -> 5, 1e20 -> 100000000000000000000, -0 -> -0; inf, -inf, NaN
//   debug  5 -> 5.0, 1e16 -> 1e16, 1e-5 -> 1e-5 (exponent from 1e16 up and
//          below 1e-4); inf, -inf, NaN
//   plain_f32  the plain form of a 32-bit float (0.35f -> 0.35)
#pragma once

#include <string>

namespace ombry_cal::number_format {

void append_json(std::string& out, double v);
std::string json(double v);
std::string plain(double v);
std::string debug(double v);
std::string plain_f32(float v);

}  // namespace ombry_cal::number_format
