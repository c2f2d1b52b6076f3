// SipHash-1-3 (one compression round, three finalisation rounds): the keyed
// 64-bit hash the engine uses where a value must not depend on the process
// (file identities of in-memory files, custom collation ids). Pure; any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ombry {

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1);
// The bytes of `text`, both keys zero unless given.
std::uint64_t siphash13(std::string_view text, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace ombry
