#include "fulltext/columnar_reader.h"

#include <cstring>

#include "fulltext/json_util.h"

namespace ombry::fulltext::columnar {

std::vector<uint8_t> column_key(std::string_view name, ColumnType type) {
  std::vector<uint8_t> key(name.begin(), name.end());
  key.push_back(0);
  key.push_back(static_cast<uint8_t>(type));
  return key;
}

Result<ColumnarReader, IoError> ColumnarReader::open(const FileSlice& file) {
  const size_t len = file.len();
  if (len < kColumnarFooterLen) {
    return err(IoError::invalid_data("Columnar file is shorter than its footer"));
  }
  const OwnedBytes footer = TRY(file.read_bytes_slice({len - kColumnarFooterLen, len}));
  if (footer.len() != kColumnarFooterLen) return err(fill_error());
  const uint64_t dir_len = load_u64_le(footer.data());
  const uint32_t rows = load_u32_le(footer.data() + 8);
  const uint32_t version = load_u32_le(footer.data() + 12);
  if (std::memcmp(footer.data() + 16, kColumnarMagic, 4) != 0 || (version != 1 && version != 2)) {
    return err(IoError::invalid_data("Invalid data"));
  }
  const size_t main = len - kColumnarFooterLen;
  if (dir_len > main || dir_len < 20) {
    return err(IoError::invalid_data("Column directory does not fit the columnar file"));
  }
  FileSlice data = file.sub_slice(0, main - dir_len);
  auto dir = TRY(Directory::open(file.sub_slice(main - dir_len, main)));
  return ColumnarReader(std::make_shared<const Directory>(std::move(dir)), std::move(data), rows,
                        static_cast<ColumnarFormatVersion>(version));
}

Result<DynamicColumnHandle, IoError> ColumnarReader::handle_of(
    std::span<const uint8_t> key, const sstable::ValueRange& range) const {
  if (key.empty()) return err(IoError::invalid_data("Empty column name."));
  const uint8_t code = key.back();
  auto type = column_type_from_code(code);
  if (!type)
    return err(IoError::invalid_data("Unknown column code `" + std::to_string(code) + "`"));
  if (range.start > range.end || range.end > data_.len()) {
    return err(IoError::invalid_data("Column byte range lies outside the column data"));
  }
  return DynamicColumnHandle(data_.sub_slice(range.start, range.end), *type, version_);
}

template <class F>
Result<void, IoError> ColumnarReader::stream(sstable::Streamer<sstable::RangeSSTable>& s,
                                             F&& on_entry) const {
  while (s.advance()) {
    auto range = s.value();
    if (!range) return err(sstable::corruption());
    TRY(on_entry(s.key(), *range));
  }
  if (s.error()) return err(*s.error());
  return {};
}

Result<std::vector<DynamicColumnHandle>, IoError> ColumnarReader::read_columns(
    std::string_view name) const {
  std::vector<uint8_t> low(name.begin(), name.end());
  low.push_back(0);
  std::vector<uint8_t> high(name.begin(), name.end());
  high.push_back(1);
  auto s = TRY(directory_->stream_builder().ge(low).lt(high).into_stream());
  std::vector<DynamicColumnHandle> out;
  TRY(stream(
      s, [&](std::span<const uint8_t> key, const sstable::ValueRange& r) -> Result<void, IoError> {
        out.push_back(TRY(handle_of(key, r)));
        return {};
      }));
  return out;
}

Result<std::vector<std::pair<std::string, DynamicColumnHandle>>, IoError>
ColumnarReader::all_columns() const {
  auto s = TRY(directory_->stream());
  std::vector<std::pair<std::string, DynamicColumnHandle>> out;
  TRY(stream(
      s, [&](std::span<const uint8_t> key, const sstable::ValueRange& r) -> Result<void, IoError> {
        auto h = TRY(handle_of(key, r));
        if (key.size() < 2) return err(IoError::invalid_data("Column key lacks its type"));
        std::string_view name(reinterpret_cast<const char*>(key.data()), key.size() - 2);
        out.emplace_back(json_util::utf8_lossy(name), std::move(h));
        return {};
      }));
  return out;
}

}  // namespace ombry::fulltext::columnar
