#include "core/anon/scan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "common/utf8.h"
#include "core/anon/detect/tier0.h"
#include "core/unicode.h"

namespace ombry_core::anon {
namespace {

bool on_boundary(std::string_view t, std::size_t pos) {
  return pos == 0 || pos == t.size() ||
         (pos < t.size() && (static_cast<unsigned char>(t[pos]) & 0xC0) != 0x80);
}

ombry::Result<void, OmbryError> check_spans(const DetectorBackend& backend, std::string_view t,
                                            const std::vector<Detection>& found) {
  for (const auto& d : found) {
    bool ok = d.start < d.end && d.end <= t.size() && on_boundary(t, d.start) &&
              on_boundary(t, d.end) && !d.category.empty();
    if (!ok) {
      return ombry::err(OmbryError::validation(
          "detector " + backend.id() + " returned an invalid span " + std::to_string(d.start) +
          ".." + std::to_string(d.end) +
          " \u2014 refusing the whole result (D6): a mis-sliced span is a silent leak"));
    }
  }
  return {};
}

std::size_t gap(const Detection& a, std::size_t bs, std::size_t be) {
  if (bs >= a.end) return bs - a.end;
  if (a.start >= be) return a.start - be;
  return 0;
}

void apply_co_occurrence(const AnonPolicy& policy, std::vector<Detection>& list) {
  struct Snap {
    std::string category;
    std::size_t start, end;
  };
  std::vector<Snap> snap;
  snap.reserve(list.size());
  for (const auto& d : list) snap.push_back({d.category, d.start, d.end});
  for (std::size_t i = 0; i < list.size(); ++i) {
    Detection& d = list[i];
    for (const auto& rule : policy.co_occurrence) {
      if (snap[i].category != rule.when) continue;
      bool fires = false;
      for (std::size_t j = 0; j < snap.size() && !fires; ++j) {
        if (j == i || snap[j].category != rule.near) continue;
        fires = gap(d, snap[j].start, snap[j].end) <= rule.within_chars;
      }
      if (fires) {
        d.category = rule.as_category;
        break;
      }
    }
  }
}

struct Ranked {
  Detection d;
  int rank;
  bool validated;
};

// True when a is greater than b in the overlap order.
bool greater(const Ranked& a, const Ranked& b) {
  if (a.rank != b.rank) return a.rank > b.rank;
  std::size_t la = a.d.end - a.d.start;
  std::size_t lb = b.d.end - b.d.start;
  if (la != lb) return la > lb;
  if (a.validated != b.validated) return a.validated;
  if (a.d.start != b.d.start) return a.d.start < b.d.start;
  return a.d.category < b.d.category;
}

std::vector<Ranked> resolve_overlaps(std::vector<Ranked> remaining) {
  std::vector<Ranked> kept;
  while (!remaining.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < remaining.size(); ++i) {
      if (!greater(remaining[best], remaining[i])) best = i;  // ties go to the later one
    }
    Ranked winner = std::move(remaining[best]);
    if (best + 1 != remaining.size()) remaining[best] = std::move(remaining.back());
    remaining.pop_back();
    std::erase_if(remaining, [&](const Ranked& r) {
      return r.d.start < winner.d.end && r.d.end > winner.d.start;
    });
    kept.push_back(std::move(winner));
  }
  return kept;
}

std::size_t char_count(std::string_view s) { return ombry::utf8::count_chars(s); }

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string generalize_date(Bucket bucket, std::string_view v, const std::string& fallback) {
  std::string year;
  std::string month;
  if (v.size() > 6 && v[4] == '-' && all_ascii_digits(v.substr(0, 4))) {
    year = v.substr(0, 4);
    if (v.size() == 7 || on_boundary(v, 7)) month = v.substr(5, 2);
  } else {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= v.size(); ++i) {
      if (i == v.size() || v[i] == '.' || v[i] == '/') {
        parts.push_back(v.substr(from, i - from));
        from = i + 1;
      }
    }
    if (parts.size() != 3 || parts[2].size() != 4) return fallback;
    year = parts[2];
    month = parts[1];
    for (std::size_t n = char_count(parts[1]); n < 2; ++n) month.insert(month.begin(), '0');
  }
  if (year.size() != 4 || !all_ascii_digits(year)) return fallback;
  if (bucket == Bucket::Year) return year;
  if (month.size() == 2 && all_ascii_digits(month)) return year + "-" + month;
  return fallback;
}

