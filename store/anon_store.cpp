// The store handle's anonymisation operations: the policy registry in the
// meta rows "anon:<ns>", the gate's egress and ingress exits, and the
// vault of sealed "vault:<ns>:<token>" rows with reveal and scrub.
#include <algorithm>
#include <set>

#include "common/hex.h"
#include "core/anon/json_read.h"
#include "core/ns.h"
#include "core/unicode.h"
#include "store/clock.h"
#include "store/ombry.h"
#include "store/version.h"

namespace ombry_store {

namespace {

constexpr std::string_view kReaderVersion = "1.12.1";
namespace jsonr = ombry_core::anon::jsonr;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex_error(std::string_view text) {
  if (text.size() % 2 != 0) return "Odd number of digits";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ombry::hex::digit_value(text[i]) >= 0) continue;
    return "Invalid character '" + std::string(1, text[i]) + "' at position " + std::to_string(i);
  }
  return "invalid hex";
}

// The "v" member of a vault row as envelope bytes: the empty text when the
// row is no object or "v" no string. `sep` is ": " for reveal and scrub,
// " unreadable: " / " not hex: " for the reload.
StoreResult<std::vector<std::uint8_t>> vault_envelope(const std::string& key, std::string_view v,
                                                      bool reload) {
  auto doc = jsonr::read(v);
  if (!doc.ok()) {
    return ombry::err(OmbryError::validation("vault row " + key +
                                             (reload ? " unreadable: " : ": ") + doc.error()));
  }
  std::string_view hex;
  if (doc.value().kind == jsonr::Value::Kind::Object) {
    if (const auto* m = doc.value().member("v"); m && m->kind == jsonr::Value::Kind::String)
      hex = m->text;
  }
  auto bytes = ombry::hex::decode(hex);
  if (!bytes) {
    return ombry::err(OmbryError::validation("vault row " + key + (reload ? " not hex: " : ": ") +
                                             hex_error(hex)));
  }
  return std::move(*bytes);
}

StoreResult<std::string> vault_text(const std::string& key, const std::vector<std::uint8_t>& b) {
  std::string text(b.begin(), b.end());
  if (!ombry_core::unicode::is_valid_utf8(text))
    return ombry::err(
        OmbryError::validation("vault row " + key + " not UTF-8: invalid utf-8 sequence"));
  return text;
}

}  // namespace

// -- Policy registry --------------------------------------------------------

StoreResult<void> Ombry::set_anon_policy(std::string_view ns, std::string_view policy_json) {
  if (ombry_core::unicode::trim(ns).empty())
    return ombry::err(OmbryError::validation("anonymization policy needs a namespace"));
  TRY(ombry_core::ns::require_exact_ns("an anonymization policy", ns));
  AnonPolicy policy = TRY(AnonPolicy::from_json(policy_json));
  const bool keyed =
      policy.mode == "ingress" || policy.mode == "both" || policy.scope == "memory" || policy.vault;
  if (keyed && !anon_gate_.memory_token_key) {
    return ombry::err(OmbryError::validation(
        "anonymization mode \"" + policy.mode + "\" / scope \"" + policy.scope +
        "\" needs key material: value-derived pseudonym tokens and the mapping vault are keyed "
        "from either anon_key (a host-supplied 32-byte key from your KMS — works on every "
        "backend, including postgres: OmbryOptions::anon_key, --anon-key-env VAR, or "
        "anon_key=/anonKey on the bindings) or, on the file backend, the page key (open with "
        "--passphrase-env / open_encrypted)"));
  }
  TRY(meta_put("anon:" + std::string(ns), policy.to_json()));
  auto stamp = TRY(meta_get("min_reader_version"));
  if (!stamp || version_lt(*stamp, kReaderVersion)) {
    TRY(meta_put("min_reader_version", kReaderVersion));
    reader_stamp_pending_ = false;
  }
  return reload_anon_policies();
}

StoreResult<void> Ombry::clear_anon_policy(std::string_view ns) {
  TRY(meta_delete("anon:" + std::string(ns)));
  return reload_anon_policies();
}

