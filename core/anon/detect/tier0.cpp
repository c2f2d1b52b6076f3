#include "core/anon/detect/tier0.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <re2/re2.h>
#include <re2/set.h>

#include "core/anon/detect/match.h"
#include "core/unicode.h"

namespace ombry_core::anon {
namespace {

using detail::find_all;

#define KW_FILLER R"((?:\s|is|was|are|be|my|the|your|number|no\.?|code|:|=|#|"|'))"

// In Slot order.
constexpr std::array<std::string_view, static_cast<std::size_t>(Slot::kCount)> kPatterns = {
    R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})",
    R"(\+[1-9][0-9 ().\-]{5,18}[0-9])",
    R"(\(?[0-9]{3}\)?[ .\-][0-9]{3}[ .\-][0-9]{4})",
    R"([0-9]{2,4}-[0-9]{2,4}-[0-9]{2,8})",
    R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}$)",
    R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})",
    R"([0-9A-Fa-f:]{4,45})",
    R"(([0-9A-Fa-f]{2}[:\-]){5}[0-9A-Fa-f]{2})",
    R"([A-Za-z][A-Za-z0-9+.\-]*://[^/\s@]+@[^\s]+)",
    R"([0-9]{4}-[0-9]{2}-[0-9]{2})",
    R"([0-9]{1,2}/[0-9]{1,2}/[0-9]{2,4})",
    R"([0-9](?:[ \-]?[0-9]){12,18})",
    R"([A-Z]{2}[0-9]{2}[A-Za-z0-9]{11,30})",
    R"([STFGMstfgm][0-9]{7}[A-Za-z])",
    R"(784[- ]?[0-9]{4}[- ]?[0-9]{7}[- ]?[0-9])",
    R"([0-9]{3}[- ][0-9]{2}[- ][0-9]{4})",
    R"((?i)\b(ssn|ss#|social security (number|no\.?)|soc sec|taxpayer id|tin)\b)",
    R"([0-9]{9})",
    R"(9[0-9]{2}[- ][0-9]{2}[- ][0-9]{4})",
    R"((?i)\b(itin|individual taxpayer identification( number)?)\b)",
    R"(9[0-9]{8})",
    R"((?i)\b(routing|aba|rtn|routing transit)\b)",
    R"([0-9]{9})",
    R"([0-9]{2}[A-Za-z]{5}[0-9]{4}[A-Za-z][1-9A-Za-z][Zz][0-9A-Za-z])",
    R"((?i)\b(permanent account number|income tax pan|pan no\.?|pan)\b)",
    R"([A-Za-z]{3}[PCHFATBLJGpchfatbljg][A-Za-z][0-9]{4}[A-Za-z])",
    R"((?i)\b(mrn|medical record (no\.?|number)|patient (id|number)|chart (no\.?|number)|hospital number)\b)",
    R"([A-Za-z]{0,3}[0-9]{6,12})",
    // Vendor token shapes: API secret keys, live payment keys, cloud access
    // key ids, personal and app tokens of a code host (two forms), chat
    // workspace tokens, browser API keys.
    R"((?:sk-[A-Za-z0-9_\-]{16,}|sk_live_[A-Za-z0-9]{8,}|AKIA[0-9A-Z]{16}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|xox[baprs]-[A-Za-z0-9\-]{10,}|AIza[0-9A-Za-z_\-]{30,}))",
    R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)(?:-----END [A-Z ]*PRIVATE KEY-----|\z))",
    R"([A-Za-z0-9+/=_\-]{24,})",
    R"((?i)\b(?:pin|passcode))" KW_FILLER R"({0,6}([0-9]{4,8})\b)",
    R"((?i)\b(?:otp|one[ \-]time (?:code|password)))" KW_FILLER R"({0,6}([0-9]{4,10})\b)",
    R"((?i)\b(?:password|passphrase|pwd))" KW_FILLER R"({0,6}([^\s"']{4,64}))",
    R"((?i)\b(?:account|acct\.?))" KW_FILLER R"({0,6}([A-Za-z0-9\-]{6,20})\b)",
};