std::string generalize_decade(std::string_view v, const std::string& fallback) {
  std::string_view t = unicode::trim(v);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !all_ascii_digits(t)) return fallback;
  // Beyond 9999 the value fails however large it is; the digit count keeps
  // the arithmetic in range.
  std::size_t lead = t.find_first_not_of('0');
  std::string_view digits = lead == std::string_view::npos ? std::string_view("0") : t.substr(lead);
  if (digits.size() > 4) return fallback;
  std::int64_t y = 0;
  for (char c : digits) y = y * 10 + (c - '0');
  if (neg && y != 0) return fallback;
  return std::to_string(y / 10) + "0s";
}

}  // namespace

ombry::Result<ScanOutcome, OmbryError> scan_with(
    std::string_view text, const AnonPolicy& policy, const std::vector<std::string>& known,
    const std::vector<const DetectorBackend*>& backends) {
  TRY(AnonPolicy::validate(policy));
  auto normal = unicode::to_nfc(text);
  if (!normal) {
    return ombry::err(OmbryError::validation(
        "anonymization input is not valid UTF-8 \u2014 refusing to scan it"));
  }
  ScanOutcome out{std::move(*normal), {}};
  const std::string& n = out.text;

  std::vector<Detection> list;
  if (std::find(policy.detectors.begin(), policy.detectors.end(), "tier0") !=
      policy.detectors.end()) {
    list = TRY(run_tier0(n, policy.custom_terms, known, policy.term_sets));
  }

  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& k : policy.known) {
    std::string_view v = unicode::trim(k.value);
    if (v.size() < 3) continue;
    groups[k.category].emplace_back(v);
  }
  std::vector<Detection> declared;
  for (const auto& [category, values] : groups) {
    TRY(detect_terms(n, values, category, "tier0.policy_known", declared));
  }
  list.insert(list.end(), std::make_move_iterator(declared.begin()),
              std::make_move_iterator(declared.end()));

  for (const auto& entry : policy.detectors) {
    if (entry == "tier0") continue;
    auto it = std::find_if(backends.begin(), backends.end(), [&](const DetectorBackend* b) {
      return b != nullptr && b->kind() == entry;
    });
    if (it == backends.end()) {
      return ombry::err(OmbryError::validation(
          "anonymization policy demands detector \"" + entry +
          "\" but no such backend is installed on this host \u2014 egress fails closed (D6); "
          "install one (e.g. --anonymize-cmd) or drop it from the policy"));
    }
    auto found = TRY((*it)->detect(n));
    TRY(check_spans(**it, n, found));
    list.insert(list.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
  }

  std::erase_if(list, [&](const Detection& d) {
    return std::isnan(d.confidence) || d.confidence < policy.min_confidence;
  });
  if (!policy.co_occurrence.empty() && !list.empty()) apply_co_occurrence(policy, list);

  std::vector<Ranked> ranked;
  ranked.reserve(list.size());
  for (auto& d : list) {
    int rank = AnonPolicy::action_for(policy, d.category).rank();
    bool validated = category_is_validated(d.category);
    ranked.push_back({std::move(d), rank, validated});
  }
  auto kept = resolve_overlaps(std::move(ranked));
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Ranked& a, const Ranked& b) { return a.d.start < b.d.start; });
  out.detections.reserve(kept.size());
  for (auto& r : kept) {
    if (r.rank != 0) out.detections.push_back(std::move(r.d));
  }
  return out;
}

std::string mask_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool in_run = false;
  std::size_t pos = 0;
  while (pos < value.size()) {
    auto d = unicode::decode_utf8(value, pos);
    std::size_t len = d ? d->len : 1;
    bool alnum = d && unicode::is_alphanumeric(d->cp);
    if (alnum && in_run) {
      out += '*';
    } else {
      out.append(value.substr(pos, len));
    }
    in_run = alnum;
    pos += len;
  }
  return out;
}

std::string generalize_value(Bucket bucket, std::string_view category, std::string_view value) {
  std::string fallback = "[GENERALIZED:" + category_upper(category) + "]";
  if (bucket == Bucket::Decade) return generalize_decade(value, fallback);
  return generalize_date(bucket, value, fallback);
}

std::string category_upper(std::string_view category) {
  std::string out;
  out.reserve(category.size());
  std::size_t pos = 0;
  while (pos < category.size()) {
    auto c = static_cast<unsigned char>(category[pos]);
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z') {
        out += static_cast<char>(c - 'a' + 'A');
      } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        out += static_cast<char>(c);
      } else {
        out += '_';
      }
      ++pos;
      continue;
    }
    auto d = unicode::decode_utf8(category, pos);
    out += '_';
    pos += d ? d->len : 1;
  }
  return out;
}

}  // namespace ombry_core::anon
