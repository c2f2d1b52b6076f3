// The clause kind of boolean queries and of the query grammar.
#pragma once

#include <cstdint>
#include <string_view>

namespace ombry::fulltext {

enum class Occur : uint8_t { Should = 0, Must = 1, MustNot = 2 };
std::string_view occur_name(Occur o);

}  // namespace ombry::fulltext
