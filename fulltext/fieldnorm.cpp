#include "fulltext/fieldnorm.h"

#include <array>

#include "fulltext/schema.h"

namespace ombry::fulltext {

namespace {

constexpr std::array<uint32_t, 256> make_norm_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i <= 40; ++i) t[i] = i;
  for (uint32_t k = 0; k <= 26; ++k)
    for (uint32_t r = 0; r < 8; ++r) {
      uint32_t id = 40 + 8 * k + r;
      if (id > 255) continue;
      t[id] = 24 + (8 + r) * (uint32_t{1} << (k + 1));
    }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = make_norm_table();
static_assert(kTable[41] == 42 && kTable[48] == 56 && kTable[49] == 60 && kTable[56] == 88);
static_assert(kTable[128] == 32792 && kTable[254] == 1879048216u && kTable[255] == 2013265944u);

}  // namespace

uint32_t id_to_fieldnorm(uint8_t id) { return kTable[id]; }

uint8_t fieldnorm_to_id(uint32_t len) {
  uint32_t i = len >= kTable[128] ? 128 : 0;
  for (uint32_t step : {64u, 32u, 16u, 8u, 4u, 2u, 1u}) {
    i += (kTable[i + step] <= len) ? step : 0;
  }
  return static_cast<uint8_t>(i);
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
  std::vector<bool> records;
  for (const auto& e : schema.fields()) records.push_back(e.field_type.has_fieldnorms());
  return FieldNormsWriter(records);
}

FieldNormsWriter::FieldNormsWriter(const std::vector<bool>& records) {
  for (bool r : records) {
    if (r) {
      fields_.emplace_back(std::vector<uint8_t>());
      fields_.back()->reserve(1000);
    } else {
      fields_.emplace_back();
    }
  }
}

void FieldNormsWriter::record(uint32_t doc, Field field, uint32_t num_tokens) {
  if (field >= fields_.size() || !fields_[field]) return;
  auto& v = *fields_[field];
  if (doc < v.size()) fatal("Cannot register a given fieldnorm twice");
  v.resize(doc, 0);
  v.push_back(fieldnorm_to_id(num_tokens));
}

void FieldNormsWriter::fill_up_to(uint32_t num_docs) {
  for (auto& f : fields_)
    if (f && f->size() < num_docs) f->resize(num_docs, 0);
}

std::vector<Field> FieldNormsWriter::fields_with_fieldnorm() const {
  std::vector<Field> out;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]) out.push_back(static_cast<Field>(i));
  return out;
}

Result<void, IoError> FieldNormsWriter::serialize(CompositeWrite composite) {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i]) continue;
    auto& w = composite.start_section(static_cast<Field>(i));
    TRY(w.write_all(*fields_[i]));
    TRY(w.flush());
  }
  return composite.close();
}

Result<FieldNormReader, TindrelError> FieldNormReader::open(const FileSlice& section) {
  auto bytes = section.read_bytes();
  if (!bytes.ok()) return err(TindrelError(bytes.error()));
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes->len(), UINT32_MAX));
  return FieldNormReader(*bytes, n, 0, false);
}

Result<FieldNormReaders, IoError> FieldNormReaders::open(const FileSlice& file) {
  auto c = TRY(CompositeFile::open(file));
  return FieldNormReaders(std::make_shared<const CompositeFile>(std::move(c)));
}

std::optional<Result<FieldNormReader, TindrelError>> FieldNormReaders::get_field(
    Field field) const {
  auto s = file_->open_read(field);
  if (!s) return std::nullopt;
  return FieldNormReader::open(*s);
}

}  // namespace ombry::fulltext
