#include "fulltext/index_meta.h"

#include <uuid/uuid.h>

#include <cstring>

#include "common/log.h"
#include "fulltext/json_util.h"

namespace ombry::fulltext {

using json_util::Json;
using json_util::JsonError;

SegmentId SegmentId::generate_random() {
  uuid_t u;
  uuid_generate_random(u);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), u, 16);
  return SegmentId(b);
}

Result<SegmentId, std::string> SegmentId::parse(std::string_view t) {
  std::string_view s = t;
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s = s.substr(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_pos != (s[i] == '-')) return err("UUID parsing failed: invalid group separators");
      if (!dash_pos) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return err("UUID parsing failed: invalid length " + std::to_string(t.size()));
  }
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 32; ++i) {
    char c = hex[i];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0)
      return err(std::string("UUID parsing failed: invalid character ") +
                 debug_quote(std::string(1, c)));
    b[i / 2] = static_cast<uint8_t>(b[i / 2] | (v << (i % 2 ? 0 : 4)));
  }
  return SegmentId(b);
}

std::string SegmentId::uuid_string() const {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (uint8_t v : bytes_) {
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

std::string SegmentId::hyphenated() const {
  std::string h = uuid_string();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string InnerSegmentMeta::debug() const {
  std::string d =
      deletes ? "Some(DeleteMeta { num_deleted_docs: " + std::to_string(deletes->num_deleted_docs) +
                    ", opstamp: " + std::to_string(deletes->opstamp) + " })"
              : "None";
  return "InnerSegmentMeta { segment_id: " + segment_id.debug() +
         ", max_doc: " + std::to_string(max_doc) + ", deletes: " + d + " }";
}

std::string SegmentMeta::relative_path(SegmentComponent c) const {
  const std::string id = inner_->segment_id.uuid_string();
  switch (c) {
    case SegmentComponent::Postings:
      return id + ".idx";
    case SegmentComponent::Positions:
      return id + ".pos";
    case SegmentComponent::FastFields:
      return id + ".fast";
    case SegmentComponent::FieldNorms:
      return id + ".fieldnorm";
    case SegmentComponent::Terms:
      return id + ".term";
    case SegmentComponent::Store:
      return id + ".store";
    case SegmentComponent::Delete:
      return id + "." + std::to_string(delete_opstamp().value_or(0)) + ".del";
  }
  return id;
}

std::set<std::string> SegmentMeta::list_files() const {
  std::set<std::string> out;
  for (auto c : {SegmentComponent::Postings, SegmentComponent::Positions,
                 SegmentComponent::FastFields, SegmentComponent::FieldNorms,
                 SegmentComponent::Terms, SegmentComponent::Store, SegmentComponent::Delete})
    out.insert(relative_path(c));
  return out;
}

SegmentMeta SegmentMeta::with_max_doc(uint32_t max_doc) const {
  if (inner_->max_doc != 0 || inner_->deletes) fatal("with_max_doc on a segment that has docs");
  return inventory_->track(InnerSegmentMeta{inner_->segment_id, max_doc, std::nullopt});
}

SegmentMeta SegmentMeta::with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const {
  if (num_deleted_docs > inner_->max_doc) {
    fatal("There cannot be more deleted docs than there are docs.");
  }
  return inventory_->track(
      InnerSegmentMeta{inner_->segment_id, inner_->max_doc, DeleteMeta{num_deleted_docs, opstamp}});
}

SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta inner) {
  auto p = std::make_shared<const InnerSegmentMeta>(std::move(inner));
  std::lock_guard g(mu_);
  // Drop entries of released records as the list grows.
  if (entries_.size() >= 64 && entries_.size() % 64 == 0) {
    std::erase_if(entries_, [](const auto& w) { return w.expired(); });
  }
  entries_.push_back(p);
  return SegmentMeta(std::move(p), this);
}

std::vector<SegmentMeta> SegmentMetaInventory::all() {
  std::lock_guard g(mu_);
  std::vector<SegmentMeta> out;
  std::erase_if(entries_, [](const auto& w) { return w.expired(); });
  for (const auto& w : entries_)
    if (auto p = w.lock()) out.push_back(SegmentMeta(std::move(p), this));
  return out;
}

std::string IndexMeta::to_json() const {
  Json o = Json::object();
  Json settings = Json::object();
  settings["docstore_compression"] = compressor_name(index_settings.docstore_compression);
  if (!index_settings.docstore_compress_dedicated_thread)
    settings["docstore_compress_dedicated_thread"] = false;
  settings["docstore_blocksize"] = index_settings.docstore_blocksize;
  o["index_settings"] = std::move(settings);
  Json segs = Json::array();
  for (const auto& s : segments) {
    Json e = Json::object();
    e["segment_id"] = s.id().hyphenated();
    e["max_doc"] = s.max_doc();
    if (s.deletes()) {
      Json d = Json::object();
      d["num_deleted_docs"] = s.deletes()->num_deleted_docs;
      d["opstamp"] = s.deletes()->opstamp;
      e["deletes"] = std::move(d);
    } else {
      e["deletes"] = nullptr;
    }
    segs.push_back(std::move(e));
  }
  o["segments"] = std::move(segs);
  o["schema"] = Json::parse(schema.to_json());
  o["opstamp"] = opstamp;
  if (payload) o["payload"] = *payload;
  return o.dump(2) + "\n";
}

namespace {

struct Untracked {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings settings;
  Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;
};

Result<IndexSettings, JsonError> read_settings(const Json* v) {
  IndexSettings s;
  if (!v) return s;
  auto m = TRY(json_util::record(
      *v, "struct IndexSettings",
      {"docstore_compression", "docstore_compress_dedicated_thread", "docstore_blocksize"}));
  if (m[0]) {
    std::string name = TRY(json_util::as_string(*m[0]));
    auto c = compressor_from_name(name);
    if (!c.ok()) return err(JsonError{false, c.error()});
    s.docstore_compression = *c;
  }
  if (m[1]) s.docstore_compress_dedicated_thread = TRY(json_util::as_bool(*m[1]));
  if (m[2]) s.docstore_blocksize = TRY(json_util::as_u64(*m[2]));
  return s;
}

Result<InnerSegmentMeta, JsonError> read_segment(const Json& v) {
  const char* what = "struct InnerSegmentMeta";
  auto m = TRY(json_util::record(v, what, {"segment_id", "max_doc", "deletes"}));
  TRY(json_util::require(m, v, what, {{0, "segment_id"}, {1, "max_doc"}}));
  if (!m[0]->is_string()) return err(json_util::type_error(*m[0], "a formatted UUID string"));
  auto id = SegmentId::parse(m[0]->get<std::string>());
  if (!id.ok()) return err(JsonError{false, id.error()});
  InnerSegmentMeta out{*id, TRY(json_util::as_u32(*m[1])), std::nullopt};
  if (m[2] && !m[2]->is_null()) {
    const char* dw = "struct DeleteMeta";
    auto d = TRY(json_util::record(*m[2], dw, {"num_deleted_docs", "opstamp"}));
    TRY(json_util::require(d, *m[2], dw, {{0, "num_deleted_docs"}, {1, "opstamp"}}));
    DeleteMeta dm{TRY(json_util::as_u32(*d[0])), TRY(json_util::as_u64(*d[1]))};
    // A count above the documents is damage, refused here rather than trusted.
    if (dm.num_deleted_docs > out.max_doc) {
      return err(JsonError{false, "num_deleted_docs " + std::to_string(dm.num_deleted_docs) +
                                      " exceeds max_doc " + std::to_string(out.max_doc)});
    }
    out.deletes = dm;
  }
  return out;
}

Result<Untracked, JsonError> read_meta(std::string_view text) {
  Json v = TRY(json_util::parse_strict(text));
  const char* what = "struct UntrackedIndexMeta";
  auto m = TRY(
      json_util::record(v, what, {"segments", "index_settings", "schema", "opstamp", "payload"}));
  TRY(json_util::require(m, v, what, {{0, "segments"}, {2, "schema"}, {3, "opstamp"}}));
  Untracked u;
  if (!m[0]->is_array()) return err(json_util::type_error(*m[0], "a sequence"));
  for (const auto& s : *m[0]) u.segments.push_back(TRY(read_segment(s)));
  u.settings = TRY(read_settings(m[1]));
  auto schema = Schema::from_json(m[2]->dump());
  if (!schema.ok()) return err(JsonError{false, schema.error()});
  u.schema = *schema;
  u.opstamp = TRY(json_util::as_u64(*m[3]));
  if (m[4] && !m[4]->is_null()) u.payload = TRY(json_util::as_string(*m[4]));
  return u;
}

}  // namespace

Result<IndexMeta, TindrelError> load_metas(const Directory& directory,
                                           SegmentMetaInventory& inventory) {
  auto bytes = directory.atomic_read("meta.json");
  if (!bytes.ok()) return err(TindrelError(bytes.error()));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!json_util::is_valid_utf8(text)) {
    OMBRY_LOG(error, "tindrel::index::index", "Meta data is not valid utf8.");
    return err(TindrelError(
        DataCorruption::in_file("meta.json", "Meta file does not contain valid utf8 file.")));
  }
  auto u = read_meta(text);
  if (!u.ok()) {
    return err(TindrelError(DataCorruption::in_file(
        "meta.json", "Meta file cannot be deserialized. " + debug_quote(u.error().message) +
                         ". Content: " + debug_quote(text))));
  }
  IndexMeta meta;
  meta.index_settings = u->settings;
  meta.schema = u->schema;
  meta.opstamp = u->opstamp;
  meta.payload = u->payload;
  for (auto& s : u->segments) meta.segments.push_back(inventory.track(std::move(s)));
  return meta;
}

Result<void, TindrelError> save_metas(const IndexMeta& meta, const Directory& directory) {
  OMBRY_LOG(info, "tindrel::indexer::segment_updater", "save metas");
  std::string buf = meta.to_json();
  auto s = directory.sync_directory();
  if (!s.ok()) return err(TindrelError(s.error()));
  auto w = directory.atomic_write(
      "meta.json",
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  if (!w.ok()) return err(TindrelError(w.error()));
  OMBRY_LOG(debug, "tindrel::indexer::segment_updater", "Saved metas " + debug_quote(buf));
  return {};
}

Result<void, TindrelError> save_new_metas(const Schema& schema, const IndexSettings& settings,
                                          const Directory& directory) {
  IndexMeta meta;
  meta.index_settings = settings;
  meta.schema = schema;
  TRY(save_metas(meta, directory));
  auto s = directory.sync_directory();
  if (!s.ok()) return err(TindrelError(s.error()));
  return {};
}

}  // namespace ombry::fulltext
