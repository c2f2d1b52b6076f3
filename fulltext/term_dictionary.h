// One field's term dictionary: an FST from term bytes to term ordinals, the
// term info store, then u64 store size, u32 dictionary version (1) and u32
// dictionary type (1, FST). Readers open it in place; every trailer length
// is checked against the file first. `TermMerger` walks several
// dictionaries in step, each distinct key once.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/fst.h"
#include "fulltext/term_info_store.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

class TermDictionaryBuilder {
 public:
  // Writes into `out`, which must outlive the builder.
  static Result<TermDictionaryBuilder, IoError> create(Write& out);
  // Starts a term; keys must be strictly increasing.
  Result<void, IoError> insert_key(std::span<const uint8_t> key);
  // The value of the term started last.
  void insert_value(const TermInfo& info) { store_.write_term_info(info); }
  Result<void, IoError> insert(std::span<const uint8_t> key, const TermInfo& info) {
    TRY(insert_key(key));
    insert_value(info);
    return {};
  }
  Result<void, IoError> finish();

 private:
  TermDictionaryBuilder(Write& out, FstBuilder fst) : out_(&out), fst_(std::move(fst)) {}
  Write* out_;
  FstBuilder fst_;
  TermInfoStoreWriter store_;
  uint64_t ord_ = 0;
};

class TermStreamer;

class TermDictionary {
 public:
  static Result<TermDictionary, IoError> open(const FileSlice& file);
  // The dictionary of no terms; never fails.
  static TermDictionary empty();

  uint64_t num_terms() const { return store_->num_terms(); }
  std::optional<uint64_t> term_ord(std::span<const uint8_t> key) const { return fst_->get(key); }
  Result<TermInfo, IoError> term_info_from_ord(uint64_t ord) const { return store_->get(ord); }
  // Nothing when the term is absent.
  Result<std::optional<TermInfo>, IoError> get(std::span<const uint8_t> key) const;

  TermStreamer stream(Bound min = {}, Bound max = {}, const Automaton* aut = nullptr) const;
  const Fst& fst() const { return *fst_; }

 private:
  static Result<TermDictionary, IoError> open_inner(const FileSlice& inner);
  std::shared_ptr<const Fst> fst_;
  std::shared_ptr<const TermInfoStore> store_;
};

// The 63-byte inner dictionary of zero terms.
const std::vector<uint8_t>& empty_term_dict_file();

class TermStreamer {
 public:
  // False at the end, or when a term's info is damaged (then error() says why).
  bool advance();
  std::span<const uint8_t> key() const { return key_; }
  uint64_t term_ord() const { return ord_; }
  const TermInfo& value() const { return info_; }
  const std::optional<IoError>& error() const { return error_; }
  FstStream& fst_stream() { return *stream_; }

 private:
  friend class TermDictionary;
  friend class TermMerger;
  TermStreamer(TermDictionary dict, std::unique_ptr<FstStream> s)
      : dict_(std::move(dict)), stream_(std::move(s)) {
    key_.reserve(100);
  }
  TermDictionary dict_;
  std::unique_ptr<FstStream> stream_;
  std::vector<uint8_t> key_;
  uint64_t ord_ = 0;
  TermInfo info_;
  std::optional<IoError> error_;
};

class TermMerger {
 public:
  explicit TermMerger(std::vector<TermStreamer> inputs);
  bool advance();
  std::span<const uint8_t> key() const { return key_; }
  // (input index, term ordinal in that input), by increasing input index.
  const std::vector<FstUnion::IndexedValue>& current() const { return current_; }
  const TermDictionary& dictionary(size_t input) const { return dicts_[input]; }

 private:
  std::vector<TermDictionary> dicts_;
  std::unique_ptr<FstUnion> union_;
  std::vector<uint8_t> key_;
  std::vector<FstUnion::IndexedValue> current_;
};

}  // namespace ombry::fulltext
