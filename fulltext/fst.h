// Finite-state transducers: ordered maps from byte keys to u64 outputs in one
// compact image whose shared prefixes and suffixes are stored once.
//
// Image: u64 version (2), u64 type code, node bytes (children before parents,
// the root last), u64 key count, u64 root address; all little-endian. A node
// is read backwards from its state byte. `FstBuilder` writes the image in one
// pass from strictly increasing keys; `Fst` reads it in place. Every read of
// `Fst` stays inside the image: targets strictly decrease along a path and a
// node that would reach outside the node area counts as damaged, which ends a
// lookup with nothing and a stream with its end (`damaged()` then says so).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/error.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

struct FstError {
  enum class Kind : uint8_t { UnsupportedVersion, NotAnFst, DuplicateKey, OutOfOrder, Io };
  Kind kind;
  uint64_t expected = 0;
  uint64_t got = 0;
  std::vector<uint8_t> key;
  std::vector<uint8_t> previous;
  std::optional<IoError> io;

  std::string text() const;
  std::string debug() const;
  // How callers carry it: an I/O error of kind other with the text.
  IoError to_io() const;
};

// Keys in messages: text when valid UTF-8, else the list of byte values.
std::string display_key(std::span<const uint8_t> key);

class FstBuilder {
 public:
  // Writes the header into `out`, which must outlive the builder.
  static Result<FstBuilder, FstError> create(Write& out, uint64_t type_code = 0);
  FstBuilder(FstBuilder&&) noexcept;
  FstBuilder& operator=(FstBuilder&&) noexcept;
  ~FstBuilder();

  Result<void, FstError> insert(std::span<const uint8_t> key, uint64_t output);
  // Freezes every node and writes the trailer; the builder is spent after it.
  Result<void, FstError> finish();
  uint64_t bytes_written() const;

  struct Impl;

 private:
  explicit FstBuilder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds an image in memory from sorted (key, output) pairs.
Result<std::vector<uint8_t>, FstError> build_fst(
    const std::vector<std::pair<std::string, uint64_t>>& sorted);

// The automaton a stream runs in step with its walk.
class Automaton {
 public:
  using State = uint64_t;
  virtual ~Automaton() = default;
  virtual State start() const = 0;
  virtual State accept(State s, uint8_t byte) const = 0;
  virtual bool is_match(State s) const = 0;
  virtual bool is_alive(State s) const = 0;
};

// Matches every key.
class AlwaysMatch final : public Automaton {
 public:
  State start() const override { return 0; }
  State accept(State, uint8_t) const override { return 0; }
  bool is_match(State) const override { return true; }
  bool is_alive(State) const override { return true; }
};

struct Bound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;
  static Bound unbounded() { return {}; }
  static Bound included(std::span<const uint8_t> k) {
    return {Kind::Included, {k.begin(), k.end()}};
  }
  static Bound excluded(std::span<const uint8_t> k) {
    return {Kind::Excluded, {k.begin(), k.end()}};
  }
};

// Anything that yields (key, value) pairs in increasing key order; the key
// stays valid until the next call.
class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual std::optional<std::pair<std::span<const uint8_t>, uint64_t>> next() = 0;
};

class FstStream;

class Fst {
 public:
  static Result<Fst, FstError> open(OwnedBytes image);

  uint64_t version() const { return version_; }
  uint64_t type_code() const { return type_; }
  uint64_t len() const { return num_keys_; }
  uint64_t root_addr() const { return root_; }
  const OwnedBytes& bytes() const { return data_; }

  std::optional<uint64_t> get(std::span<const uint8_t> key) const;
  std::optional<uint64_t> get(std::string_view key) const {
    return get(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }
  std::optional<uint64_t> empty_final_output() const;

  // A stream over [min, max] as the bounds say, filtered by the automaton
  // (which must outlive the stream); null means every key.
  std::unique_ptr<FstStream> stream(Bound min = {}, Bound max = {},
                                    const Automaton* automaton = nullptr) const;

  struct Node;
  std::optional<Node> node(uint64_t addr) const;

 private:
  Fst() = default;
  OwnedBytes data_;
  uint64_t version_ = 0, type_ = 0, num_keys_ = 0, root_ = 0;
};

struct Fst::Node {
  enum class Kind : uint8_t { Empty, OneTransNext, OneTrans, AnyTrans };
  Kind kind = Kind::Empty;
  uint64_t addr = 0;
  uint64_t start = 0;
  bool is_final = false;
  uint64_t final_output = 0;
  uint32_t ntrans = 0;
  uint8_t t = 0, o = 0;
  uint8_t single_input = 0;
  uint64_t single_output = 0;
  uint64_t single_delta = 0;
  uint64_t in_start = 0, del_start = 0, out_start = 0, index_start = 0;
  bool has_index = false;

  struct Trans {
    uint8_t input;
    uint64_t output;
    uint64_t addr;  // UINT64_MAX for a damaged target
  };
  Trans transition(const uint8_t* data, uint32_t i) const;
  uint8_t input(const uint8_t* data, uint32_t i) const;
  std::optional<uint32_t> find_input(const uint8_t* data, uint8_t b) const;
};

class FstStream final : public Streamer {
 public:
  std::optional<std::pair<std::span<const uint8_t>, uint64_t>> next() override;
  bool damaged() const { return damaged_; }

 private:
  friend class Fst;
  struct State {
    Fst::Node node;
    uint32_t trans;
    uint64_t out;
    Automaton::State aut;
  };
  FstStream(const Fst& fst, Bound min, Bound max, const Automaton* aut);
  void seek_min(const Bound& min);
  bool exceeded() const;

  Fst fst_;
  AlwaysMatch always_;
  const Automaton* aut_;
  std::optional<uint64_t> empty_output_;
  Bound max_;
  std::vector<State> stack_;
  std::vector<uint8_t> key_;
  bool damaged_ = false;
};

// Merges several streamers: each key once, with (stream index, value) of
// every stream that holds it, in increasing value order.
class FstUnion {
 public:
  struct IndexedValue {
    size_t index;
    uint64_t value;
    bool operator==(const IndexedValue&) const = default;
  };
  explicit FstUnion(std::vector<std::unique_ptr<Streamer>> streams);
  std::optional<std::pair<std::span<const uint8_t>, std::span<const IndexedValue>>> next();

 private:
  struct Slot {
    size_t index;
    std::vector<uint8_t> key;
    uint64_t output;
  };
  void refill(Slot slot);
  std::vector<std::unique_ptr<Streamer>> streams_;
  std::vector<Slot> heap_;
  std::optional<Slot> current_;
  std::vector<IndexedValue> values_;
};

}  // namespace ombry::fulltext