#undef KW_FILLER

constexpr std::size_t kSlots = static_cast<std::size_t>(Slot::kCount);

struct SlotTable {
  std::array<std::once_flag, kSlots> once;
  std::array<const re2::RE2*, kSlots> compiled{};
};

SlotTable& slots() {
  static SlotTable table;  // compiled patterns live until the process ends
  return table;
}

using Present = std::bitset<kSlots>;

// Which slots can match anywhere in the text being scanned by this thread's
// run_tier0: one pass of a combined automaton, so that patterns absent from
// a text (most of them, in most texts) are never searched. Null outside a
// run, or when the combined pass gave up: then every slot is searched.
thread_local const Present* tl_present = nullptr;

const re2::RE2::Set* combined() {
  static const re2::RE2::Set* set = [] {
    re2::RE2::Options options;
    options.set_max_mem(32 << 20);
    options.set_log_errors(false);
    auto s = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
    for (std::size_t i = 0; i < kSlots; ++i) {
      int index = s->Add(re2::StringPiece(kPatterns[i].data(), kPatterns[i].size()), nullptr);
      if (index != static_cast<int>(i)) return static_cast<re2::RE2::Set*>(nullptr);
    }
    if (!s->Compile()) return static_cast<re2::RE2::Set*>(nullptr);
    return s.release();  // lives until the process ends, like the slots
  }();
  return set;
}

bool present(Slot slot) {
  return tl_present == nullptr || tl_present->test(static_cast<std::size_t>(slot));
}

template <class F>
void search(Slot slot, std::string_view t, F&& f) {
  if (present(slot)) find_all(re(slot), t, std::forward<F>(f));
}

void add(std::vector<Detection>& out, std::size_t s, std::size_t e, std::string_view category,
         std::string_view detector) {
  out.push_back(Detection{s, e, std::string(category), 1.0F, std::string(detector)});
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_digits(std::string_view s) {
  std::string d;
  for (char c : s) {
    if (is_digit(c)) d += c;
  }
  return d;
}

std::size_t count_digits(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), is_digit));
}

bool luhn(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// An unsigned decimal part, 0 when it does not read as one.
std::uint64_t part_value(std::string_view s) {
  if (s.empty() || s.size() > 19) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    auto at = s.find(sep, from);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(from));
      return parts;
    }
    parts.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

bool ipv4_ok(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3) return false;
    if (p.size() > 1 && p[0] == '0') return false;
    if (part_value(p) > 255 || !std::all_of(p.begin(), p.end(), is_digit)) return false;
  }
  return true;
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Eight groups of one to four hexadecimal digits, or fewer around one "::"
// that stands for at least one zero group.
bool ipv6_ok(std::string_view s) {
  auto groups_ok = [](std::string_view part, std::size_t& n) {
    n = 0;
    if (part.empty()) return true;
    for (auto g : split(part, ':')) {
      if (g.empty() || g.size() > 4 || !std::all_of(g.begin(), g.end(), is_hex)) return false;
      ++n;
    }
    return true;
  };
  auto dc = s.find("::");
  if (dc == std::string_view::npos) {
    std::size_t n = 0;
    return groups_ok(s, n) && n == 8;
  }
  if (s.find("::", dc + 1) != std::string_view::npos) return false;
  std::size_t a = 0;
  std::size_t b = 0;
  if (!groups_ok(s.substr(0, dc), a) || !groups_ok(s.substr(dc + 2), b)) return false;
  return a + b <= 7;
}

