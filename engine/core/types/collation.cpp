#include "engine/core/types/collation.h"

#include <algorithm>
#include <mutex>

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include "common/ascii.h"
#include "common/siphash.h"
#include "engine/core/numeric/numeric.h"

namespace qorda_core::types {

namespace {

VarloError no_such_collation(std::string_view name) {
  return VarloError::parse("no such collation sequence: " + std::string(name));
}

}  // namespace

std::string CollationSeq::name() const {
  switch (kind_) {
    case Kind::Unset:
    case Kind::Binary:
      return "BINARY";
    case Kind::NoCase:
      return "NOCASE";
    case Kind::Rtrim:
      return "RTRIM";
    case Kind::Locale:
      return LocaleCollationRegistry::global().registered_name(locale_id());
    case Kind::Custom:
      return CustomCollationNames::global().name(custom_id());
  }
  return "BINARY";
}

VResult<CollationSeq> CollationSeq::from_name(std::string_view name) {
  const std::string lower = ombry::ascii::lower(name);
  if (lower == "binary") return binary();
  if (lower == "nocase") return nocase();
  if (lower == "rtrim") return rtrim();
  const std::uint16_t id = TRY(LocaleCollationRegistry::global().find_or_register(name));
  return locale(id);
}

CollationSeq CollationSeq::register_custom(std::string_view name) {
  return custom(CustomCollationNames::global().intern(name));
}

std::optional<CollationSeq> CollationSeq::known_custom(std::string_view name) {
  auto id = CustomCollationNames::global().lookup(name);
  if (!id) return std::nullopt;
  return custom(*id);
}

std::string CollationSeq::hash_key(std::string_view text) const {
  switch (kind_) {
    case Kind::NoCase:
      return ombry::ascii::lower(text);
    case Kind::Rtrim: {
      std::size_t n = text.size();
      while (n > 0 && text[n - 1] == ' ') --n;
      return std::string(text.substr(0, n));
    }
    case Kind::Locale:
      return LocaleCollationRegistry::global().sort_key(locale_id(), text);
    default:
      return std::string(text);
  }
}

std::uint32_t collation_key(CollationSeq c) {
  switch (c.kind()) {
    case CollationSeq::Kind::Unset:
      return 0;
    case CollationSeq::Kind::Binary:
      return 1;
    case CollationSeq::Kind::NoCase:
      return 2;
    case CollationSeq::Kind::Rtrim:
      return 3;
    case CollationSeq::Kind::Locale:
      return static_cast<std::uint32_t>(c.locale_id()) + 4;
    case CollationSeq::Kind::Custom:
      return c.custom_id();
  }
  return 0;
}

struct LocaleCollationRegistry::Entry {
  std::string locale;
  UCollator* collator = nullptr;
  ~Entry() {
    if (collator) ucol_close(collator);
  }
};

LocaleCollationRegistry::LocaleCollationRegistry(std::size_t max_entries)
    : max_entries_(max_entries) {}
LocaleCollationRegistry::~LocaleCollationRegistry() = default;

LocaleCollationRegistry& LocaleCollationRegistry::global() {
  // Never destroyed: comparisons may run during static destruction.
  static LocaleCollationRegistry* registry = new LocaleCollationRegistry(kMaxEntries);
  return *registry;
}

std::unique_ptr<LocaleCollationRegistry> LocaleCollationRegistry::make_private(
    std::size_t max_entries) {
  return std::unique_ptr<LocaleCollationRegistry>(
      new LocaleCollationRegistry(std::min(max_entries, kMaxEntries)));
}

std::optional<std::size_t> LocaleCollationRegistry::find_locked(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (ombry::ascii::iequals(entries_[i]->locale, name)) return i;
  }
  return std::nullopt;
}

VResult<std::uint16_t> LocaleCollationRegistry::find_or_register(std::string_view name) {
  auto found_id = [&](std::size_t i) -> VResult<std::uint16_t> {
    if (i >= max_entries_) {
      return ombry::err(VarloError::parse("too many locale collation sequences"));
    }
    return static_cast<std::uint16_t>(i);
  };
  {
    std::shared_lock lock(mu_);
    if (auto i = find_locked(name)) return found_id(*i);
  }
  // Only a well-formed locale identifier (either separator) names a
  // collator.
  std::string tag(name);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  if (tag.empty() || tag.find('\0') != std::string::npos)
    return ombry::err(no_such_collation(name));
  char locale_id[ULOC_FULLNAME_CAPACITY];
  int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len =
      uloc_forLanguageTag(tag.c_str(), locale_id, sizeof locale_id, &parsed, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || len <= 0 ||
      parsed != static_cast<int32_t>(tag.size())) {
    return ombry::err(no_such_collation(name));
  }
  // A language ICU does not know would fall back to the root order: only
  // the root locale itself and known languages name a collator.
  char language[ULOC_LANG_CAPACITY] = {};
  status = U_ZERO_ERROR;
  uloc_getLanguage(locale_id, language, sizeof language, &status);
  const std::string_view lang(language);
  if (U_FAILURE(status) ||
      (!lang.empty() && lang != "und" && lang != "root" && *uloc_getISO3Language(locale_id) == 0)) {
    return ombry::err(no_such_collation(name));
  }
  auto entry = std::make_unique<Entry>();
  entry->locale = std::string(name);
  status = U_ZERO_ERROR;
  entry->collator = ucol_open(locale_id, &status);
  if (U_FAILURE(status) || entry->collator == nullptr) {
    return ombry::err(no_such_collation(name));
  }
  std::unique_lock lock(mu_);
  if (auto i = find_locked(name)) return found_id(*i);
  if (entries_.size() >= max_entries_) {
    return ombry::err(VarloError::parse("too many locale collation sequences"));
  }
  entries_.push_back(std::move(entry));
  return static_cast<std::uint16_t>(entries_.size() - 1);
}

