// Arbitrary bytes as one term's postings: the first bytes choose the
// document frequency and the record options, the rest is the term's range.
// Iterating, seeking and reading positions end or fail, never read outside.
#include <cstddef>
#include <cstdint>

#include "fulltext/postings_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  if (size < 4) return 0;
  const uint32_t doc_freq = (uint32_t{data[0]} | (uint32_t{data[1]} << 8)) % 2000;
  const auto field = static_cast<IndexRecordOption>(data[2] % 3);
  const auto requested = static_cast<IndexRecordOption>((data[2] / 3) % 3);
  const uint8_t split = data[3];
  std::vector<uint8_t> rest(data + 4, data + size);
  const size_t cut = std::min<size_t>(split, rest.size());
  auto postings = OwnedBytes::from_vec(std::vector<uint8_t>(rest.begin() + cut, rest.end()));
  auto positions = OwnedBytes::from_vec(std::vector<uint8_t>(rest.begin(), rest.begin() + cut));
  std::optional<PositionReader> pos;
  if (field == IndexRecordOption::WithFreqsAndPositions) {
    auto r = PositionReader::open(positions);
    if (r.ok()) pos = std::move(*r);
  }
  SegmentPostings p(BlockSegmentPostings::open(doc_freq, postings, field, requested),
                    std::move(pos));
  uint32_t prev = 0;
  bool first = true;
  std::vector<uint32_t> buf;
  for (int steps = 0; p.doc() != kTerminated && steps < 5000; ++steps) {
    if (!first && p.doc() <= prev) __builtin_trap();
    first = false;
    prev = p.doc();
    (void)p.term_freq();
    buf.clear();
    if (!p.append_positions_with_offset(0, buf).ok()) break;
    p.advance();
  }
  SegmentPostings s(BlockSegmentPostings::open(doc_freq, postings, field, requested), {});
  uint32_t target = 0;
  while (target < kTerminated) {
    const uint32_t d = s.seek(target);
    if (d < target) __builtin_trap();
    if (d == kTerminated) break;
    target = d + 1 + (d % 97);
  }
  return 0;
}
