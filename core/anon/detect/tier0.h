// The built-in (tier-0) detectors: fixed patterns with structural checks
// (e-mail, phone, network addresses, dates, card and bank numbers, national
// identifiers, secrets), keyword-introduced values, and literal term lists.
// run_tier0 returns every hit of every detector in driver order, overlaps
// included; ranking and filtering are the scanner's. Fixed patterns are
// compiled once per process on first use and shared by all threads; every
// function here is otherwise stateless and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/result.h"
#include "core/anon/detect/detection.h"
#include "core/error.h"

namespace re2 {
class RE2;
}

namespace ombry_core::anon {

using TermSets = std::map<std::string, std::vector<std::string>>;

// The only error is VAL-E001 for a term that does not compile; then no
// detection is returned.
ombry::Result<std::vector<Detection>, OmbryError> run_tier0(
    std::string_view text, const std::vector<std::string>& custom_terms,
    const std::vector<std::string>& known, const TermSets& term_sets);

// The characters just outside [start, end) are not alphanumeric (Unicode
// Alphabetic or numeric); the text edges count as boundaries.
bool boundary_ok(std::string_view text, std::size_t start, std::size_t end);

// The fixed patterns, each in a process-wide slot of its own.
enum class Slot : std::uint8_t {
  EmailRe,
  PhoneIntl,
  PhoneNanp,
  PhoneDashed,
  PhoneIsoShape,
  Ipv4Re,
  Ipv6Re,
  MacRe,
  UrlUserinfoRe,
  DateIso,
  DateSlash,
  CreditCardRe,
  IbanRe,
  SgNricRe,
  AeEidRe,
  UsSsnSep,
  UsSsnCue,
  UsSsnBare,
  UsItinSep,
  UsItinCue,
  UsItinBare,
  AbaRoutingCue,
  AbaRoutingNum,
  InGstinRe,
  InPanCue,
  InPanNum,
  MrnCue,
  MrnNum,
  SecretPrefixed,
  SecretPem,
  SecretEntropy,
  KwPin,
  KwOtp,
  KwPassword,
  KwAccount,
  kCount,
};

// The pattern text of a slot, exactly as the engine receives it.
std::string_view slot_pattern(Slot slot);
// The compiled pattern of a slot, compiled on first use.
const re2::RE2& re(Slot slot);

// End offsets of every match of a cue pattern, ascending.
std::vector<std::size_t> cue_ends(std::string_view text, Slot slot);

// (area, group, serial) from exactly nine ASCII digits among the characters.
std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> us_id_groups(
    std::string_view candidate);

// One of the fourteen categories whose detectors check structure.
bool category_is_validated(std::string_view category);

// Appends a detection for every bounded, case-insensitive literal
// occurrence of every (trimmed, non-empty) term. On a term that does not
// compile, stops with VAL-E001; what was appended stays for the caller to drop.
ombry::Result<void, OmbryError> detect_terms(std::string_view text,
                                             const std::vector<std::string>& terms,
                                             std::string_view category, std::string_view detector,
                                             std::vector<Detection>& out);

}  // namespace ombry_core::anon
