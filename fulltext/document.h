// Documents and their stored encoding. `CompactDoc` keeps a document's
// (field, value) entries as 7-byte addresses into one node buffer; its values
// are viewed as `OwnedValue` trees. `serialize_document` writes the stored
// record of a document: a VInt count of stored entries, then per entry the
// u32 field id and the value as a type code and body.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "fulltext/facet.h"
#include "fulltext/schema.h"
#include "fulltext/tokenizer.h"
#include "fulltext/values.h"

namespace ombry::fulltext {

struct OwnedValue;
using OwnedArray = std::vector<OwnedValue>;
struct ObjectEntry;
using OwnedObject = std::vector<ObjectEntry>;

struct IpV6 {
  std::array<uint8_t, 16> bytes{};  // network order
  bool operator==(const IpV6&) const = default;
};
struct BytesValue {
  std::vector<uint8_t> bytes;
  bool operator==(const BytesValue&) const = default;
};

struct OwnedValue {
  std::variant<std::monostate, std::string, PreTokenizedString, uint64_t, int64_t, double, bool,
               DateTime, Facet, BytesValue, OwnedArray, OwnedObject, IpV6>
      v;
};

struct ObjectEntry {
  std::string key;
  OwnedValue value;
};

// The compact JSON text of a pre-tokenized string, and its reader.
std::string pre_tokenized_to_json(const PreTokenizedString& s);
Result<PreTokenizedString, std::string> pre_tokenized_from_json(std::string_view text);

class CompactDoc {
 public:
  CompactDoc() {
    nodes_.reserve(1024);
    entries_.reserve(4);
  }
  void add_text(Field field, std::string_view text);
  void add_i64(Field field, int64_t v);
  // Any leaf, array or object.
  void add_value(Field field, const OwnedValue& v);
  size_t num_entries() const { return entries_.size(); }
  Field field(size_t i) const { return entries_[i].field; }
  OwnedValue value(size_t i) const;
  std::span<const uint8_t> node_bytes() const { return nodes_; }

 private:
  struct ValueAddr {
    uint8_t type;
    uint32_t val;
  };
  struct Entry {
    uint16_t field;
    ValueAddr addr;
  };
  ValueAddr add_node(const OwnedValue& v);
  uint32_t write_bytes(std::span<const uint8_t> b);
  OwnedValue view(ValueAddr a) const;
  std::vector<uint8_t> nodes_;
  std::vector<Entry> entries_;
};

// The value's code and body as the document store keeps it.
Result<void, IoError> serialize_value(const OwnedValue& v, std::vector<uint8_t>& out);
// The stored record of the entries whose field the schema marks stored.
Result<void, IoError> serialize_document(const CompactDoc& doc, const Schema& schema,
                                         std::vector<uint8_t>& out);

}  // namespace ombry::fulltext
