#include "fulltext/composite_file.h"

#include "fulltext/vint.h"

namespace ombry::fulltext {

CountingWriter& CompositeWrite::start_section(Field field, size_t index) {
  FileAddr addr{field, index};
  for (const auto& [a, _] : offsets_) {
    if (a == addr) fatal("assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  }
  offsets_.emplace_back(addr, write_->bytes_written());
  return *write_;
}

Result<void, IoError> CompositeWrite::close() {
  std::vector<uint8_t> table;
  VInt::serialize_into_vec(offsets_.size(), table);
  uint64_t prev = 0;
  for (const auto& [addr, start] : offsets_) {
    VInt::serialize_into_vec(start - prev, table);
    append_u32_le(table, addr.field);
    VInt::serialize_into_vec(addr.index, table);
    prev = start;
  }
  append_u32_le(table, static_cast<uint32_t>(table.size()));
  TRY(write_->write_all(table));
  TRY(write_->flush());
  return terminate(std::move(write_));
}

CompositeFile CompositeFile::empty() { return CompositeFile(FileSlice::empty(), {}); }

Result<CompositeFile, IoError> CompositeFile::open(const FileSlice& data) {
  const size_t len = data.len();
  if (len < 4) {
    return err(IoError::invalid_data("composite file of " + std::to_string(len) +
                                     " bytes lacks its table length"));
  }
  OwnedBytes tail = TRY(data.read_bytes_slice({len - 4, len}));
  if (tail.len() != 4) return err(fill_error());
  const uint64_t t = load_u32_le(tail.data());
  if (t > len - 4) {
    return err(IoError::invalid_data("composite file table of " + std::to_string(t) +
                                     " bytes exceeds the file of " + std::to_string(len) +
                                     " bytes"));
  }
  const size_t table_start = len - 4 - static_cast<size_t>(t);
  OwnedBytes table = TRY(data.read_bytes_slice({table_start, len - 4}));
  ByteReader r(table.as_span());
  const uint64_t n = TRY(VInt::deserialize(r));
  std::vector<std::pair<FileAddr, uint64_t>> entries;
  // Every entry takes at least 6 bytes; a count beyond that fails at the
  // first read past the table, so only the reservation needs a cap.
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(n, r.remaining() / 6)));
  uint64_t offset = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t delta = TRY(VInt::deserialize(r));
    const uint32_t field = TRY(r.read_u32());
    const uint64_t index = TRY(VInt::deserialize(r));
    if (delta > table_start - offset) {
      return err(IoError::invalid_data("composite file section " + std::to_string(i) +
                                       " starts beyond the table"));
    }
    offset += delta;
    entries.push_back({FileAddr{field, static_cast<size_t>(index)}, offset});
  }
  std::unordered_map<FileAddr, ByteRange, FileAddrHash> map;
  for (size_t i = 0; i < entries.size(); ++i) {
    uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    // Deltas are unsigned and bounded above, so start <= end <= table_start.
    map[entries[i].first] =
        ByteRange{static_cast<size_t>(entries[i].second), static_cast<size_t>(end)};
  }
  return CompositeFile(data.slice_to(table_start), std::move(map));
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(Field field, size_t index) const {
  auto it = offsets_.find(FileAddr{field, index});
  if (it == offsets_.end()) return std::nullopt;
  return body_.sub_slice(it->second.start, it->second.end);
}

}  // namespace ombry::fulltext
