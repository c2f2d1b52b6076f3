// Writes built on the write path for particular callers: add-if-novel,
// facts attached to a source, a captured message, the oplog row of a
// replayed supersession; and the store's row counts.
#include "core/format/deserialize.h"
#include "core/json.h"
#include "core/types/event.h"
#include "core/types/fact.h"
#include "core/unicode.h"
#include "store/cells.h"
#include "store/clock.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

StoreResult<std::int64_t> clock_now_value() {
  const std::int64_t now = TRY(now_ms());
  return now > (INT64_MAX >> 16) ? INT64_MAX : now * 65536;
}

double clamp_unit(double v) {
  if (!(v >= 0.0)) return 0.0;  // NaN included
  return v > 1.0 ? 1.0 : v;
}

}  // namespace

StoreResult<std::pair<Hash, bool>> Ombry::add_dyn_if_novel(const AddableDyn& grain) {
  TRY(refuse_read_only("add a grain"));
  auto ser = TRY(grain.serialize_dyn());
  auto decoded = TRY(ombry_core::format::deserialize::deserialize_blob(ser.blob));
  const GrainView view = extract_view(decoded, 0);
  if (view.subject && view.relation && view.object) {
    auto ns = TRY(term_lookup(view.namespace_));
    auto s = TRY(term_lookup(*view.subject));
    auto p = TRY(term_lookup(*view.relation));
    auto o = TRY(term_lookup(*view.object));
    if (ns && s && p && o) {
      if (auto h = TRY(head_hash_for_object(*db_, *ns, *s, *p, *o))) {
        return std::pair<Hash, bool>(*h, false);
      }
    }
  }
  // A blob that is stored already (a retry, or a value that is no longer
  // the latest) is answered, not written again over the unique hash.
  if (TRY(has_grain(*db_, ser.hash))) return std::pair<Hash, bool>(ser.hash, false);

  const std::vector<const AddableDyn*> one{&grain};
  const std::int64_t clock = TRY(clock_now_value());
  PreparedBatch batch;
  CacheJournal journal;
  journal_ = &journal;
  std::optional<Hash> existing;
  bool stamped = false;
  auto written = with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    batch = TRY(prep_and_reserve(one));
    const GrainPrep& g = batch.preps.front();
    if (reader_stamp_pending_ && g.blob.size() > 2 && g.blob[2] > 11) {
      TRY(meta_put("min_reader_version", "1.12.1"));
      stamped = true;
    }
    TRY(db.reserve_write(0, 0, 0, clock, 0));
    if (g.s && g.p && g.o) {
      Params p;
      p.push_back(Value::integer(g.ns));
      p.push_back(Value::integer(*g.s));
      p.push_back(Value::integer(*g.p));
      p.push_back(Value::integer(*g.o));
      Rows rows = TRY(db.query(
          "SELECT hash FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND o=?4", std::move(p)));
      if (!rows.empty()) {
        if (const auto* b = rows[0].blob_ref(0)) {
          existing = TRY(Hash::try_from_bytes(*b));
          return {};
        }
      }
    }
    if (auto reserved = TRY(db.reserve_write(1, 1, 1, clock, 0))) {
      batch.seq_base = reserved->seq;
      batch.op_base = reserved->op_seq;
      batch.hlc_base = reserved->hlc;
    }
    return insert_prepped(db, batch.preps, batch.seq_base, batch.op_base, batch.hlc_base);
  });
  journal_ = nullptr;
  if (!written.ok()) {
    undo_journal(journal);
    return ombry::err(written.error());
  }
  if (stamped) reader_stamp_pending_ = false;
  if (existing) return std::pair<Hash, bool>(*existing, false);
  note_text_docs(batch.preps, batch.seq_base);
  const GrainPrep& g = batch.preps.front();
  return std::pair<Hash, bool>(g.hash, true);
}

StoreResult<std::vector<FactDraft>> FactDraft::from_json_array(std::string_view json) {
  using ombry_core::Json;
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::parse_error& e) {
    return ombry::err(OmbryError::validation(
        std::string("facts must be a JSON array of {subject, relation, object, confidence}: ") +
        e.what()));
  }
  if (!doc.is_array()) {
    return ombry::err(OmbryError::validation(
        "facts must be a JSON array of {subject, relation, object, confidence}: invalid type: " +
        std::string(doc.type_name()) + ", expected a sequence"));
  }
  std::vector<FactDraft> out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Json& e = doc[i];
    auto member = [&](const char* name) -> std::string {
      if (!e.is_object()) return {};
      auto it = e.find(name);
      if (it == e.end() || !it->is_string()) return {};
      return std::string(ombry_core::unicode::trim(it->get_ref<const std::string&>()));
    };
    FactDraft d;
    d.subject = member("subject");
    d.relation = member("relation");
    d.object = member("object");
    if (d.subject.empty() || d.relation.empty() || d.object.empty()) {
      return ombry::err(OmbryError::validation(
          "facts[" + std::to_string(i) + "] needs a non-empty subject, relation, and object"));
    }
    if (e.is_object()) {
      auto it = e.find("confidence");
      if (it != e.end() && it->is_number()) d.confidence = it->get<double>();
    }
    d.confidence = clamp_unit(d.confidence);
    out.push_back(std::move(d));
  }
  return out;
}

