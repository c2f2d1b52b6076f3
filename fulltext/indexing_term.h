// In-memory terms of a segment being written: field id (u32 big-endian),
// for JSON fields a per-segment unordered path id (u32 big-endian) and the
// leaf's type code, then the value bytes as in `Term`. `PathToUnorderedId`
// numbers JSON paths in order of first appearance; at finalization they
// become ordered ids, the rank of each path in byte order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "fulltext/composite_file.h"

namespace ombry::fulltext {

class IndexingTerm {
 public:
  IndexingTerm() : bytes_(4, 0) {}
  void set_field(Field f) {
    bytes_.resize(std::max<size_t>(bytes_.size(), 4));
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<uint8_t>(f >> (8 * (3 - i)));
  }
  Field field() const {
    return (Field{bytes_[0]} << 24) | (Field{bytes_[1]} << 16) | (Field{bytes_[2]} << 8) |
           bytes_[3];
  }
  void truncate_to_field() { bytes_.resize(4); }
  void truncate(size_t len) { bytes_.resize(len); }
  void append_path_id(uint32_t id) { append_u32_be(id); }
  void append_type_and_i64(int64_t v);
  void append_type_and_f64(double v);
  void append_bytes(std::span<const uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void push(uint8_t b) { bytes_.push_back(b); }
  size_t len() const { return bytes_.size(); }
  std::span<const uint8_t> serialized() const { return bytes_; }
  std::span<const uint8_t> value_bytes() const { return std::span(bytes_).subspan(4); }

 private:
  void append_u32_be(uint32_t v) {
    for (int i = 3; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

class PathToUnorderedId {
 public:
  uint32_t get_or_allocate_unordered_id(const std::string& path);
  size_t len() const { return map_.size(); }
  // Indexed by unordered id: the ordered id (the path's rank in byte order).
  std::vector<uint32_t> unordered_id_to_ordered_id() const;
  // Entry k is the path of ordered id k.
  std::vector<std::string> ordered_id_to_path() const;

 private:
  struct Fnv {
    size_t operator()(const std::string& s) const;
  };
  std::unordered_map<std::string, uint32_t, Fnv> map_;
};

}  // namespace ombry::fulltext