bool iban_ok(std::string_view m) {
  if (m.size() < 4) return false;
  std::string r(m.substr(4));
  r.append(m.substr(0, 4));
  std::uint32_t rem = 0;
  for (char c : r) {
    if (is_digit(c)) {
      rem = (rem * 10 + static_cast<std::uint32_t>(c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      rem = (rem * 100 + static_cast<std::uint32_t>(c - 'A' + 10)) % 97;
    } else if (c >= 'a' && c <= 'z') {
      rem = (rem * 100 + static_cast<std::uint32_t>(c - 'a' + 10)) % 97;
    } else {
      return false;
    }
  }
  return rem == 1;
}

bool nric_ok(std::string_view m) {
  std::string u = unicode::ascii_upper(m);
  if (u.size() != 9) return false;
  char first = u[0];
  if (first != 'F' && first != 'G' && first != 'M' && first != 'S' && first != 'T') return false;
  static constexpr int kWeights[7] = {2, 7, 6, 5, 4, 3, 2};
  int s = 0;
  for (int i = 0; i < 7; ++i) s += kWeights[i] * (u[static_cast<std::size_t>(i) + 1] - '0');
  if (first == 'T' || first == 'G') s += 4;
  if (first == 'M') s += 3;
  std::string_view letters = (first == 'S' || first == 'T')   ? "JZIHGFEDCBA"
                             : (first == 'F' || first == 'G') ? "XWUTRQPNMLK"
                                                              : "KLJNPQRTUWX";
  return u[8] == letters[static_cast<std::size_t>(s % 11)];
}

int base36(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

bool gstin_ok(std::string_view m) {
  std::string u = unicode::ascii_upper(m);
  if (u.size() != 15 || !is_digit(u[0]) || !is_digit(u[1])) return false;
  int state = (u[0] - '0') * 10 + (u[1] - '0');
  if (!((state >= 1 && state <= 38) || state == 97 || state == 99)) return false;
  int s = 0;
  for (std::size_t i = 0; i < 14; ++i) {
    int v = base36(u[i]);
    if (v < 0) return false;
    int p = v * (i % 2 == 0 ? 1 : 2);
    s += p / 36 + p % 36;
  }
  int check = (36 - s % 36) % 36;
  return u[14] == "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[check];
}

bool aba_ok(std::string_view d) {
  if (d.size() != 9) return false;
  auto v = [&](std::size_t i) { return d[i] - '0'; };
  int prefix = v(0) * 10 + v(1);
  if (!((prefix >= 0 && prefix <= 12) || (prefix >= 21 && prefix <= 32) ||
        (prefix >= 61 && prefix <= 72) || prefix == 80)) {
    return false;
  }
  int sum = 3 * (v(0) + v(3) + v(6)) + 7 * (v(1) + v(4) + v(7)) + (v(2) + v(5) + v(8));
  return sum % 10 == 0;
}

double shannon(std::string_view s) {
  std::array<std::size_t, 256> counts{};
  for (char c : s) ++counts[static_cast<unsigned char>(c)];
  double n = static_cast<double>(s.size());
  double h = 0;
  for (std::size_t c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

bool cue_near(const std::vector<std::size_t>& cues, std::size_t start) {
  auto it = std::upper_bound(cues.begin(), cues.end(), start);
  if (it == cues.begin()) return false;
  return start - *std::prev(it) <= 40;
}

std::string_view sub(std::string_view t, std::size_t s, std::size_t e) {
  return t.substr(s, e - s);
}

void detect_email(std::string_view t, std::vector<Detection>& out) {
  search(Slot::EmailRe, t, [&](std::size_t s, std::size_t e) {
    if (boundary_ok(t, s, e)) add(out, s, e, "email", "tier0.email");
  });
}

void detect_phone(std::string_view t, std::vector<Detection>& out) {
  const re2::RE2& iso = re(Slot::PhoneIsoShape);
  for (Slot slot : {Slot::PhoneIntl, Slot::PhoneNanp, Slot::PhoneDashed}) {
    search(slot, t, [&](std::size_t s, std::size_t e) {
      auto m = sub(t, s, e);
      if (re2::RE2::FullMatch(re2::StringPiece(m.data(), m.size()), iso)) return;
      std::size_t n = count_digits(m);
      if (n < 7 || n > 15 || !boundary_ok(t, s, e)) return;
      add(out, s, e, "phone", "tier0.phone");
    });
  }
}

void detect_ipv4(std::string_view t, std::vector<Detection>& out) {
  search(Slot::Ipv4Re, t, [&](std::size_t s, std::size_t e) {
    if (!boundary_ok(t, s, e) || (e < t.size() && t[e] == '.') || e - s > 15) return;
    if (ipv4_ok(sub(t, s, e))) add(out, s, e, "ipv4", "tier0.ipv4");
  });
}

void detect_ipv6(std::string_view t, std::vector<Detection>& out) {
  search(Slot::Ipv6Re, t, [&](std::size_t s, std::size_t e) {
    auto m = sub(t, s, e);
    if (count_digits(m) == 0) return;
    if (std::count(m.begin(), m.end(), ':') < 4 && m.find("::") == std::string_view::npos) return;
    if (!boundary_ok(t, s, e) || !ipv6_ok(m)) return;
    add(out, s, e, "ipv6", "tier0.ipv6");
  });
}

void detect_mac(std::string_view t, std::vector<Detection>& out) {
  search(Slot::MacRe, t, [&](std::size_t s, std::size_t e) {
    if (!boundary_ok(t, s, e)) return;
    if ((s > 0 && t[s - 1] == ':') || (e < t.size() && t[e] == ':')) return;
    add(out, s, e, "mac", "tier0.mac");
  });
}

void detect_url_userinfo(std::string_view t, std::vector<Detection>& out) {
  search(Slot::UrlUserinfoRe, t, [&](std::size_t s, std::size_t e) {
    add(out, s, e, "url_userinfo", "tier0.url_userinfo");
  });
}

void detect_date(std::string_view t, std::vector<Detection>& out) {
  search(Slot::DateIso, t, [&](std::size_t s, std::size_t e) {
    auto p = split(sub(t, s, e), '-');
    if (p.size() < 3) return;
    auto month = part_value(p[1]);
    auto day = part_value(p[2]);
    if (month < 1 || month > 12 || day < 1 || day > 31 || !boundary_ok(t, s, e)) return;
    add(out, s, e, "date", "tier0.date");
  });
  search(Slot::DateSlash, t, [&](std::size_t s, std::size_t e) {
    auto p = split(sub(t, s, e), '/');
    if (p.size() < 3) return;
    auto a = part_value(p[0]);
    auto b = part_value(p[1]);
    bool month_day = a >= 1 && a <= 12 && b >= 1 && b <= 31;
    bool day_month = a >= 13 && a <= 31 && b >= 1 && b <= 12;
    if (!(month_day || day_month) || !boundary_ok(t, s, e)) return;
    add(out, s, e, "date", "tier0.date");
  });
}

void detect_credit_card(std::string_view t, std::vector<Detection>& out) {
  search(Slot::CreditCardRe, t, [&](std::size_t s, std::size_t e) {
    std::string d = ascii_digits(sub(t, s, e));
    if (d.size() < 13 || d.size() > 19 || !luhn(d) || !boundary_ok(t, s, e)) return;
    add(out, s, e, "credit_card", "tier0.credit_card");
  });
}

void detect_iban(std::string_view t, std::vector<Detection>& out) {
  search(Slot::IbanRe, t, [&](std::size_t s, std::size_t e) {
    if (boundary_ok(t, s, e) && iban_ok(sub(t, s, e))) add(out, s, e, "iban", "tier0.iban");
  });
}

void detect_sg_nric(std::string_view t, std::vector<Detection>& out) {
  search(Slot::SgNricRe, t, [&](std::size_t s, std::size_t e) {
    if (boundary_ok(t, s, e) && nric_ok(sub(t, s, e))) add(out, s, e, "sg_nric", "tier0.sg_nric");
  });
}

void detect_ae_eid(std::string_view t, std::vector<Detection>& out) {
  search(Slot::AeEidRe, t, [&](std::size_t s, std::size_t e) {
    std::string d = ascii_digits(sub(t, s, e));
    if (d.size() == 15 && boundary_ok(t, s, e) && luhn(d)) add(out, s, e, "ae_eid", "tier0.ae_eid");
  });
}

bool ssn_rule(std::string_view m) {
  auto g = us_id_groups(m);
  if (!g) return false;
  auto [area, group, serial] = *g;
  return area != 0 && area != 666 && area <= 899 && group != 0 && serial != 0;
}

bool itin_rule(std::string_view m) {
  auto g = us_id_groups(m);
  if (!g) return false;
  auto [area, group, serial] = *g;
  (void)serial;
  if (area < 900 || area > 999) return false;
  return (group >= 50 && group <= 65) || (group >= 70 && group <= 88) ||
         (group >= 90 && group <= 92) || (group >= 94 && group <= 99);
}

// Separated form always; the bare form only after a cue.
template <class Rule>
void detect_us_id(std::string_view t, Slot sep, Slot cue, Slot bare, Rule rule,
                  std::string_view category, std::string_view detector,
                  std::vector<Detection>& out) {
  search(sep, t, [&](std::size_t s, std::size_t e) {
    if (boundary_ok(t, s, e) && rule(sub(t, s, e))) add(out, s, e, category, detector);
  });
  auto cues = cue_ends(t, cue);
  if (cues.empty()) return;
  search(bare, t, [&](std::size_t s, std::size_t e) {
    if (boundary_ok(t, s, e) && cue_near(cues, s) && rule(sub(t, s, e))) {
      add(out, s, e, category, detector);
    }
  });
}

template <class Check>
void detect_cued(std::string_view t, Slot cue, Slot num, Check check, std::string_view category,
                 std::string_view detector, std::vector<Detection>& out) {
  auto cues = cue_ends(t, cue);
  if (cues.empty()) return;
  search(num, t, [&](std::size_t s, std::size_t e) {
    if (boundary_ok(t, s, e) && cue_near(cues, s) && check(sub(t, s, e))) {
      add(out, s, e, category, detector);
    }
  });
}

void detect_in_gstin(std::string_view t, std::vector<Detection>& out) {
  search(Slot::InGstinRe, t, [&](std::size_t s, std::size_t e) {
    if (boundary_ok(t, s, e) && gstin_ok(sub(t, s, e)))
      add(out, s, e, "in_gstin", "tier0.in_gstin");
  });
}

void detect_secret(std::string_view t, std::vector<Detection>& out) {
  search(Slot::SecretPrefixed, t, [&](std::size_t s, std::size_t e) {
    if (boundary_ok(t, s, e)) add(out, s, e, "secret", "tier0.secret_prefix");
  });
  search(Slot::SecretPem, t,
         [&](std::size_t s, std::size_t e) { add(out, s, e, "secret", "tier0.secret_pem"); });
  search(Slot::SecretEntropy, t, [&](std::size_t s, std::size_t e) {
    auto m = sub(t, s, e);
    if (m.size() == 64 && std::all_of(m.begin(), m.end(), is_hex)) return;
    bool upper = std::any_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    bool lower = std::any_of(m.begin(), m.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!upper || !lower || count_digits(m) == 0) return;
    if (shannon(m) < 3.7 || !boundary_ok(t, s, e)) return;
    add(out, s, e, "secret", "tier0.secret_entropy");
  });
}

void detect_keyword_proximity(std::string_view t, std::vector<Detection>& out) {
  struct Kw {
    Slot slot;
    std::string_view category;
    std::string_view detector;
  };
  static constexpr Kw kKeywords[] = {
      {Slot::KwPin, "pin", "tier0.kw_pin"},
      {Slot::KwOtp, "otp", "tier0.kw_otp"},
      {Slot::KwPassword, "password", "tier0.kw_password"},
      {Slot::KwAccount, "account_number", "tier0.kw_account"},
  };
  for (const auto& kw : kKeywords) {
    detail::find_all_group(
        re(kw.slot), t, [&](std::size_t, std::size_t, std::size_t gs, std::size_t ge) {
          if (gs == std::string_view::npos) {
            std::fputs("internal error: value group\n", stderr);
            std::abort();
          }
          if (kw.slot == Slot::KwPassword) {
            while (ge > gs &&
                   std::string_view(",.!):;?").find(t[ge - 1]) != std::string_view::npos) {
              --ge;
            }
            if (ge - gs < 4) return;
          } else if (kw.slot == Slot::KwAccount) {
            if (count_digits(sub(t, gs, ge)) < 4) return;
          }
          add(out, gs, ge, kw.category, kw.detector);
        });
  }
}

std::optional<char32_t> char_before(std::string_view t, std::size_t pos) {
  std::size_t s = pos;
  do {
    --s;
  } while (s > 0 && pos - s < 4 && (static_cast<unsigned char>(t[s]) & 0xC0) == 0x80);
  auto d = unicode::decode_utf8(t, s);
  if (!d || s + d->len != pos) return std::nullopt;
  return d->cp;
}

}  // namespace

std::string_view slot_pattern(Slot slot) { return kPatterns[static_cast<std::size_t>(slot)]; }

const re2::RE2& re(Slot slot) {
  auto i = static_cast<std::size_t>(slot);
  SlotTable& table = slots();
  std::call_once(table.once[i], [&] {
    auto* compiled = new re2::RE2(re2::StringPiece(kPatterns[i].data(), kPatterns[i].size()));
    if (!compiled->ok()) {
      std::fputs("internal error: static detector regex\n", stderr);
      std::abort();
    }
    table.compiled[i] = compiled;
  });
  return *table.compiled[i];
}

bool boundary_ok(std::string_view text, std::size_t start, std::size_t end) {
  if (start > 0) {
    auto before = char_before(text, start);
    if (before && unicode::is_alphanumeric(*before)) return false;
  }
  if (end < text.size()) {
    auto after = unicode::decode_utf8(text, end);
    if (after && unicode::is_alphanumeric(after->cp)) return false;
  }
  return true;
}

std::vector<std::size_t> cue_ends(std::string_view text, Slot slot) {
  std::vector<std::size_t> ends;
  search(slot, text, [&](std::size_t, std::size_t e) { ends.push_back(e); });
  return ends;
}

std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> us_id_groups(
    std::string_view candidate) {
  std::string d = ascii_digits(candidate);
  if (d.size() != 9) return std::nullopt;
  auto num = [&](std::size_t from, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = from; i < from + n; ++i)
      v = v * 10 + static_cast<std::uint32_t>(d[i] - '0');
    return v;
  };
  return std::make_tuple(num(0, 3), num(3, 2), num(5, 4));
}

bool category_is_validated(std::string_view c) {
  static constexpr std::string_view kValidated[] = {
      "mac",    "ipv4",    "ipv6",    "iban",     "email",       "ae_eid",      "us_ssn",
      "in_pan", "sg_nric", "us_itin", "in_gstin", "credit_card", "aba_routing", "url_userinfo"};
  return std::find(std::begin(kValidated), std::end(kValidated), c) != std::end(kValidated);
}

namespace {

// Term patterns are compiled once per thread and kept: the gate scans every
// string leaf with the namespace's known identities, and compiling each
// one per scan cost more than the scan. Bounded; dropped whole when full.
constexpr std::size_t kTermPatternCache = 4096;

const re2::RE2& term_pattern(std::string_view term) {
  thread_local std::unordered_map<std::string, std::unique_ptr<re2::RE2>> cache;
  std::string key(term);
  if (auto it = cache.find(key); it != cache.end()) return *it->second;
  if (cache.size() >= kTermPatternCache) cache.clear();
  std::string pattern = "(?i)" + re2::RE2::QuoteMeta(re2::StringPiece(term.data(), term.size()));
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_unique<re2::RE2>(pattern, options);
  return *cache.emplace(std::move(key), std::move(compiled)).first->second;
}

}  // namespace

ombry::Result<void, OmbryError> detect_terms(std::string_view text,
                                             const std::vector<std::string>& terms,
                                             std::string_view category, std::string_view detector,
                                             std::vector<Detection>& out) {
  for (const auto& raw : terms) {
    std::string_view term = unicode::trim(raw);
    if (term.empty()) continue;
    const re2::RE2& compiled = term_pattern(term);
    if (!compiled.ok()) {
      return ombry::err(OmbryError::validation("invalid anonymization policy: term '" +
                                               std::string(term) +
                                               "' does not compile: " + compiled.error()));
    }
    find_all(compiled, text, [&](std::size_t s, std::size_t e) {
      if (boundary_ok(text, s, e)) add(out, s, e, category, detector);
    });
  }
  return {};
}

ombry::Result<std::vector<Detection>, OmbryError> run_tier0(
    std::string_view t, const std::vector<std::string>& custom_terms,
    const std::vector<std::string>& known, const TermSets& term_sets) {
  std::vector<Detection> out;
  Present mask;
  std::vector<int> hits;
  re2::RE2::Set::ErrorInfo info{};
  const re2::RE2::Set* set = combined();
  bool ok = set != nullptr && (set->Match(re2::StringPiece(t.data(), t.size()), &hits, &info) ||
                               info.kind == re2::RE2::Set::kNoError);
  if (ok) {
    for (int h : hits) mask.set(static_cast<std::size_t>(h));
    mask.set(static_cast<std::size_t>(Slot::PhoneIsoShape));  // applied to candidates only
  }
  struct Guard {
    explicit Guard(const Present* p) { tl_present = p; }
    ~Guard() { tl_present = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
  } guard(ok ? &mask : nullptr);
  detect_email(t, out);
  detect_phone(t, out);
  detect_ipv4(t, out);
  detect_ipv6(t, out);
  detect_mac(t, out);
  detect_url_userinfo(t, out);
  detect_date(t, out);
  detect_credit_card(t, out);
  detect_iban(t, out);
  detect_sg_nric(t, out);
  detect_ae_eid(t, out);
  detect_us_id(t, Slot::UsSsnSep, Slot::UsSsnCue, Slot::UsSsnBare, ssn_rule, "us_ssn",
               "tier0.us_ssn", out);
  detect_us_id(t, Slot::UsItinSep, Slot::UsItinCue, Slot::UsItinBare, itin_rule, "us_itin",
               "tier0.us_itin", out);
  detect_cued(
      t, Slot::AbaRoutingCue, Slot::AbaRoutingNum,
      [](std::string_view m) { return aba_ok(ascii_digits(m)); }, "aba_routing",
      "tier0.aba_routing", out);
  detect_in_gstin(t, out);
  detect_cued(
      t, Slot::InPanCue, Slot::InPanNum, [](std::string_view) { return true; }, "in_pan",
      "tier0.in_pan", out);
  detect_cued(
      t, Slot::MrnCue, Slot::MrnNum, [](std::string_view) { return true; }, "mrn", "tier0.mrn",
      out);
  detect_secret(t, out);
  detect_keyword_proximity(t, out);
  TRY(detect_terms(t, custom_terms, "custom", "tier0.dictionary", out));
  for (const auto& [name, terms] : term_sets) {
    TRY(detect_terms(t, terms, name, "tier0.term_set", out));
  }
  std::vector<std::string> names;
  for (const auto& k : known) {
    std::string_view whole = unicode::trim(k);
    if (whole.size() >= 3) names.emplace_back(whole);
    auto colon = whole.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view name = unicode::trim(whole.substr(colon + 1));
      if (name.size() >= 3) names.emplace_back(name);
    }
  }
  TRY(detect_terms(t, names, "person", "tier0.known_identity", out));
  return out;
}

}  // namespace ombry_core::anon