StoreResult<void> Ombry::reload_anon_policies() {
  auto rows = TRY(meta_scan("anon:"));
  AnonGate& g = anon_gate_;
  g.policies.clear();
  g.unreadable_policy.reset();
  for (const auto& [ns, text] : rows) {
    auto policy = AnonPolicy::from_json(text);
    if (!policy.ok()) {
      g.unreadable_policy = "anon:" + ns + " policy row is unreadable (" +
                            policy.error().message() +
                            ") — egress reads fail closed until it is repaired with `anonymize "
                            "set/clear`";
      continue;
    }
    g.policies.insert_or_assign(ns, std::move(policy).value());
  }
  if (g.vault_key) {
    std::vector<std::string> vaulted;
    for (const auto& [ns, p] : g.policies)
      if (p.vault) vaulted.push_back(ns);
    std::sort(vaulted.begin(), vaulted.end());
    for (const std::string& ns : vaulted) {
      const std::string prefix = "vault:" + ns + ":";
      std::vector<TokenPair> entries;
      for (const auto& [entry, v] : TRY(meta_scan(prefix))) {
        const std::string key = prefix + entry;
        auto env = TRY(vault_envelope(key, v, true));
        auto opened = TRY(blobcrypt::open(*g.vault_key, bytes_of(key), env));
        entries.emplace_back(entry, TRY(vault_text(key, opened)));
      }
      g.vault_entries.insert_or_assign(ns, std::move(entries));
    }
  }
  for (const auto& [ns, text] : rows) {
    auto id = TRY(term_lookup(ns));
    if (!id) continue;
    Params p;
    p.push_back(Value::integer(*id));
    Rows subjects =
        TRY(db_->query("SELECT DISTINCT s FROM triples WHERE ns=?1 LIMIT 1024", std::move(p)));
    for (const Row& r : subjects) {
      auto s = r.integer(0);
      if (!s) continue;
      auto name = TRY(term_str(*s));
      if (name) g.remember_identity(ns, std::move(*name));
    }
  }
  return {};
}

StoreResult<std::vector<std::pair<std::string, AnonPolicy>>> Ombry::anon_policies() {
  std::vector<std::pair<std::string, AnonPolicy>> out;
  for (const auto& [ns, text] : TRY(meta_scan("anon:"))) {
    auto policy = AnonPolicy::from_json(text);
    if (!policy.ok()) {
      return ombry::err(OmbryError::validation(
          "anon:" + ns + " policy row is unreadable: " + policy.error().message()));
    }
    out.emplace_back(ns, std::move(policy).value());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<std::pair<std::string, std::string>> Ombry::anon_declared() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [ns, p] : anon_gate_.policies) out.emplace_back(ns, p.mode);
  std::sort(out.begin(), out.end());
  return out;
}

StoreResult<std::optional<std::string>> Ombry::anon_active_mode(std::string_view ns) const {
  auto p = TRY(anon_gate_.effective(ns));
  if (!p) return std::optional<std::string>();
  return std::optional<std::string>(p->mode);
}

StoreResult<std::optional<std::string>> Ombry::anon_placeholder(std::string_view ns) const {
  auto p = TRY(anon_gate_.effective(ns));
  if (!p) return std::optional<std::string>();
  return std::optional<std::string>(p->placeholder);
}

StoreResult<TokenMapping> Ombry::anon_mapping_for(std::string_view ns) const {
  TokenMapping out;
  for (auto& m : TRY(anon_gate_.mappings())) {
    if (m.ns != ns) continue;
    for (auto& [token, value] : m.mapping) out.insert_or_assign(token, std::move(value));
  }
  return out;
}

StoreResult<void> Ombry::open_anon(const std::optional<OmbryOptions>& options) {
  std::optional<blobcrypt::Key> material;
  if (options) material = options->anon_key ? options->anon_key : options->encryption_key;
  TRY(anon_gate_.set_keys(material));
  return reload_anon_policies();
}

void Ombry::remember_written_identity(const std::string& ns, const std::string& subject) {
  if (!anon_gate_.active()) return;
  if (anon_gate_.egress_floor || anon_gate_.policies.contains(ns))
    anon_gate_.remember_identity(ns, subject);
}

// -- Gate exits -------------------------------------------------------------

