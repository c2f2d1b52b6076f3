// What the value instructions need of a running program: its registers, the
// program counter, the pending comparison of Compare for the next Jump, the
// collation set by CollSeq, and the connection's registered collations.
// Handlers index registers only through reg()/value_at(), which report an
// index beyond the array as an internal error of the compiled program.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/collation.h"
#include "engine/core/vdbe/register.h"

namespace qorda_core::vdbe {

// A jump target: unresolved label, absolute instruction index, or placeholder.
class BranchOffset {
 public:
  enum class Kind : std::uint8_t { Label, Offset, Placeholder };

  static BranchOffset label(std::uint32_t id) { return BranchOffset(Kind::Label, id); }
  static BranchOffset offset(std::uint32_t index) { return BranchOffset(Kind::Offset, index); }
  static BranchOffset placeholder() { return BranchOffset(Kind::Placeholder, 0); }

  Kind kind() const { return kind_; }
  bool is_offset() const { return kind_ == Kind::Offset; }
  // The instruction index of a resolved offset (check is_offset() first).
  std::uint32_t as_offset_int() const { return n_; }
  // "Label(3)", "Offset(12)", "Placeholder".
  std::string debug() const;

  bool operator==(const BranchOffset&) const = default;

 private:
  BranchOffset(Kind k, std::uint32_t n) : kind_(k), n_(n) {}
  Kind kind_;
  std::uint32_t n_;
};

// A comparison function registered on a connection: its sign is the order.
struct ExternalCollation {
  using Fn = std::int32_t (*)(void* ctx, const char* a, std::size_t a_len, const char* b,
                              std::size_t b_len);
  Fn compare = nullptr;
  void* ctx = nullptr;
};

// The connection's registry of custom collations, as seen by handlers.
class CollationLookup {
 public:
  virtual ~CollationLookup() = default;
  // The registered collation, or ParseError "no such collation sequence: {}".
  virtual VResult<std::shared_ptr<const ExternalCollation>> get_external_collation(
      types::CollationSeq collation) const = 0;
};

// The order of two array blobs, or an error when either is not an array.
using ArrayCompareFn = VResult<std::strong_ordering> (*)(std::span<const std::uint8_t> a,
                                                         std::span<const std::uint8_t> b);

// The result of a handler that continues stepping.
enum class InsnOutcome : std::uint8_t { Continue };
using InsnResult = VResult<InsnOutcome>;

struct ProgramState {
  std::vector<Register> registers;
  std::size_t pc = 0;
  std::optional<std::strong_ordering> pending_cmp;
  types::CollationSeq current_collation = types::CollationSeq::binary();
  // The connection's custom collations; none registered when null.
  const CollationLookup* collations = nullptr;
  // The array comparison; without one, blobs always compare as plain values.
  ArrayCompareFn compare_arrays = nullptr;

  explicit ProgramState(std::size_t register_count = 0) : registers(register_count) {}

  VResult<Register*> reg(std::size_t index);
  VResult<types::ValueRef> value_at(std::size_t index) const;
  // Checks that registers [start, start + count) exist.
  VResult<void> check_range(std::size_t start, std::size_t count) const;
};

}  // namespace qorda_core::vdbe
