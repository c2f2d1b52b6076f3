#include "fulltext/indexing_term.h"

#include <algorithm>

#include "fulltext/term.h"

namespace ombry::fulltext {

void IndexingTerm::append_type_and_i64(int64_t v) {
  bytes_.push_back('i');
  uint64_t u = i64_to_u64(v);
  for (int i = 7; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void IndexingTerm::append_type_and_f64(double v) {
  bytes_.push_back('f');
  uint64_t u = f64_to_u64(v);
  for (int i = 7; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

size_t PathToUnorderedId::Fnv::operator()(const std::string& s) const {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  h = (h ^ 0xFF) * 0x100000001b3ull;
  return static_cast<size_t>(h);
}

uint32_t PathToUnorderedId::get_or_allocate_unordered_id(const std::string& path) {
  auto it = map_.find(path);
  if (it != map_.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(map_.size());
  map_.emplace(path, id);
  return id;
}

std::vector<uint32_t> PathToUnorderedId::unordered_id_to_ordered_id() const {
  std::vector<std::pair<std::string_view, uint32_t>> pairs(map_.begin(), map_.end());
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint32_t> out(pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) out[pairs[k].second] = static_cast<uint32_t>(k);
  return out;
}

std::vector<std::string> PathToUnorderedId::ordered_id_to_path() const {
  std::vector<std::string> out;
  for (const auto& [p, _] : map_) out.push_back(p);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ombry::fulltext