StoreResult<void> Ombry::egress_one(const std::optional<std::string>& ns,
                                    DeserializedGrain& grain) {
  if (!anon_gate_.active()) return {};
  std::vector<DeserializedGrain> one;
  one.push_back(std::move(grain));
  auto r = anon_gate_.egress_grains(ns, one);
  grain = std::move(one.front());
  TRY(std::move(r));
  return flush_anon_vault();
}

StoreResult<void> Ombry::egress_exit(const std::optional<std::string>& ns,
                                     std::vector<DeserializedGrain>& grains) {
  if (!anon_gate_.active()) return {};
  TRY(anon_gate_.egress_grains(ns, grains));
  return flush_anon_vault();
}

StoreResult<void> Ombry::egress_strings_exit(const std::string& ns,
                                             const std::optional<std::string>& category,
                                             std::vector<std::string>& values) {
  AnonGate& g = anon_gate_;
  if (!g.active()) return {};
  if (g.unreadable_policy) return ombry::err(OmbryError::validation(*g.unreadable_policy));
  auto policy = TRY(g.effective(ns));
  if (!policy) return flush_anon_vault();
  const std::vector<std::string> known = g.identities_of(ns);
  const auto backs = g.backends();
  if (policy->mode == "audit") {
    std::vector<std::pair<std::string, std::string>> seen;
    for (const std::string& v : values) {
      auto scan = TRY(ombry_core::anon::scan_with(v, *policy, known, backs));
      for (const auto& d : scan.detections) seen.emplace_back(ns, d.category);
    }
    for (const auto& k : seen) ++g.audit_counts[k];
    return flush_anon_vault();
  }
  const bool persistent = policy->scope == "session" || policy->scope == "memory";
  std::optional<SessionAnonymizer> session;
  if (persistent) {
    if (auto it = g.egress_sessions.find(ns); it != g.egress_sessions.end()) {
      session.emplace(std::move(it->second));
      g.egress_sessions.erase(it);
    } else {
      session.emplace(TRY(g.make_session(*policy)));
    }
  } else {
    session.emplace(TRY(SessionAnonymizer::create(*policy)));
  }
  if (auto v = g.vault_entries.find(ns); v != g.vault_entries.end()) {
    session->seed(std::move(v->second));
    g.vault_entries.erase(v);
  }
  // A failure drops the session: its unflushed tokens never reach a caller.
  for (std::string& v : values) {
    if (category) {
      v = TRY(session->transform_value(*category, v));
    } else {
      v = std::move(TRY(session->transform_text_with(v, known, backs)).first);
    }
  }
  if (persistent) {
    session->evict_to(ombry_core::anon::kLiveSessionBound);
    g.egress_sessions.insert_or_assign(ns, std::move(*session));
  } else if (session->size() != 0) {
    g.context_session.reset();
    g.context_session.emplace(ns, std::move(*session));
  }
  return flush_anon_vault();
}

StoreResult<bool> Ombry::ingress_active(std::string_view ns) const {
  if (!anon_gate_.any_ingress()) return false;
  return TRY(anon_gate_.ingress_policy(ns)).has_value();
}

StoreResult<std::optional<std::string>> Ombry::ingress_transform_text(const std::string& ns,
                                                                      std::string_view text) {
  AnonGate& g = anon_gate_;
  if (!g.any_ingress()) return std::optional<std::string>();
  auto policy = TRY(g.ingress_policy(ns));
  if (!policy) return std::optional<std::string>();
  const std::vector<std::string> known = g.identities_of(ns);
  TRY(g.ensure_ingress_session(ns, *policy));
  SessionAnonymizer& s = g.ingress_sessions.at(ns);
  std::string out = std::move(TRY(s.transform_text_with(text, known, g.backends())).first);
  TRY(flush_anon_vault());
  // Bounded after the flush, as egress sessions are: keyed tokens come out
  // the same after eviction, and nothing pending is evicted unwritten.
  s.evict_to(ombry_core::anon::kLiveSessionBound);
  return std::optional<std::string>(std::move(out));
}

