// CRC-32C (Castagnoli polynomial, reflected, initial value and final XOR all
// ones), the checksum of iSCSI. It fingerprints the database header and the
// durable backfill proof of the shared WAL coordination. The processor's
// CRC instruction is used when present, a table otherwise; both give the
// same value. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qorda_core::storage {

// CRC-32C of `data`.
std::uint32_t crc32c(std::span<const std::uint8_t> data);

// Continues a CRC: crc32c_extend(crc32c(a), b) == crc32c(a ++ b).
std::uint32_t crc32c_extend(std::uint32_t crc, std::span<const std::uint8_t> data);

// The table form, whatever the processor offers (exposed for tests).
std::uint32_t crc32c_software(std::uint32_t crc, std::span<const std::uint8_t> data);

// Whether crc32c() uses the processor's instruction.
bool crc32c_hardware_available();

}  // namespace qorda_core::storage
