// Collation identities and the process-wide registry of locale collators.
// A CollationSeq is a small value copied freely. Locale collators are ICU
// collators registered once per locale and shared by every thread; a
// comparison takes the registry's shared lock for its own duration. Custom
// collations are only named here; their comparison functions belong to the
// connection that registered them.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"

namespace qorda_core::types {

class CollationSeq {
 public:
  enum class Kind : std::uint8_t { Unset, Binary, NoCase, Rtrim, Locale, Custom };

  constexpr CollationSeq() = default;
  static constexpr CollationSeq unset() { return CollationSeq(Kind::Unset, 0); }
  static constexpr CollationSeq binary() { return CollationSeq(Kind::Binary, 0); }
  static constexpr CollationSeq nocase() { return CollationSeq(Kind::NoCase, 0); }
  static constexpr CollationSeq rtrim() { return CollationSeq(Kind::Rtrim, 0); }
  static constexpr CollationSeq locale(std::uint16_t id) { return CollationSeq(Kind::Locale, id); }
  static constexpr CollationSeq custom(std::uint32_t id) { return CollationSeq(Kind::Custom, id); }

  constexpr Kind kind() const { return kind_; }
  constexpr std::uint16_t locale_id() const { return static_cast<std::uint16_t>(id_); }
  constexpr std::uint32_t custom_id() const { return id_; }

  // "BINARY", "NOCASE", "RTRIM"; the registered name of a locale or custom
  // collation ("BINARY" for Unset, since that is how it compares).
  std::string name() const;

  constexpr bool operator==(const CollationSeq&) const = default;

 private:
  constexpr CollationSeq(Kind k, std::uint32_t id) : kind_(k), id_(id) {}
  Kind kind_ = Kind::Unset;
  std::uint32_t id_ = 0;
};

// Locale collators by id. Ids are handed out by register_locale and stay
// valid for the life of the process.
class LocaleCollationRegistry {
 public:
  static LocaleCollationRegistry& global();

  // Registers (or finds) the collator of an ICU locale name such as "de_DE";
  // the same name always gives the same id. Fails with InvalidArgument when
  // ICU has no collator for it.
  VResult<std::uint16_t> register_locale(std::string_view locale);
  // The locale name of an id, empty for an unknown id.
  std::string locale_name(std::uint16_t id) const;

  // Compares two texts under the collator of `id`. Bytes that are not valid
  // UTF-8 are read with U+FFFD in their place; when that makes two different
  // byte strings collate equal, their bytes decide, so the order stays total.
  // An id that was never handed out compares bytewise.
  std::strong_ordering compare(std::uint16_t id, std::string_view a, std::string_view b) const;

  ~LocaleCollationRegistry();

 private:
  LocaleCollationRegistry();
  struct Entry;
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Names of custom collations by id, process-wide; the connection keeps their
// comparison functions.
class CustomCollationNames {
 public:
  static CustomCollationNames& global();
  // The id of a name, registering it on first use (names are compared as
  // given).
  std::uint32_t intern(std::string_view name);
  // The name of an id, empty for an unknown id.
  std::string name(std::uint32_t id) const;
  // The id of a name already interned; none for a name never seen.
  std::optional<std::uint32_t> find(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> names_;
};

}  // namespace qorda_core::types
