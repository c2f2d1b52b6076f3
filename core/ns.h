// Namespace scopes. Reads may name one exact namespace or a prefix scope
// written base + separator + '*' ("org.*"); writes take one exact namespace
// that a reader can spell back. Namespaces compare as bytes: no case folding,
// normalisation or trimming here. Failures are VAL-E001.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "core/error.h"

namespace ombry_core::ns {

struct NsScope {
  struct Exact {
    std::string ns;
    bool operator==(const Exact&) const = default;
  };
  // `base` itself and every namespace that begins with base + separator.
  struct Prefix {
    std::string base;    // never empty, without the separator
    char32_t separator;  // never alphanumeric
    bool operator==(const Prefix&) const = default;
  };

  std::variant<Exact, Prefix> value;

  // Text without '*' is always Exact, the empty text included.
  static ombry::Result<NsScope, OmbryError> parse(std::string_view text);
  bool matches(std::string_view ns) const;

  bool operator==(const NsScope&) const = default;
};

// Refuses a namespace holding '*' where an operation takes one namespace;
// `what` names the operation in the message.
ombry::Result<void, OmbryError> require_exact_ns(std::string_view what, std::string_view ns);

// The namespace of a grain write: exact, and free of controls, white space
// and invisible characters.
ombry::Result<void, OmbryError> require_writable_ns(std::string_view ns);

}  // namespace ombry_core::ns
