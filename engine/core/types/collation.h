// Collation identities and the process-wide registry of locale collators.
// A CollationSeq is a small value copied freely. Locale collators are ICU
// collators registered once per locale and shared by every thread; a
// comparison takes the registry's shared lock for its own duration. Custom
// collations are only named here; their comparison functions belong to the
// connection that registered them.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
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

  // A collation written in SQL: BINARY, NOCASE and RTRIM in any ASCII
  // case, else a locale name for the locale registry ("no such collation
  // sequence: {}" when it is none). Custom names are not consulted here.
  static VResult<CollationSeq> from_name(std::string_view name);
  // The custom collation of a name, registering the name process-wide on
  // first use (ASCII case folded); never fails.
  static CollationSeq register_custom(std::string_view name);
  // The custom collation of a name registered before, if any.
  static std::optional<CollationSeq> known_custom(std::string_view name);

  // "BINARY", "NOCASE", "RTRIM"; the registered name of a locale or custom
  // collation ("BINARY" for Unset, since that is how it compares).
  std::string name() const;

  // The bytes a hash table keys a text by, so texts that compare equal
  // under this collation give equal keys.
  std::string hash_key(std::string_view text) const;

  constexpr bool operator==(const CollationSeq&) const = default;

 private:
  constexpr CollationSeq(Kind k, std::uint32_t id) : kind_(k), id_(id) {}
  Kind kind_ = Kind::Unset;
  std::uint32_t id_ = 0;
};

// The key under which a connection files the collations registered on it:
// 0-3 for the built-in ones, a locale id plus 4, a custom id itself.
std::uint32_t collation_key(CollationSeq c);

// Locale collators by id. Ids are handed out by find_or_register and stay
// valid for the life of the process; at most kMaxEntries exist, so a locale
// id plus 4 still fits 16 bits.
class LocaleCollationRegistry {
 public:
  static constexpr std::size_t kMaxEntries = 65532;

  static LocaleCollationRegistry& global();
  // A registry of its own with a smaller cap, for tests of the limit.
  static std::unique_ptr<LocaleCollationRegistry> make_private(std::size_t max_entries);

  // The id of a Unicode locale identifier such as "de-DE", "de_DE" or
  // "sv-u-co-trad", registering its collator when the name (ASCII case
  // folded) is new. Fails with "no such collation sequence: {}" when the
  // name is no locale with collation data and "too many locale collation
  // sequences" when the registry is full.
  VResult<std::uint16_t> find_or_register(std::string_view name);
  VResult<std::uint16_t> register_locale(std::string_view locale) {
    return find_or_register(locale);
  }
  // The name an id was first registered under, empty for an unknown id.
  std::string registered_name(std::uint16_t id) const;
  std::string locale_name(std::uint16_t id) const { return registered_name(id); }
  std::size_t size() const;

  // Compares two texts under the collator of `id`. Bytes that are not valid
  // UTF-8 are read with U+FFFD in their place; when that makes two different
  // byte strings collate equal, their bytes decide, so the order stays total.
  // An id that was never handed out compares bytewise.
  std::strong_ordering compare(std::uint16_t id, std::string_view a, std::string_view b) const;
  // The collator's sort key of a text: equal bytes exactly when the texts
  // compare equal. An unknown id gives the text's own bytes.
  std::string sort_key(std::uint16_t id, std::string_view text) const;

  ~LocaleCollationRegistry();

 private:
  explicit LocaleCollationRegistry(std::size_t max_entries);
  struct Entry;
  std::optional<std::size_t> find_locked(std::string_view name) const;
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::size_t max_entries_;
};

// Names of custom collations by id, process-wide; the connection keeps their
// comparison functions.
class CustomCollationNames {
 public:
  static CustomCollationNames& global();
  // The id of a name, registering it on first use. Names are compared with
  // ASCII letters folded; the id comes from a hash of the folded name (so
  // the same names registered in the same order get the same ids in every
  // process) and is never below 4.
  std::uint32_t intern(std::string_view name);
  // The id of a name registered before, if any.
  std::optional<std::uint32_t> lookup(std::string_view name) const;
  // The name as first registered; "collation_{id}" for an unknown id.
  std::string name(std::uint32_t id) const;
  // The id of a name already interned; none for a name never seen.
  std::optional<std::uint32_t> find(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::uint32_t> by_name_;
  std::map<std::uint32_t, std::string> by_id_;
};

}  // namespace qorda_core::types