std::string LocaleCollationRegistry::registered_name(std::uint16_t id) const {
  std::shared_lock lock(mu_);
  if (id >= entries_.size()) return {};
  return entries_[id]->locale;
}

std::size_t LocaleCollationRegistry::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::string LocaleCollationRegistry::sort_key(std::uint16_t id, std::string_view text) const {
  std::shared_lock lock(mu_);
  if (id >= entries_.size()) return std::string(text);
  std::string fixed;
  if (!numeric::is_valid_utf8(text)) {
    fixed = numeric::utf8_lossy(text);
    text = fixed;
  }
  if (text.size() > INT32_MAX / 2) return std::string(text);
  std::vector<UChar> wide(text.size() + 1);
  int32_t wide_len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  const UCollator* coll = entries_[id]->collator;
  std::string key(static_cast<std::size_t>(wide_len) * 4 + 16, '\0');
  int32_t need =
      ucol_getSortKey(coll, wide.data(), wide_len, reinterpret_cast<uint8_t*>(key.data()),
                      static_cast<int32_t>(key.size()));
  if (need > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<std::size_t>(need));
    need = ucol_getSortKey(coll, wide.data(), wide_len, reinterpret_cast<uint8_t*>(key.data()),
                           static_cast<int32_t>(key.size()));
  }
  // The key ends with its terminating zero byte; keep the bytes before it.
  key.resize(need > 0 ? static_cast<std::size_t>(need - 1) : 0);
  return key;
}

namespace {

std::strong_ordering bytewise(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

std::strong_ordering LocaleCollationRegistry::compare(std::uint16_t id, std::string_view a,
                                                      std::string_view b) const {
  std::shared_lock lock(mu_);
  if (id >= entries_.size()) return bytewise(a, b);
  // ICU reads UTF-8 only: text from a file is repaired first, and the bytes
  // break a tie the repair created.
  const bool a_ok = numeric::is_valid_utf8(a);
  const bool b_ok = numeric::is_valid_utf8(b);
  std::string a_fixed, b_fixed;
  if (!a_ok) a_fixed = numeric::utf8_lossy(a);
  if (!b_ok) b_fixed = numeric::utf8_lossy(b);
  const std::string_view ua = a_ok ? a : std::string_view(a_fixed);
  const std::string_view ub = b_ok ? b : std::string_view(b_fixed);
  if (ua.size() > INT32_MAX || ub.size() > INT32_MAX) return bytewise(a, b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r =
      ucol_strcollUTF8(entries_[id]->collator, ua.data(), static_cast<int32_t>(ua.size()),
                       ub.data(), static_cast<int32_t>(ub.size()), &status);
  if (U_FAILURE(status)) return bytewise(a, b);
  if (r == UCOL_LESS) return std::strong_ordering::less;
  if (r == UCOL_GREATER) return std::strong_ordering::greater;
  if (!a_ok || !b_ok) return bytewise(a, b);
  return std::strong_ordering::equal;
}

CustomCollationNames& CustomCollationNames::global() {
  static CustomCollationNames* names = new CustomCollationNames();
  return *names;
}

std::uint32_t CustomCollationNames::intern(std::string_view name) {
  const std::string lower = ombry::ascii::lower(name);
  std::unique_lock lock(mu_);
  if (auto it = by_name_.find(lower); it != by_name_.end()) return it->second;
  std::string keyed = lower;
  keyed.push_back(static_cast<char>(0xFF));
  std::uint32_t id = static_cast<std::uint32_t>(ombry::siphash13(keyed)) & 0x7FFFFFFCu;
  if (id < 5) id = 4;
  while (by_id_.count(id)) {
    id += 1;
    if (id < 5) id = 4;
  }
  by_name_.emplace(lower, id);
  by_id_.emplace(id, std::string(name));
  return id;
}

std::optional<std::uint32_t> CustomCollationNames::lookup(std::string_view name) const {
  const std::string lower = ombry::ascii::lower(name);
  std::shared_lock lock(mu_);
  auto it = by_name_.find(lower);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> CustomCollationNames::find(std::string_view name) const {
  return lookup(name);
}

std::string CustomCollationNames::name(std::uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return "collation_" + std::to_string(id);
  return it->second;
}

}  // namespace qorda_core::types
