#include "engine/core/json/cache.h"

#include <bit>
#include <cstring>

#include "engine/core/json/functions.h"

namespace qorda_core::json {

bool JsonCache::Entry::matches(const types::ValueRef& v) const {
  if (v.kind() != kind) return false;
  switch (kind) {
    case types::ValueKind::Null:
      return true;
    case types::ValueKind::Numeric: {
      const auto n = v.as_numeric();
      if (n.is_integer() != integer) return false;
      return integer ? static_cast<std::uint64_t>(n.as_integer()) == number
                     : std::bit_cast<std::uint64_t>(n.as_float()) == number;
    }
    case types::ValueKind::Text:
    case types::ValueKind::Blob: {
      const auto b = v.bytes();
      return b.size() == bytes.size() &&
             (b.empty() || std::memcmp(b.data(), bytes.data(), b.size()) == 0);
    }
  }
  return false;
}

const Bytes* JsonCache::lookup(const types::ValueRef& key) {
  // The latest filled entries first: a document used on every row is
  // usually the one filled last.
  for (std::size_t i = count_; i-- > 0;) {
    Entry& e = entries_[i];
    if (!e.matches(key)) continue;
    e.age = counter_++;
    return &e.doc;
  }
  return nullptr;
}

const Bytes& JsonCache::insert(const types::ValueRef& key, Bytes doc) {
  std::size_t slot = 0;
  if (count_ < kEntries) {
    slot = count_++;
  } else {
    for (std::size_t i = 1; i < kEntries; ++i) {
      if (entries_[i].age < entries_[slot].age) slot = i;
    }
  }
  Entry& e = entries_[slot];
  e.kind = key.kind();
  e.integer = false;
  e.number = 0;
  e.bytes.clear();
  if (key.is_numeric()) {
    const auto n = key.as_numeric();
    e.integer = n.is_integer();
    e.number = e.integer ? static_cast<std::uint64_t>(n.as_integer())
                         : std::bit_cast<std::uint64_t>(n.as_float());
  } else if (key.is_text() || key.is_blob()) {
    const auto b = key.bytes();
    e.bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // The replaced document's room is kept for the next conversion.
  spare_ = std::move(e.doc);
  spare_.clear();
  e.doc = std::move(doc);
  e.age = counter_++;
  return e.doc;
}

void JsonCache::reset() {
  count_ = 0;
  counter_ = 0;
  path_count_ = 0;
  path_next_ = 0;
}

const JsonPath* JsonCache::path(std::string_view text, bool key) const {
  for (std::size_t i = 0; i < path_count_; ++i) {
    if (paths_[i].key == key && paths_[i].text == text) return &paths_[i].path;
  }
  return nullptr;
}

const JsonPath& JsonCache::insert_path(std::string_view text, JsonPath path, bool key) {
  std::size_t slot = path_count_;
  if (path_count_ < kPaths) {
    ++path_count_;
  } else {
    slot = path_next_;
    path_next_ = (path_next_ + 1) % kPaths;
  }
  paths_[slot].text.assign(text);
  paths_[slot].path = std::move(path);
  paths_[slot].key = key;
  return paths_[slot].path;
}

namespace {

JsonCache& cache_of(vdbe::JsonCacheCell& cell) {
  if (!cell.cache) cell.cache = std::make_unique<JsonCache>();
  // Only this library fills the cell.
  return *static_cast<JsonCache*>(cell.cache.get());
}

}  // namespace

VResult<CachedDocument> cached_document(vdbe::JsonCacheCell* cell, const types::ValueRef& v) {
  if (!cell) return CachedDocument(TRY(to_jsonb(v, ConvertMode::Document)));
  JsonCache* cache = &cache_of(*cell);
  if (const Bytes* hit = cache->lookup(v)) return CachedDocument(hit);
  Bytes doc = cache->take_spare();
  TRY(document_into(v, doc));
  return CachedDocument(&cache->insert(v, std::move(doc)));
}

VResult<const JsonPath*> cached_path(vdbe::JsonCacheCell* cell, std::string_view text,
                                     JsonPath& own) {
  if (!cell) {
    own = TRY(parse_path(text));
    return &own;
  }
  JsonCache& cache = cache_of(*cell);
  if (const JsonPath* kept = cache.path(text)) return kept;
  return &cache.insert_path(text, TRY(parse_path(text)));
}

const JsonPath* cached_key_path(vdbe::JsonCacheCell* cell, std::string_view key, JsonPath& own) {
  const auto build = [&](JsonPath& p) {
    p.elements.clear();
    p.elements.push_back({});
    PathElement e;
    e.kind = PathElement::Kind::Key;
    e.key = std::string(key);
    p.elements.push_back(std::move(e));
  };
  if (!cell) {
    build(own);
    return &own;
  }
  JsonCache& cache = cache_of(*cell);
  if (const JsonPath* kept = cache.path(key, true)) return kept;
  JsonPath p;
  build(p);
  return &cache.insert_path(key, std::move(p), true);
}

}  // namespace qorda_core::json
