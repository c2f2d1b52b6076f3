// The argument cache of the JSON functions: the last four documents a run
// converted, each under the SQL value it came from, so the same column value
// read by several extractions in a row, or the same document on every row,
// is parsed once. One cache belongs to one run (its program state) on one
// thread; it is emptied when the run is reset.
//
// A key matches only a value that converts to the same document: the same
// kind and the same bytes, an integer only an equal integer and a real only
// the same real (1 and 1.0 are different documents, [1] and [1.0]).
//
// Beside the documents it keeps the last path texts parsed in the run, since
// a statement hands the same path literals to every row.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/core/json/jsonb.h"
#include "engine/core/types/value.h"
#include "engine/core/vdbe/function.h"

namespace qorda_core::json {

class JsonCache final : public vdbe::JsonCacheBase {
 public:
  static constexpr std::size_t kEntries = 4;

  // The cached document of `key`, refreshed as the latest used; null on a
  // miss. The bytes stay valid until the next insert or reset.
  const Bytes* lookup(const types::ValueRef& key);
  // Stores `doc` under a copy of `key`, in a free entry or in place of the
  // least recently used one (the lowest index among equally old ones).
  const Bytes& insert(const types::ValueRef& key, Bytes doc);
  void reset() override;
  // An empty buffer with room, the bytes of the last document an insert
  // replaced: the next conversion writes into it instead of allocating.
  Bytes take_spare() { return std::move(spare_); }

  std::size_t size() const { return count_; }

  static constexpr std::size_t kPaths = 8;
  // The parsed path of `text`, or null; valid until the next insert_path.
  // `key`: the path of `text` taken as one object key (the right operand
  // of ->), kept apart from the path that parsing `text` gives.
  const JsonPath* path(std::string_view text, bool key = false) const;
  // Keeps `path` under `text`, in place of the oldest kept path.
  const JsonPath& insert_path(std::string_view text, JsonPath path, bool key = false);

 private:
  struct Entry {
    types::ValueKind kind = types::ValueKind::Null;
    std::uint64_t number = 0;  // an integer's value or a real's bits
    bool integer = false;
    std::string bytes;  // text or blob bytes
    Bytes doc;
    std::uint64_t age = 0;
    bool matches(const types::ValueRef& v) const;
  };
  std::array<Entry, kEntries> entries_;
  Bytes spare_;
  std::size_t count_ = 0;
  std::uint64_t counter_ = 0;
  struct KeptPath {
    std::string text;
    JsonPath path;
    bool key = false;
  };
  std::array<KeptPath, kPaths> paths_;
  std::size_t path_count_ = 0;
  std::size_t path_next_ = 0;  // the slot the next path takes once all are used
};

// A converted document: a view of the cached bytes, or bytes of its own
// when there is no cache to keep them.
class CachedDocument {
 public:
  explicit CachedDocument(const Bytes* cached) : cached_(cached) {}
  explicit CachedDocument(Bytes own) : own_(std::move(own)) {}
  View view() const { return cached_ ? View(*cached_) : View(own_); }
  // A copy the caller may edit; the cached bytes are never changed.
  Bytes copy() const { return cached_ ? *cached_ : own_; }

 private:
  const Bytes* cached_ = nullptr;
  Bytes own_;
};

// The document of `v` converted in document mode, through the run's cache
// when `cell` is given; a failed conversion is returned and stores nothing.
VResult<CachedDocument> cached_document(vdbe::JsonCacheCell* cell, const types::ValueRef& v);

// The path of `text` parsed, from the run's cache when `cell` is given, else
// into `own`; a malformed path is returned as the parser's error.
VResult<const JsonPath*> cached_path(vdbe::JsonCacheCell* cell, std::string_view text,
                                     JsonPath& own);
// The path of the one object key `key` (the right operand of -> given as a
// key), kept the same way but apart from parsed path texts: the same text
// given to json_extract must still be refused as a path.
const JsonPath* cached_key_path(vdbe::JsonCacheCell* cell, std::string_view key, JsonPath& own);

}  // namespace qorda_core::json
