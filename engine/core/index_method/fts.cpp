#include "engine/core/index_method/fts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "common/log.h"
#include "common/quote.h"
#include "engine/core/index_method/fts_error.h"
#include "engine/core/index_method/index_methods.h"
#include "engine/core/io/io.h"
#include "engine/core/schema/schema.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/vdbe/connection_port.h"
#include "fulltext/segment_register.h"

namespace qorda_core::index_method {

namespace {

constexpr std::string_view kFtsLogTarget = "qorda_core::index_method::fts";
constexpr std::string_view kFtsMetaJson = "meta.json";

void fts_debug(const std::string& text) { OMBRY_LOG(debug, kFtsLogTarget, text); }

// -- Parameters --------------------------------------------------------------

std::string fts_strip_quotes(std::string_view s) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string_view fts_trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A standard decimal float (sign, digits, fraction, exponent) or the words
// for infinity and NaN; hexadecimal forms are not numbers here.
std::optional<float> fts_parse_weight(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find_first_of("xX") != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  char* end = nullptr;
  const float v = std::strtof(owned.c_str(), &end);
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return v;
}

// The float in its shortest decimal form, without exponent.
std::string fts_float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string fts_join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string fts_fill(std::string_view tmpl, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += next < args.size() ? args[next] : std::string();
      ++next;
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

// -- Nested storage statements ----------------------------------------------

std::string fts_quote_name(std::string_view name) { return ombry::quote::sql(name, '"'); }

// "" for the main database, else the database's name and a dot.
std::string fts_qualifier(vdbe::ConnectionPort& conn, std::size_t db) {
  auto name = conn.database_name(db);
  if (!name || *name == "main") return "";
  return fts_quote_name(*name) + ".";
}

// Runs `sql` as the engine's own statement (which may name reserved
// objects) inside the connection's transaction, waiting for its I/O.
VResult<void> fts_run_nested(vdbe::ConnectionPort& conn, std::size_t db, const std::string& sql) {
  auto stmt = TRY(conn.prepare_nested_statement(sql));
  for (;;) {
    const auto step = TRY(stmt->step());
    switch (step) {
      case vdbe::NestedStatement::Step::Done:
        return {};
      case vdbe::NestedStatement::Step::Row:
        break;
      case vdbe::NestedStatement::Step::IO: {
        auto pager = TRY(conn.get_pager_from_database_index(db));
        if (auto pending = stmt->take_pending_io()) {
          TRY(pending->wait(pager->io()));
        } else {
          TRY(pager->io().step());
        }
        break;
      }
      case vdbe::NestedStatement::Step::Interrupt:
      case vdbe::NestedStatement::Step::Busy:
        return ombry::err(VarloError::busy());
    }
  }
}

std::shared_ptr<const types::IndexInfo> fts_storage_key_info() {
  static const auto info = [] {
    auto i = std::make_shared<types::IndexInfo>();
    i->key_info.assign(3, types::KeyInfo{});
    i->has_rowid = false;
    i->num_cols = 3;
    return std::shared_ptr<const types::IndexInfo>(std::move(i));
  }();
  return info;
}

template <class T>
bool fts_holds(const FtsState& s) {
  return std::holds_alternative<T>(s);
}

}  // namespace

// -- Method and attachment ---------------------------------------------------

VResult<std::shared_ptr<const schema::IndexMethodAttachment>> FtsIndexMethod::attach(
    const schema::IndexMethodConfiguration& config) const {
  auto a = TRY(FtsIndexAttachment::build(config));
  return std::shared_ptr<const schema::IndexMethodAttachment>(std::move(a));
}

VResult<std::shared_ptr<FtsIndexAttachment>> FtsIndexAttachment::build(
    schema::IndexMethodConfiguration cfg) {
  std::shared_ptr<FtsIndexAttachment> a(new FtsIndexAttachment());
  std::vector<std::string> column_names;
  column_names.reserve(cfg.columns.size());
  for (const auto& c : cfg.columns) column_names.push_back(c.name);

  if (auto it = cfg.parameters.find("tokenizer");
      it != cfg.parameters.end() && it->second.is_text()) {
    const std::string name = fts_strip_quotes(it->second.as_ref().text_view());
    static const std::vector<std::string> supported = {"default", "raw", "simple", "whitespace",
                                                       "ngram"};
    if (std::find(supported.begin(), supported.end(), name) == supported.end()) {
      return ombry::err(VarloError::parse("unsupported FTS tokenizer '" + name +
                                          "'. Supported tokenizers: " + fts_join(supported)));
    }
    a->tokenizer_ = name;
  }

  if (auto it = cfg.parameters.find("weights");
      it != cfg.parameters.end() && it->second.is_text()) {
    const std::string text = fts_strip_quotes(it->second.as_ref().text_view());
    std::string_view rest(text);
    while (!text.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = fts_trim(rest.substr(0, comma));
      if (!item.empty()) {
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
          return ombry::err(VarloError::parse("invalid weight format '" + std::string(item) +
                                              "'. Expected 'column=weight' (e.g., 'title=2.0')"));
        }
        const std::string column(fts_trim(item.substr(0, eq)));
        const std::string weight_text(fts_trim(item.substr(eq + 1)));
        if (std::find(column_names.begin(), column_names.end(), column) == column_names.end()) {
          return ombry::err(
              VarloError::parse("unknown column '" + column +
                                "' in weights. Valid columns: " + fts_join(column_names)));
        }
        const auto weight = fts_parse_weight(weight_text);
        if (!weight) {
          return ombry::err(VarloError::parse("invalid weight value '" + weight_text +
                                              "' for column '" + column +
                                              "'. Expected a number (e.g., 2.0)"));
        }
        if (!(*weight > 0)) {
          return ombry::err(VarloError::parse("weight for column '" + column +
                                              "' must be positive, got " +
                                              fts_float_text(*weight)));
        }
        a->field_weights_[column] = *weight;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  // The full-text schema: "rowid" first, then one text field per column.
  ft::SchemaBuilder builder;
  std::vector<std::string> seen = {"rowid"};
  for (const auto& name : column_names) {
    if (name.empty() || name.starts_with('-') ||
        std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return ombry::err(VarloError::parse("FTS index cannot hold column '" + name +
                                          "': a full-text field needs a unique name that is not "
                                          "empty, does not begin with '-' and is not 'rowid'"));
    }
    seen.push_back(name);
  }
  auto rowid_entry = ft::FieldEntry::create(
      "rowid", ft::FieldType::numeric(ft::FieldType::Kind::I64,
                                      ft::NumericOptions{true, true, true, false, false}));
  if (!rowid_entry.ok()) return ombry::err(fts_engine_error("", rowid_entry.error()));
  auto rowid_field = builder.add_field(std::move(rowid_entry).value());
  if (!rowid_field.ok()) return ombry::err(fts_engine_error("", rowid_field.error()));
  a->rowid_field_ = rowid_field.value();
  for (const auto& column : cfg.columns) {
    ft::TextOptions options;
    options.indexing =
        ft::TextFieldIndexing{ft::IndexRecordOption::WithFreqsAndPositions, true, a->tokenizer_};
    options.stored = true;
    auto entry = ft::FieldEntry::create(column.name, ft::FieldType::text(options));
    if (!entry.ok()) return ombry::err(fts_engine_error("", entry.error()));
    auto field = builder.add_field(std::move(entry).value());
    if (!field.ok()) return ombry::err(fts_engine_error("", field.error()));
    a->text_fields_.emplace_back(column, field.value());
  }
  a->schema_ = builder.build();

  const std::string c = fts_join(column_names);
  const std::string& t = cfg.table_name;
  const std::vector<std::string> texts = {
      fts_fill("SELECT fts_score({}, ?) as score FROM {} ORDER BY score DESC LIMIT ?", {c, t}),
      fts_fill("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1) ORDER BY score "
               "DESC LIMIT ?",
               {c, t, c}),
      fts_fill("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1) ORDER BY score "
               "DESC",
               {c, t, c}),
      fts_fill("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1) LIMIT ?",
               {c, t, c}),
      fts_fill("SELECT fts_score({}, ?1) as score FROM {} WHERE fts_match({}, ?1)", {c, t, c}),
      fts_fill("SELECT * FROM {} WHERE fts_match({}, ?) LIMIT ?", {t, c}),
      fts_fill("SELECT * FROM {} WHERE fts_match({}, ?)", {t, c}),
  };
  a->patterns_ = TRY(parse_patterns(texts));
  a->cfg_ = std::move(cfg);
  a->cached_directory_state_ = std::make_shared<CachedFtsDirectoryState>();
  return a;
}

std::string FtsIndexAttachment::debug() const {
  std::string weights;
  for (const auto& [k, v] : field_weights_) {
    if (!weights.empty()) weights += ", ";
    weights += ft::debug_quote(k) + ": " + fts_float_text(v);
  }
  return "FtsIndexAttachment { cfg: " + cfg_.debug() +
         ", schema: " + std::to_string(schema_.num_fields()) +
         " fields, rowid_field: " + std::to_string(rowid_field_) +
         ", text_fields: " + std::to_string(text_fields_.size()) +
         ", patterns: " + std::to_string(patterns_.size()) + ", field_weights: {" + weights +
         "}, cached_directory_state: .. }";
}

schema::IndexMethodDefinition FtsIndexAttachment::definition() const {
  schema::IndexMethodDefinition d;
  d.method_name = "fts";
  d.index_name = cfg_.index_name;
  d.patterns = &patterns_;
  d.has_backing_btree = false;
  d.results_materialized = true;
  return d;
}

VResult<std::unique_ptr<vdbe::IndexMethodCursor>> FtsIndexAttachment::init() const {
  return std::unique_ptr<vdbe::IndexMethodCursor>(std::make_unique<FtsCursor>(
      cfg_, schema_, rowid_field_, text_fields_, field_weights_, cached_directory_state_));
}

// -- Storage -----------------------------------------------------------------

VResult<void> initialize_btree_storage_table(vdbe::ConnectionPort& conn, std::size_t db,
                                             const std::string& table_name) {
  const std::string q = fts_qualifier(conn, db);
  const std::string table = fts_quote_name(table_name);
  TRY(fts_run_nested(conn, db,
                     "CREATE TABLE IF NOT EXISTS " + q + table +
                         " (path TEXT NOT NULL, chunk_no INTEGER NOT NULL, bytes BLOB NOT NULL)"));
  TRY(fts_run_nested(conn, db,
                     "CREATE INDEX IF NOT EXISTS " + q + fts_quote_name(table_name + "_key") +
                         " ON " + table + " USING backing_btree (path, chunk_no, bytes)"));
  return {};
}

FtsCursor::FtsCursor(const schema::IndexMethodConfiguration& cfg, ft::Schema schema,
                     ft::Field rowid_field,
                     std::vector<std::pair<schema::IndexColumn, ft::Field>> text_fields,
                     const std::map<std::string, float>& field_weights,
                     std::shared_ptr<CachedFtsDirectoryState> cached_directory_state)
    : schema_(std::move(schema)),
      rowid_field_(rowid_field),
      text_fields_(std::move(text_fields)),
      dir_table_name_(std::string(kFtsStoragePrefix) + cfg.index_name),
      cached_directory_state_(std::move(cached_directory_state)) {
  for (const auto& [column, field] : text_fields_) {
    default_fields_.push_back(field);
    if (auto it = field_weights.find(column.name); it != field_weights.end()) {
      field_boosts_.emplace_back(field, it->second);
    }
  }
}

VResult<io::IOResult<void>> FtsCursor::create(vdbe::ConnectionPort& conn, std::size_t db) {
  database_id_ = db;
  TRY(initialize_btree_storage_table(conn, db, dir_table_name_));
  return io::IOResult<void>();
}

VResult<io::IOResult<void>> FtsCursor::destroy(vdbe::ConnectionPort& conn, std::size_t db) {
  database_id_ = db;
  fts_debug("FTS destroy: dropping internal storage " + dir_table_name_);
  searcher_.reset();
  reader_.reset();
  writer_.reset();
  index_.reset();
  hybrid_directory_.reset();
  btree_cursor_.reset();
  {
    std::unique_lock lock(cached_directory_state_->mu);
    cached_directory_state_->cached.reset();
  }
  TRY(fts_run_nested(
      conn, db,
      "DROP TABLE IF EXISTS " + fts_qualifier(conn, db) + fts_quote_name(dir_table_name_)));
  // What the cursor held is gone with the storage.
  pending_docs_count_ = 0;
  flush_files_.clear();
  state_ = fts_state::Init{};
  return io::IOResult<void>();
}

// -- Read path ---------------------------------------------------------------

VResult<io::IOResult<void>> FtsCursor::open_read(vdbe::ConnectionPort& conn, std::size_t db) {
  database_id_ = db;
  for (;;) {
    if (fts_holds<fts_state::Ready>(state_)) return io::IOResult<void>();
    if (fts_holds<fts_state::Init>(state_)) {
      TRY_IO(open_init(conn, db));
    } else if (fts_holds<fts_state::RewindingCatalog>(state_)) {
      if (!btree_cursor_) return ombry::err(VarloError::internal("cursor not initialized"));
      TRY_IO(btree_cursor_->rewind());
      state_ = fts_state::LoadingCatalog{};
    } else if (fts_holds<fts_state::LoadingCatalog>(state_)) {
      TRY_IO(load_catalog(conn, db));
    } else if (fts_holds<fts_state::PreloadingEssentials>(state_)) {
      TRY(preload_essentials());
    } else if (fts_holds<fts_state::CreatingIndex>(state_)) {
      TRY(create_index());
    } else {
      return ombry::err(VarloError::internal("unexpected state in open_read"));
    }
  }
}

VResult<io::IOResult<void>> FtsCursor::open_init(vdbe::ConnectionPort& conn, std::size_t db) {
  connection_ = &conn;
  TRY(initialize_btree_storage_table(conn, db, dir_table_name_));
  if (!btree_cursor_) {
    auto pager = TRY(conn.get_pager_from_database_index(db));
    const std::string key_name = dir_table_name_ + "_key";
    auto schema = conn.schema(db);
    const schema::Index* key_index =
        schema ? schema->get_index(dir_table_name_, key_name) : nullptr;
    if (!key_index) {
      return ombry::err(VarloError::internal("index " + key_name + " for table " + dir_table_name_ +
                                             " not found"));
    }
    btree_root_page_ = key_index->root_page;
    btree_cursor_ = TRY(storage::btree::BTreeCursor::create_index(
        std::make_shared<storage::btree::PagerAdapter>(pager), *btree_root_page_,
        fts_storage_key_info()));
  }

  std::optional<HybridBTreeDirectory> cached;
  {
    std::shared_lock lock(cached_directory_state_->mu);
    if (cached_directory_state_->cached) cached = cached_directory_state_->cached->directory;
  }
  if (!cached) {
    state_ = fts_state::RewindingCatalog{};
    return io::IOResult<void>();
  }
  auto stale = [&] {
    fts_debug("FTS open_read: cached directory is stale (BTree diverged), reloading");
    std::unique_lock lock(cached_directory_state_->mu);
    cached_directory_state_->cached.reset();
    state_ = fts_state::RewindingCatalog{};
  };
  auto hot_meta = cached->hot_cache().peek(std::string(kFtsMetaJson));
  if (!hot_meta) {
    stale();
    return io::IOResult<void>();
  }
  // The stored copy of "meta.json", read straight from the key index.
  std::vector<std::uint8_t> stored;
  bool found = false;
  {
    auto validation = [&]() -> VResult<void> {
      io::IO& io = cached->pager()->io();
      auto c = TRY(storage::btree::BTreeCursor::create_index(
          std::make_shared<storage::btree::PagerAdapter>(cached->pager()),
          cached->btree_root_page(), fts_storage_key_info()));
      auto key = TRY(types::ImmutableRecord::from_values({types::ValueRef::text(kFtsMetaJson),
                                                          types::ValueRef::integer(0),
                                                          types::ValueRef::blob({})}));
      auto seek = TRY(io::block(
          io, [&] { return c->seek(types::SeekKey::index_key(key), types::SeekOp::ge(false)); }));
      if (seek == types::SeekResult::TryAdvance) TRY(io::block(io, [&] { return c->next(); }));
      if (seek == types::SeekResult::NotFound) return {};
      while (c->has_record()) {
        const types::ImmutableRecord* rec = TRY(io::block(io, [&] { return c->record(); }));
        if (!rec) break;
        auto values = TRY(rec->get_values());
        if (values.empty() || !values[0].is_text() || values[0].text_view() != kFtsMetaJson) break;
        if (values.size() < 3 || !values[2].is_blob()) {
          return ombry::err(VarloError::corrupt("FTS: malformed chunk record of meta.json"));
        }
        found = true;
        const auto bytes = values[2].bytes();
        stored.insert(stored.end(), bytes.begin(), bytes.end());
        TRY(io::block(io, [&] { return c->next(); }));
      }
      return {};
    }();
    // The engine's own error, kind and text unchanged: a damaged page or
    // chunk is a corrupt database, not ours.
    if (!validation.ok()) return ombry::err(validation.error());
  }
  const auto cached_bytes = hot_meta->as_span();
  if (found && std::equal(stored.begin(), stored.end(), cached_bytes.begin(), cached_bytes.end())) {
    fts_debug("FTS open_read: using cached directory (skipping catalog load)");
    hybrid_directory_ = HybridBTreeDirectory::sharing_caches_of(*cached);
    state_ = fts_state::CreatingIndex{};
    return io::IOResult<void>();
  }
  stale();
  return io::IOResult<void>();
}

VResult<io::IOResult<void>> FtsCursor::load_catalog(vdbe::ConnectionPort& conn, std::size_t db) {
  if (!btree_cursor_) return ombry::err(VarloError::internal("cursor not initialized"));
  auto& st = std::get<fts_state::LoadingCatalog>(state_);
  for (;;) {
    if (st.advancing) {
      TRY_IO(btree_cursor_->next());
      st.advancing = false;
    }
    if (!btree_cursor_->has_record()) break;
    const types::ImmutableRecord* rec = TRY_IO(btree_cursor_->record());
    st.advancing = true;
    if (!rec) continue;
    auto values = rec->get_values();
    if (!values.ok() || values.value().size() < 2 || !values.value()[0].is_text() ||
        !values.value()[1].is_integer()) {
      continue;
    }
    const auto& row = values.value();
    const std::string path(row[0].text_view());
    const FileCategory category = file_category_from_path(path);
    fts_state::CatalogChunk chunk;
    if (row.size() >= 3 && row[2].is_blob()) {
      chunk.size = row[2].bytes().size();
      if (category != FileCategory::SegmentData) {
        chunk.bytes.emplace(row[2].bytes().begin(), row[2].bytes().end());
      }
    }
    st.files[path].insert_or_assign(*row[1].as_integer(), std::move(chunk));
  }

  FtsCatalog catalog;
  std::vector<std::pair<std::string, ft::OwnedBytes>> hot;
  std::vector<std::string> preload;
  for (auto& [path, chunks] : st.files) {
    const FileCategory category = file_category_from_path(path);
    const std::int64_t h = chunks.rbegin()->first;
    std::uint64_t total = 0;
    for (const auto& [n, c] : chunks) total += c.size;
    if (category != FileCategory::SegmentData) {
      std::vector<std::uint8_t> whole;
      whole.reserve(total);
      bool complete = true;
      for (std::int64_t k = 0; k <= h && complete; ++k) {
        auto it = chunks.find(k);
        if (it == chunks.end() || !it->second.bytes) {
          complete = false;
        } else {
          whole.insert(whole.end(), it->second.bytes->begin(), it->second.bytes->end());
        }
      }
      if (complete) {
        hot.emplace_back(path, ft::OwnedBytes::from_vec(std::move(whole)));
      } else {
        preload.push_back(path);
      }
    }
    catalog.insert_or_assign(path,
                             FileMetadata{total, static_cast<std::uint64_t>(h + 1), category});
  }
  fts_debug("FTS LoadingCatalog: found " + std::to_string(catalog.size()) + " files, " +
            std::to_string(hot.size()) + " hot assembled, " + std::to_string(preload.size()) +
            " to preload");
  auto pager = TRY(conn.get_pager_from_database_index(db));
  if (!btree_root_page_) return ombry::err(VarloError::internal("btree_root_page not set"));
  hybrid_directory_.emplace(
      std::move(catalog),
      std::make_shared<LruCache<std::string>>(kFtsHotCacheBytes, std::move(hot)), std::move(pager),
      *btree_root_page_);
  if (preload.empty()) {
    state_ = fts_state::CreatingIndex{};
  } else {
    state_ = fts_state::PreloadingEssentials{std::move(preload), {}};
  }
  return io::IOResult<void>();
}

VResult<void> FtsCursor::preload_essentials() {
  if (!hybrid_directory_)
    return ombry::err(VarloError::internal("hybrid_directory not initialized"));
  auto& st = std::get<fts_state::PreloadingEssentials>(state_);
  while (!st.paths.empty()) {
    const std::string path = std::move(st.paths.back());
    st.paths.pop_back();
    auto loaded = hybrid_directory_->load_file_blocking(path);
    if (loaded.ok()) {
      hybrid_directory_->add_to_hot_cache(path, loaded.value());
      st.loaded.insert_or_assign(path, std::move(loaded).value());
      continue;
    }
    const ft::IoError& e = loaded.error();
    const FileCategory category = file_category_from_path(path);
    if (e.kind == ft::IoErrorKind::NotFound) {
      fts_debug("FTS: preload skipped (not found): " + path);
    } else if (category == FileCategory::Metadata) {
      return ombry::err(fts_engine_error("FTS: failed to preload metadata file " + path + ": ", e));
    } else {
      OMBRY_LOG(warn, kFtsLogTarget,
                "FTS: could not preload " + path + " (" +
                    std::string(file_category_name(category)) + "): " + e.message);
    }
  }
  fts_debug("FTS PreloadingEssentials: loaded " + std::to_string(st.loaded.size()) +
            " files into hot cache");
  state_ = fts_state::CreatingIndex{};
  return {};
}

VResult<void> FtsCursor::create_index() {
  if (!hybrid_directory_) return ombry::err(VarloError::internal("no directory initialized"));
  fts_debug("FTS CreatingIndex: " + hybrid_directory_->debug());
  const bool exists = hybrid_directory_->exists(std::string(kFtsMetaJson)).value();
  auto opened = exists ? ft::Index::open(hybrid_directory_->box_clone())
                       : ft::IndexBuilder().schema(schema_).create(hybrid_directory_->box_clone());
  if (!opened.ok()) return ombry::err(fts_engine_error("", opened.error()));
  ft::Index index = std::move(opened).value();
  ft::TokenizerManager tokenizers = index.tokenizers();
  tokenizers.register_analyzer("raw", ft::TextAnalyzer(ft::raw_tokenizer()));
  tokenizers.register_analyzer("simple", ft::TextAnalyzer(ft::simple_tokenizer()));
  tokenizers.register_analyzer("whitespace", ft::TextAnalyzer(ft::whitespace_tokenizer()));
  tokenizers.register_analyzer("ngram", ft::TextAnalyzer(ft::ngram_tokenizer(2, 3, false)));
  index_ = index;
  auto reader = index_->reader();
  if (!reader.ok()) return ombry::err(fts_engine_error("", reader.error()));
  reader_ = std::move(reader).value();
  searcher_ = reader_->searcher();
  {
    std::unique_lock lock(cached_directory_state_->mu);
    cached_directory_state_->cached = CachedFtsDirectory{*hybrid_directory_};
  }
  fts_debug("FTS CreatingIndex: cached directory for future queries");
  state_ = fts_state::Ready{};
  return {};
}

// -- Write path --------------------------------------------------------------

bool FtsCursor::in_flush_state() const {
  return state_.index() >= std::variant_size_v<FtsState> - 8;
}

VResult<io::IOResult<void>> FtsCursor::open_write(vdbe::ConnectionPort& conn, std::size_t db) {
  if (!connection_) connection_ = &conn;
  database_id_ = db;
  if (!fts_holds<fts_state::Ready>(state_)) TRY_IO(open_read(*connection_, db));
  if (writer_ || !index_) return io::IOResult<void>();
  ft::WriterOptions options;
  options.memory_budget_per_thread = 67108864;
  options.num_workers = 1;
  options.num_merge_threads = 4;
  auto writer = ft::IndexWriter::open(*index_, options);
  if (!writer.ok()) return ombry::err(fts_engine_error("", writer.error()));
  writer_ = std::move(writer).value();
  writer_->set_merge_policy(std::make_shared<ft::NoMergePolicy>());
  return io::IOResult<void>();
}

VResult<io::IOResult<void>> FtsCursor::count_operation() {
  ++pending_docs_count_;
  if (pending_docs_count_ >= kFtsBatchSize) return commit_and_flush_inner(false);
  return io::IOResult<void>();
}

VResult<io::IOResult<void>> FtsCursor::insert(std::span<const types::Value> values) {
  // A flush in progress belongs to the batch commit of this same insert,
  // repeated after its I/O: the document is already in.
  if (in_flush_state()) return flush_writes_internal();
  if (!writer_) {
    return ombry::err(VarloError::internal("FTS writer not initialized - call open_write first"));
  }
  if (values.empty()) return ombry::err(VarloError::internal("FTS insert requires at least rowid"));
  const auto rowid = values.back().as_integer();
  if (!rowid) return ombry::err(VarloError::internal("FTS rowid must be integer"));
  ft::CompactDoc doc;
  doc.add_i64(rowid_field_, *rowid);
  for (std::size_t i = 0; i + 1 < values.size() && i < text_fields_.size(); ++i) {
    if (values[i].is_text()) doc.add_text(text_fields_[i].second, values[i].as_ref().text_view());
  }
  auto added = writer_->add_document(std::move(doc));
  if (!added.ok()) return ombry::err(fts_engine_error("FTS add_document error: ", added.error()));
  return count_operation();
}

VResult<io::IOResult<void>> FtsCursor::remove(std::span<const types::Value> values) {
  if (!writer_) {
    return ombry::err(VarloError::internal("FTS writer not initialized - call open_write first"));
  }
  if (values.empty()) return ombry::err(VarloError::internal("FTS delete requires at least rowid"));
  const auto rowid = values.back().as_integer();
  if (!rowid) return ombry::err(VarloError::internal("FTS rowid must be integer"));
  // A term without a weight queues nothing; that is no failure.
  (void)writer_->delete_by_term(ft::Term::from_field_i64(rowid_field_, *rowid));
  return count_operation();
}

void FtsCursor::invalidate_cached_directory(const char* log_text) {
  std::unique_lock lock(cached_directory_state_->mu);
  if (cached_directory_state_->cached) {
    if (log_text) fts_debug(log_text);
    cached_directory_state_->cached.reset();
  }
}

VResult<io::IOResult<void>> FtsCursor::commit_and_flush_inner(bool force) {
  if (in_flush_state()) return flush_writes_internal();
  if (!force && pending_docs_count_ == 0) return io::IOResult<void>();
  if (writer_) {
    fts_debug("FTS commit_and_flush: committing " + std::to_string(pending_docs_count_) +
              " documents");
    auto committed = writer_->commit();
    if (!committed.ok())
      return ombry::err(fts_engine_error("FTS commit error: ", committed.error()));
    invalidate_cached_directory("FTS commit_and_flush: invalidating cached directory");
  }
  if (reader_) {
    auto reloaded = reader_->reload();
    if (!reloaded.ok()) {
      return ombry::err(fts_engine_error("FTS reader reload error: ", reloaded.error()));
    }
    searcher_ = reader_->searcher();
    query_parser_.reset();
  }
  pending_docs_count_ = 0;
  if (!hybrid_directory_) return io::IOResult<void>();
  flush_files_ = hybrid_directory_->take_pending_writes();
  if (flush_files_.empty()) return io::IOResult<void>();
  fts_debug("FTS commit_and_flush: flushing " + std::to_string(flush_files_.size()) +
            " files to BTree");
  write_index_ = 0;
  state_ = fts_state::FlushingWrites{0};
  return flush_writes_internal();
}

VResult<io::IOResult<void>> FtsCursor::flush_writes_internal() {
  namespace st = fts_state;
  using storage::btree::BTreeKey;
  for (;;) {
    if (fts_holds<st::Ready>(state_)) return io::IOResult<void>();
    if (!in_flush_state()) {
      return ombry::err(VarloError::internal("unexpected state in flush_writes_internal"));
    }
    if (auto* s = std::get_if<st::FlushingWrites>(&state_)) {
      if (write_index_ >= flush_files_.size()) {
        complete_flush();
        state_ = st::Ready{};
        return io::IOResult<void>();
      }
      const auto& [path, bytes] = flush_files_[write_index_];
      if (s->progress && *s->progress == 0) {
        state_ = st::DeletingOldChunks{path};
        continue;
      }
      const std::uint64_t c = s->progress.value_or(0);
      const std::uint64_t k = fts_chunk_count(bytes.len());
      if (k > 0 && c < k) {
        state_ = st::SeekingChunkSlot{c};
      } else {
        ++write_index_;
        s->progress = 0;
      }
      continue;
    }
    if (!btree_cursor_) return ombry::err(VarloError::internal("cursor not initialized"));
    auto& cursor = *btree_cursor_;
    if (auto* s = std::get_if<st::DeletingOldChunks>(&state_)) {
      if (!seek_key_) {
        fts_debug("FTS flush: deleting old chunks for path=" + s->path);
        seek_key_ = TRY(types::ImmutableRecord::from_values({types::ValueRef::text(s->path)}));
      }
      const auto r =
          TRY_IO(cursor.seek(types::SeekKey::index_key(*seek_key_), types::SeekOp::ge(false)));
      seek_key_.reset();
      std::string path = std::move(s->path);
      if (r == types::SeekResult::Found) {
        state_ = st::CheckingOldChunk{std::move(path)};
      } else if (r == types::SeekResult::NotFound) {
        state_ = st::FlushingWrites{std::nullopt};
      } else {
        state_ = st::AdvancingToOldChunk{std::move(path)};
      }
    } else if (auto* a = std::get_if<st::AdvancingToOldChunk>(&state_)) {
      TRY_IO(cursor.next());
      if (cursor.has_record()) {
        state_ = st::CheckingOldChunk{std::move(a->path)};
      } else {
        state_ = st::FlushingWrites{std::nullopt};
      }
    } else if (auto* b = std::get_if<st::AdvancingAfterDelete>(&state_)) {
      TRY_IO(cursor.next());
      if (cursor.has_record()) {
        state_ = st::CheckingOldChunk{std::move(b->path)};
      } else {
        state_ = st::FlushingWrites{std::nullopt};
      }
    } else if (auto* ch = std::get_if<st::CheckingOldChunk>(&state_)) {
      const types::ImmutableRecord* rec = TRY_IO(cursor.record());
      bool same = false;
      if (rec) {
        auto first = rec->get_value(0);
        if (first.ok() && (first.value().is_text() || first.value().is_blob())) {
          const auto b = first.value().bytes();
          same = std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == ch->path;
        }
      }
      if (same) {
        state_ = st::DeletingOldChunk{std::move(ch->path)};
      } else {
        state_ = st::FlushingWrites{std::nullopt};
      }
    } else if (auto* d = std::get_if<st::DeletingOldChunk>(&state_)) {
      TRY_IO(cursor.delete_entry());
      state_ = st::AdvancingAfterDelete{std::move(d->path)};
    } else if (auto* sk = std::get_if<st::SeekingChunkSlot>(&state_)) {
      const auto& [path, bytes] = flush_files_[write_index_];
      if (!seek_key_) {
        const std::size_t from = sk->n * kFtsChunkSize;
        const std::size_t to = std::min<std::size_t>(bytes.len(), from + kFtsChunkSize);
        seek_key_ = TRY(types::ImmutableRecord::from_values(
            {types::ValueRef::text(path),
             types::ValueRef::integer(static_cast<std::int64_t>(sk->n)),
             types::ValueRef::blob(bytes.as_span().subspan(from, to - from))}));
      }
      (void)TRY_IO(cursor.seek(types::SeekKey::index_key(*seek_key_), types::SeekOp::ge(false)));
      state_ = st::InsertingChunk{sk->n, std::move(*seek_key_)};
      seek_key_.reset();
    } else if (auto* in = std::get_if<st::InsertingChunk>(&state_)) {
      TRY_IO(cursor.insert(BTreeKey::index_key(in->row)));
      state_ = st::FlushingWrites{in->n + 1};
    }
  }
}

void FtsCursor::complete_flush() {
  if (!hybrid_directory_) return;
  const std::size_t n = hybrid_directory_->flushing_count();
  fts_debug("FTS complete_flush: clearing " + std::to_string(n) + " entries from flushing_writes");
  hybrid_directory_->clear_flushing_writes();
  flush_files_.clear();
  write_index_ = 0;
}

VResult<io::IOResult<void>> FtsCursor::pre_commit() {
  if (in_flush_state()) return flush_writes_internal();
  if (pending_docs_count_ != 0) {
    fts_debug("FTS pre_commit: flushing " + std::to_string(pending_docs_count_) +
              " pending documents");
    return commit_and_flush_inner(false);
  }
  return io::IOResult<void>();
}

VResult<io::IOResult<void>> FtsCursor::optimize(vdbe::ConnectionPort& conn, std::size_t db) {
  database_id_ = db;
  // The repetition of an optimize whose last flush waited for I/O finishes
  // that flush instead of merging again.
  if (in_flush_state()) return flush_writes_internal();
  if (pending_docs_count_ != 0) {
    OMBRY_LOG(info, kFtsLogTarget,
              "FTS optimize: flushing " + std::to_string(pending_docs_count_) +
                  " pending documents first");
    TRY_IO(commit_and_flush_inner(false));
  }
  if (!writer_) TRY_IO(open_write(conn, db));
  if (!index_) return ombry::err(VarloError::internal("FTS index not initialized"));
  if (!writer_) return ombry::err(VarloError::internal("FTS writer not initialized"));
  auto ids = index_->searchable_segment_ids();
  if (!ids.ok()) return ombry::err(fts_engine_error("FTS optimize: ", ids.error()));
  if (ids.value().size() <= 1) {
    fts_debug("FTS optimize: nothing to merge (" + std::to_string(ids.value().size()) +
              " segments)");
    return io::IOResult<void>();
  }
  fts_debug("FTS optimize: merging " + std::to_string(ids.value().size()) + " segments into one");
  auto merged = writer_->merge(ids.value());
  if (!merged.ok())
    return ombry::err(fts_engine_error("FTS optimize merge failed: ", merged.error()));
  if (merged.value()) {
    fts_debug("FTS optimize: merge completed, new segment has " +
              std::to_string(merged.value()->num_docs()) + " docs");
  } else {
    fts_debug("FTS optimize: merge was cancelled or no merge needed");
  }
  auto committed = writer_->commit();
  if (!committed.ok()) {
    return ombry::err(fts_engine_error("FTS optimize commit failed: ", committed.error()));
  }
  invalidate_cached_directory(nullptr);
  if (reader_) {
    auto reloaded = reader_->reload();
    if (!reloaded.ok()) {
      return ombry::err(fts_engine_error("FTS optimize reader reload: ", reloaded.error()));
    }
    searcher_ = reader_->searcher();
  }
  return commit_and_flush_inner(true);
}

FtsCursor::~FtsCursor() {
  if (std::uncaught_exceptions() > 0) return;
  if (!connection_) {
    if (pending_docs_count_ != 0) {
      OMBRY_LOG(warn, kFtsLogTarget,
                "FTS Drop: " + std::to_string(pending_docs_count_) +
                    " pending documents lost (no connection)");
    }
    return;
  }
  if (!in_flush_state() && pending_docs_count_ == 0) return;
  auto pager = connection_->get_pager_from_database_index(database_id_.value_or(0));
  if (!pager.ok()) return;
  // The connection's state covers the main database; an attached one that
  // is being written holds its own write lock.
  const auto tx =
      storage::TransactionState::decode(connection_->pager_connection().transaction_state_byte());
  const bool writing = (tx && tx->kind == storage::TransactionState::Kind::Write) ||
                       pager.value()->holds_write_lock();
  if (!writing) {
    // Nothing can take the work into a transaction any more.
    if (in_flush_state()) {
      OMBRY_LOG(error, kFtsLogTarget,
                "FTS Drop: in-progress flush abandoned (transaction already committed). "
                "pre_commit should have completed the flush.");
    } else {
      OMBRY_LOG(error, kFtsLogTarget,
                "FTS Drop: transaction already committed, cannot flush | pending_docs_count=" +
                    std::to_string(pending_docs_count_));
    }
    return;
  }
  io::IO& io = pager.value()->io();
  auto drive = [&] {
    for (;;) {
      auto r = flush_writes_internal();
      if (!r.ok()) {
        OMBRY_LOG(error, kFtsLogTarget, "FTS Drop: error during flush: " + r.error().to_string());
        return;
      }
      if (r.value().is_done()) return;
      auto waited = r.value().io().wait(io);
      if (!waited.ok()) {
        OMBRY_LOG(error, kFtsLogTarget,
                  "FTS Drop: IO error during flush: " + waited.error().to_string());
        return;
      }
    }
  };
  if (in_flush_state()) {
    fts_debug("FTS Drop: completing in-progress flush");
    drive();
    return;
  }
  if (writer_) {
    auto committed = writer_->commit();
    if (!committed.ok()) {
      OMBRY_LOG(error, kFtsLogTarget,
                "FTS Drop: failed to commit writer: " + committed.error().display());
      return;
    }
    invalidate_cached_directory("FTS Drop: invalidating cached directory");
  }
  pending_docs_count_ = 0;
  if (!hybrid_directory_) return;
  flush_files_ = hybrid_directory_->take_pending_writes();
  if (flush_files_.empty()) return;
  fts_debug("FTS Drop: blocking flush of " + std::to_string(flush_files_.size()) +
            " files to BTree");
  write_index_ = 0;
  state_ = fts_state::FlushingWrites{0};
  drive();
}

// -- Queries -----------------------------------------------------------------

VResult<io::IOResult<bool>> FtsCursor::query_start(std::span<const types::Value> values) {
  if (!searcher_) {
    return ombry::err(VarloError::internal("FTS searcher not initialized - call open_read first"));
  }
  if (values.empty())
    return ombry::err(VarloError::internal("FTS query_start: missing pattern id"));
  const auto p = values[0].as_integer();
  const std::uint64_t pattern = p ? static_cast<std::uint64_t>(*p) : 0;
  pattern_idx_ = static_cast<std::size_t>(pattern);
  if (values.size() < 2 || !values[1].is_text()) {
    return ombry::err(VarloError::internal("FTS query must be text"));
  }
  std::int64_t limit = 10;
  if (pattern > 6) {
    fts_debug("FTS query_start: unknown pattern " + std::to_string(pattern));
  } else if (pattern == 0 || pattern == 1 || pattern == 3 || pattern == 5) {
    if (values.size() < 3) {
      fts_debug("FTS query_start: LIMIT pattern but no limit value provided, using default 10");
    } else if (auto l = values[2].as_integer()) {
      limit = *l;
    } else {
      fts_debug("FTS query_start: LIMIT value is not an integer, using default 10");
    }
  } else {
    limit = 1000000;
  }
  if (!query_parser_) {
    if (!index_) return ombry::err(VarloError::internal("FTS index not initialized"));
    query_parser_.emplace(index_->schema(), default_fields_, index_->tokenizers());
    for (const auto& [field, boost] : field_boosts_) query_parser_->set_field_boost(field, boost);
  }
  auto query = query_parser_->parse_query(values[1].as_ref().text_view());
  if (!query.ok()) {
    return ombry::err(fts_query_error(query.error()));
  }
  if (limit == 0) {
    results_.clear();
    position_ = 0;
    return io::IOResult<bool>(false);
  }
  if (limit < 0) limit = 1000000;
  auto hits = searcher_->search_with_statistics_provider(
      *query.value(), ft::TopDocs::with_limit(static_cast<std::size_t>(limit)), *searcher_);
  if (!hits.ok()) return ombry::err(fts_engine_error("FTS search error: ", hits.error()));
  results_.clear();
  position_ = 0;
  std::map<std::uint32_t, std::vector<std::pair<float, ft::DocAddress>>> by_segment;
  for (const auto& [score, address] : hits.value()) {
    by_segment[address.segment_ord].emplace_back(score, address);
  }
  for (const auto& [ord, group] : by_segment) {
    auto column = searcher_->segment_reader(ord).fast_fields().i64("rowid");
    if (!column.ok()) return ombry::err(fts_engine_error("FTS fast field error: ", column.error()));
    for (const auto& [score, address] : group) {
      auto rows = column.value().values_for_doc(address.doc_id);
      if (rows.empty()) {
        return ombry::err(VarloError::internal("FTS: rowid fast field missing value"));
      }
      results_.push_back(FtsHit{score, address, *rows.begin()});
    }
  }
  std::stable_sort(results_.begin(), results_.end(),
                   [](const FtsHit& a, const FtsHit& b) { return a.score > b.score; });
  return io::IOResult<bool>(!results_.empty());
}

VResult<io::IOResult<bool>> FtsCursor::query_next() {
  if (position_ < results_.size()) {
    ++position_;
    return io::IOResult<bool>(position_ < results_.size());
  }
  return io::IOResult<bool>(false);
}

VResult<io::IOResult<types::Value>> FtsCursor::query_column(std::size_t column) {
  if (column != 0) return ombry::err(VarloError::internal("FTS: only column 0 supported"));
  if (position_ >= results_.size()) {
    return ombry::err(VarloError::internal("FTS: query_column out of bounds"));
  }
  if (pattern_idx_ == 5 || pattern_idx_ == 6)
    return io::IOResult<types::Value>(types::Value::integer(1));
  const float score = results_[position_].score;
  if (std::isnan(score)) return io::IOResult<types::Value>(types::Value::null());
  return io::IOResult<types::Value>(types::Value::from_f64(static_cast<double>(score)));
}

VResult<io::IOResult<std::optional<std::int64_t>>> FtsCursor::query_rowid() {
  if (position_ < results_.size()) {
    return io::IOResult<std::optional<std::int64_t>>(
        std::optional<std::int64_t>(results_[position_].rowid));
  }
  return io::IOResult<std::optional<std::int64_t>>(std::optional<std::int64_t>());
}

std::optional<std::pair<double, std::uint64_t>> FtsCursor::estimate_cost(std::size_t pattern,
                                                                         double table_rows) {
  const double w = (pattern == 0 || pattern == 1 || pattern == 3 || pattern == 5) ? 0.5 : 1.0;
  const double raw = std::max(0.01 * table_rows, 1.0);
  std::uint64_t rows = 1;
  if (!std::isnan(raw)) {
    rows = raw >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(raw);
  }
  const double cost =
      (10.0 * std::log(std::max(table_rows, 1.0)) + 0.1 * static_cast<double>(rows)) * w;
  return std::make_pair(cost, rows);
}

}  // namespace qorda_core::index_method