StoreResult<std::optional<std::string>> Ombry::ingress_transform_identity(const std::string& ns,
                                                                          std::string_view value) {
  AnonGate& g = anon_gate_;
  if (!g.any_ingress()) return std::optional<std::string>();
  auto policy = TRY(g.ingress_policy(ns));
  if (!policy) return std::optional<std::string>();
  g.remember_identity(ns, std::string(value));
  TRY(g.ensure_ingress_session(ns, *policy));
  SessionAnonymizer& s = g.ingress_sessions.at(ns);
  std::string out = TRY(s.transform_value("person", value));
  TRY(flush_anon_vault());
  s.evict_to(ombry_core::anon::kLiveSessionBound);
  return std::optional<std::string>(std::move(out));
}

// -- Vault ------------------------------------------------------------------

StoreResult<void> Ombry::flush_anon_vault() {
  AnonGate& g = anon_gate_;
  struct Taken {
    SessionAnonymizer* session;
    std::string ns;
    std::vector<TokenPair> entries;
  };
  std::vector<Taken> taken;
  for (const auto& [ns, p] : g.policies) {
    if (!p.vault) continue;
    for (auto* sessions : {&g.egress_sessions, &g.ingress_sessions}) {
      auto it = sessions->find(ns);
      if (it == sessions->end() || it->second.fresh_entries().empty()) continue;
      taken.push_back(Taken{&it->second, ns, it->second.take_fresh_entries()});
    }
  }
  if (taken.empty()) return {};
  // Without a vault key no retry can succeed: the mappings are dropped.
  if (!g.vault_key) {
    return ombry::err(
        OmbryError(ErrorKind::Crypto, "vault-enabled policy on a handle with no vault key"));
  }
  // A failed seal or write hands every unwritten mapping back to its
  // session, so the next flush retries it and an issued token is never
  // left without its vault row.
  auto give_back = [&](std::size_t t, std::size_t e) {
    for (std::size_t i = t; i < taken.size(); ++i) {
      auto& list = taken[i].entries;
      const std::size_t from = i == t ? e : 0;
      taken[i].session->restore_fresh_entries(
          std::vector<TokenPair>(list.begin() + static_cast<std::ptrdiff_t>(from), list.end()));
    }
  };
  auto now = now_ms();
  if (!now.ok()) {
    give_back(0, 0);
    return ombry::err(now.error());
  }
  for (std::size_t t = 0; t < taken.size(); ++t) {
    for (std::size_t e = 0; e < taken[t].entries.size(); ++e) {
      const auto& [token, value] = taken[t].entries[e];
      const std::string key = "vault:" + taken[t].ns + ":" + token;
      auto sealed = blobcrypt::seal(*g.vault_key, bytes_of(key), bytes_of(value));
      StoreResult<void> put =
          sealed.ok() ? meta_put(key, "{\"at\":" + std::to_string(now.value()) + ",\"v\":\"" +
                                          ombry::hex::encode(sealed.value()) + "\"}")
                      : StoreResult<void>(ombry::err(sealed.error()));
      if (!put.ok()) {
        give_back(t, e);
        return put;
      }
    }
  }
  return {};
}

StoreResult<std::optional<std::string>> Ombry::anon_reveal(std::string_view ns,
                                                           std::string_view token) {
  for (const LiveMapping& m : TRY(anon_gate_.mappings())) {
    if (m.ns != ns) continue;
    if (auto it = m.mapping.find(std::string(token)); it != m.mapping.end())
      return std::optional<std::string>(it->second);
  }
  const std::string key = "vault:" + std::string(ns) + ":" + std::string(token);
  auto row = TRY(meta_get(key));
  if (!row) return std::optional<std::string>();
  if (!anon_gate_.vault_key) {
    return ombry::err(
        OmbryError(ErrorKind::Crypto, "vault row present but this handle has no vault key"));
  }
  auto env = TRY(vault_envelope(key, *row, false));
  auto opened = TRY(blobcrypt::open(*anon_gate_.vault_key, bytes_of(key), env));
  return std::optional<std::string>(TRY(vault_text(key, opened)));
}

std::vector<std::string> Ombry::anon_known_identities(const std::string& ns) const {
  return anon_gate_.identities_of(ns);
}