StoreResult<std::vector<Hash>> Ombry::attach_facts(std::string_view ns, const Hash& source,
                                                   const std::vector<FactDraft>& drafts,
                                                   const AttachFactsOptions& options) {
  std::vector<Hash> out;
  out.reserve(drafts.size());
  const std::string ns_text(ns);
  for (const FactDraft& d : drafts) {
    // The anonymisation gate answers nothing when no ingress policy applies.
    std::string subject = TRY(ingress_transform_identity(ns_text, d.subject)).value_or(d.subject);
    std::string object = TRY(ingress_transform_text(ns_text, d.object)).value_or(d.object);
    ombry_core::types::Fact f(std::move(subject), d.relation, std::move(object));
    f.common.confidence = clamp_unit(d.confidence);
    f.common.namespace_ = std::string(ns);
    f.common.derived_from = source.to_hex();
    f.common.source_type = "derived";
    if (options.verification_status) f.common.verification_status = options.verification_status;
    if (options.extractor_model) {
      f.common.context = ombry_core::Json::object({{"extractor_model", *options.extractor_model}});
    }
    out.push_back(TRY(add(f)));
  }
  return out;
}

StoreResult<Hash> Ombry::capture(std::string_view ns, std::string_view text,
                                 const CaptureOptions& options) {
  const std::string ns_text(ns);
  std::string content = TRY(ingress_transform_text(ns_text, text)).value_or(std::string(text));
  ombry_core::types::Event e{std::move(content)};
  e.common.namespace_ = std::string(ns);
  e.session_id = options.session_id;
  if (options.role) {
    static const std::pair<std::string_view, ombry_core::types::Role> kRoles[] = {
        {"user", ombry_core::types::Role::User},
        {"assistant", ombry_core::types::Role::Assistant},
        {"system", ombry_core::types::Role::System},
        {"tool", ombry_core::types::Role::Tool},
    };
    for (const auto& [name, role] : kRoles) {
      if (*options.role == name) e.role = role;
    }
  }
  if (options.run_id && !options.run_id->empty()) {
    TRY(ombry_core::types::grain::validate_run_id(*options.run_id));
    e.run_id = options.run_id;
  }
  if (options.observer && !options.observer->empty()) {
    e.common.context = ombry_core::Json::object({{"observer", *options.observer}});
  }
  return add(e);
}

StoreResult<void> Ombry::log_op(const Hash& hash, std::int64_t hlc) {
  Value ns = Value::null();
  {
    Params p;
    p.push_back(cells::hash_param(hash));
    Rows rows = TRY(db_->query("SELECT ns FROM grains WHERE hash = ?1", std::move(p)));
    if (!rows.empty()) {
      if (auto id = rows[0].integer(0)) ns = Value::integer(*id);
    }
  }
  std::int64_t op = next_op_seq_++;
  const std::int64_t clock = TRY(clock_now_value());
  return with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    if (auto reserved = TRY(db.reserve_write(0, 1, 0, clock, hlc))) op = reserved->op_seq;
    Params p;
    p.reserve(5);
    p.push_back(Value::integer(op));
    p.push_back(Value::integer(hlc));
    p.push_back(Value::integer(2));
    p.push_back(cells::hash_param(hash));
    p.push_back(ns);
    TRY(db.execute("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                   std::move(p)));
    return {};
  });
}

StoreResult<StoreStats> Ombry::stats() {
  StoreStats s;
  std::int64_t* fields[] = {&s.grains, &s.current, &s.triples, &s.terms, &s.ops, &s.events_indexed};
  constexpr std::string_view kReads[] = {
      "SELECT COUNT(*) FROM grains",  "SELECT COUNT(*) FROM grains WHERE svt IS NULL",
      "SELECT COUNT(*) FROM triples", "SELECT COUNT(*) FROM terms",
      "SELECT COUNT(*) FROM oplog",   "SELECT COUNT(*) FROM thread_idx",
  };
  for (std::size_t i = 0; i < std::size(kReads); ++i) {
    *fields[i] = cells::first_integer(TRY(db_->query(kReads[i], {})));
  }
  return s;
}

std::vector<std::string> parse_relations(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    auto piece = ombry_core::unicode::trim(text.substr(pos, comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = comma + 1;
  }
  return out;
}

}  // namespace ombry_store
