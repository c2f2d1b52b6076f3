#include "engine/core/types/collation.h"

#include <mutex>

#include <unicode/ucol.h>

#include "engine/core/numeric/numeric.h"

namespace qorda_core::types {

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
      return LocaleCollationRegistry::global().locale_name(locale_id());
    case Kind::Custom:
      return CustomCollationNames::global().name(custom_id());
  }
  return "BINARY";
}

struct LocaleCollationRegistry::Entry {
  std::string locale;
  UCollator* collator = nullptr;
  ~Entry() {
    if (collator) ucol_close(collator);
  }
};

LocaleCollationRegistry::LocaleCollationRegistry() = default;
LocaleCollationRegistry::~LocaleCollationRegistry() = default;

LocaleCollationRegistry& LocaleCollationRegistry::global() {
  // Never destroyed: comparisons may run during static destruction.
  static LocaleCollationRegistry* registry = new LocaleCollationRegistry();
  return *registry;
}

VResult<std::uint16_t> LocaleCollationRegistry::register_locale(std::string_view locale) {
  std::unique_lock lock(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->locale == locale) return static_cast<std::uint16_t>(i);
  }
  if (entries_.size() > UINT16_MAX) {
    return ombry::err(VarloError::invalid_argument("too many locale collations"));
  }
  auto entry = std::make_unique<Entry>();
  entry->locale = std::string(locale);
  UErrorCode status = U_ZERO_ERROR;
  entry->collator = ucol_open(entry->locale.c_str(), &status);
  if (U_FAILURE(status) || entry->collator == nullptr) {
    return ombry::err(VarloError::invalid_argument("no collator for locale: " + entry->locale));
  }
  entries_.push_back(std::move(entry));
  return static_cast<std::uint16_t>(entries_.size() - 1);
}

std::string LocaleCollationRegistry::locale_name(std::uint16_t id) const {
  std::shared_lock lock(mu_);
  if (id >= entries_.size()) return {};
  return entries_[id]->locale;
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
  std::unique_lock lock(mu_);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<std::uint32_t>(i);
  }
  names_.emplace_back(name);
  return static_cast<std::uint32_t>(names_.size() - 1);
}

std::optional<std::uint32_t> CustomCollationNames::find(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

std::string CustomCollationNames::name(std::uint32_t id) const {
  std::shared_lock lock(mu_);
  if (id >= names_.size()) return {};
  return names_[id];
}

}  // namespace qorda_core::types