StoreResult<IdentitySelection> Ombry::select_identity(std::int64_t ns_id, std::string_view value,
                                                      bool text_mentions) {
  IdentitySelection sel;
  Params p;
  p.push_back(Value::text(like_escape(value) + "%"));
  Rows terms =
      TRY(db_->query("SELECT id, term FROM terms WHERE term LIKE ?1 ESCAPE '\\'", std::move(p)));
  bool exact = false;
  for (const Row& r : terms) {
    auto id = r.integer(0);
    const std::string* term = r.text_ref(1);
    if (!id || !term) continue;
    bool accept = *term == value;
    if (!accept && term->size() > value.size() && std::string_view(*term).starts_with(value)) {
      auto next = ombry_core::unicode::decode_utf8(*term, value.size());
      accept = !next || !ombry_core::unicode::is_alphanumeric(next->cp);
    }
    if (!accept) continue;
    exact = exact || *term == value;
    sel.term_ids.push_back(*id);
    sel.names.push_back(*term);
  }
  if (!exact) sel.names.emplace_back(value);
  if (!sel.term_ids.empty()) {
    const std::string l = seq_csv(sel.term_ids);
    Params q;
    q.push_back(Value::integer(ns_id));
    Rows rows = TRY(
        db_->query("SELECT DISTINCT seq FROM triples WHERE ns=?1 AND (s IN (" + l + ") OR o IN (" +
                       l + ")) UNION SELECT seq FROM thread_idx WHERE ns=?1 AND session IN (" + l +
                       ") UNION SELECT seq FROM run_idx WHERE ns=?1 AND run IN (" + l + ")",
                   std::move(q)));
    for (const Row& r : rows)
      if (auto s = r.integer(0)) sel.seqs.push_back(*s);
  }
  if (text_mentions) {
    std::vector<std::string> tokens = tokenize(value);
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    std::optional<std::set<std::int64_t>> running;
    for (const std::string& t : tokens) {
      auto id = TRY(fts_term_lookup(t));
      if (!id) {
        running.reset();
        break;
      }
      Params q;
      q.push_back(Value::integer(*id));
      q.push_back(Value::integer(ns_id));
      std::set<std::int64_t> seqs;
      for (const Row& r :
           TRY(db_->query("SELECT seq FROM fts_post WHERE term=?1 AND ns=?2", std::move(q))))
        if (auto s = r.integer(0)) seqs.insert(*s);
      if (!running) {
        running = std::move(seqs);
      } else {
        std::set<std::int64_t> both;
        std::set_intersection(running->begin(), running->end(), seqs.begin(), seqs.end(),
                              std::inserter(both, both.end()));
        running = std::move(both);
      }
      if (running->empty()) break;
    }
    if (running) sel.seqs.insert(sel.seqs.end(), running->begin(), running->end());
  }
  return sel;
}

StoreResult<std::uint64_t> Ombry::scrub_anon_identities(std::string_view ns,
                                                        const std::vector<std::string>& values) {
  AnonGate& g = anon_gate_;
  if (!g.active()) return std::uint64_t{0};
  std::uint64_t count = 0;
  for (auto& [name, s] : g.egress_sessions) count += s.scrub_values(values);
  for (auto& [name, s] : g.ingress_sessions) count += s.scrub_values(values);
  if (g.context_session) count += g.context_session->second.scrub_values(values);
  for (auto& [name, list] : g.vault_entries) {
    std::erase_if(list, [&](const TokenPair& e) {
      return std::find(values.begin(), values.end(), e.second) != values.end();
    });
  }
  if (!g.vault_key) return count;
  const std::string prefix = "vault:" + std::string(ns) + ":";
  std::vector<std::string> doomed;
  for (const auto& [entry, v] : TRY(meta_scan(prefix))) {
    const std::string key = prefix + entry;
    auto env = TRY(vault_envelope(key, v, false));
    auto opened = TRY(blobcrypt::open(*g.vault_key, bytes_of(key), env));
    const std::string text(opened.begin(), opened.end());
    if (std::find(values.begin(), values.end(), text) != values.end()) doomed.push_back(key);
  }
  for (const std::string& key : doomed) {
    TRY(meta_delete(key));
    ++count;
  }
  return count;
}

void Ombry::set_anonymizer(std::unique_ptr<DetectorBackend> backend) {
  std::string kind = backend->kind();
  anon_gate_.detector_backends.insert_or_assign(std::move(kind), std::move(backend));
}

}  // namespace ombry_store
