// Handlers of the array, struct and union instructions. Arrays and structs
// travel in the blob form (one record, one column per element); a union is
// a tag byte followed by a one-column record. A register holding a record
// is read as the record's bytes. Readers give NULL for a value of the wrong
// class; only malformed record bytes are errors, and only where the
// instruction must produce a stored or displayed value.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/utf8.h"
#include "engine/core/types/record.h"
#include "engine/core/types/record_codec.h"
#include "engine/core/vdbe/array/array.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;
using types::Value;
using types::ValueRef;

constexpr std::size_t kMaxStoredElements = 100000;

VResult<void> put(ProgramState& state, std::size_t dest, Value v) {
  Register* r = TRY(state.reg(dest));
  r->set_value(std::move(v));
  return {};
}

// The blob of registers [start, start + count) built as one record.
Step make_array(ProgramState& state, std::string_view kind, std::size_t start, std::size_t count,
                std::size_t dest) {
  if (start > std::numeric_limits<std::size_t>::max() - count) {
    return ombry::err(VarloError::internal(std::string(kind) + ": register range overflow"));
  }
  if (start + count > state.registers.size()) {
    return ombry::err(
        VarloError::internal(std::string(kind) + ": register range " + std::to_string(start) +
                             ".." + std::to_string(start + count) + " exceeds register file size " +
                             std::to_string(state.registers.size())));
  }
  const std::span<const Register> regs(state.registers.data() + start, count);
  types::ImmutableRecord record = TRY(from_registers(regs));
  TRY(put(state, dest, Value::blob(std::move(record).into_payload())));
  return advance(state);
}

std::string class_name(const ValueRef& v) {
  if (v.is_integer()) return "INT";
  if (v.is_float()) return "REAL";
  if (v.is_text()) return "TEXT";
  return "BLOB";
}

bool eq_word(std::string_view a, std::string_view lower_word) {
  return ombry::ascii::iequals(a, lower_word);
}

// Whether a converted element suits the declared element type; names
// other than the four basic ones accept anything.
bool suits(std::string_view type, const ValueRef& v) {
  if (eq_word(type, "int") || eq_word(type, "integer")) return v.is_integer();
  if (eq_word(type, "real")) return v.is_float();
  if (eq_word(type, "text")) return v.is_text();
  if (eq_word(type, "blob")) return v.is_blob();
  return true;
}

// Body sizes of the record format's serial types.
std::optional<std::size_t> body_size(std::uint64_t t) {
  static constexpr std::size_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (t < 10) return kFixed[t];
  if (t < 12) return std::nullopt;
  return static_cast<std::size_t>((t - 12) / 2);
}

// One field of a record decoded with the texts of the struct and union
// readers.
VResult<Value> decode_field(std::span<const std::uint8_t> body, std::uint64_t t) {
  if (t == 0) return Value::null();
  if (t >= 1 && t <= 6) {
    static constexpr std::size_t kWidth[] = {0, 1, 2, 3, 4, 6, 8};
    const std::size_t w = kWidth[t];
    if (body.size() < w) {
      return ombry::err(VarloError::corrupt("Invalid " + std::to_string(w) + "-byte int"));
    }
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < w; ++i) u = (u << 8) | body[i];
    const unsigned shift = static_cast<unsigned>(64 - 8 * w);
    const auto v = static_cast<std::int64_t>(u << shift) >> shift;
    return Value::integer(v);
  }
  if (t == 7) {
    if (body.size() < 8) return ombry::err(VarloError::corrupt("Invalid 8-byte float"));
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < 8; ++i) u = (u << 8) | body[i];
    double d;
    std::memcpy(&d, &u, sizeof d);
    return Value::from_f64(d);
  }
  if (t == 8) return Value::integer(0);
  if (t == 9) return Value::integer(1);
  if (t == 10 || t == 11) {
    return ombry::err(VarloError::corrupt("Reserved serial type: " + std::to_string(t)));
  }
  const std::size_t n = *body_size(t);
  if (t % 2 == 0) {
    if (body.size() < n) return ombry::err(VarloError::corrupt("Invalid Blob value"));
    return Value::blob(types::Blob(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  if (body.size() < n) return ombry::err(VarloError::corrupt("Invalid Text value"));
  return Value::text(std::string(reinterpret_cast<const char*>(body.data()), n));
}

// Field `index` of the record in `bytes`; NULL past the last field.
VResult<Value> record_field(std::span<const std::uint8_t> bytes, std::size_t index) {
  auto hv = types::codec::read_varint(bytes);
  if (!hv) return ombry::err(VarloError::corrupt("Invalid varint"));
  if (hv->value < hv->len || hv->value > bytes.size()) {
    return ombry::err(VarloError::corrupt("Payload too small for indicated header size"));
  }
  const auto header_end = static_cast<std::size_t>(hv->value);
  std::size_t pos = hv->len;
  std::size_t offset = 0;
  for (std::size_t i = 0;; ++i) {
    if (pos >= header_end) return Value::null();
    auto t = types::codec::read_varint(bytes.subspan(pos, header_end - pos));
    if (!t) return ombry::err(VarloError::corrupt("Invalid varint"));
    pos += t->len;
    if (i == index) {
      if (bytes.size() - header_end < offset) {
        return ombry::err(
            VarloError::corrupt("Data section too small for indicated serial type size"));
      }
      return decode_field(bytes.subspan(header_end + offset), t->value);
    }
    auto size = body_size(t->value);
    if (!size) {
      return ombry::err(VarloError::corrupt("Invalid serial type: " + std::to_string(t->value)));
    }
    offset += *size;
  }
}

}  // namespace

Step op_make_array(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::MakeArray>(i));
  return make_array(state, "MakeArray", k->start_reg, k->count, k->dest);
}

Step op_make_array_dynamic(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::MakeArrayDynamic>(i));
  std::size_t count = 0;
  const Register* c = TRY(state.reg(k->count_reg));
  if (c->is_value()) {
    if (auto n = c->value().as_integer(); n && *n > 0) count = static_cast<std::size_t>(*n);
  }
  return make_array(state, "MakeArrayDynamic", k->start_reg, count, k->dest);
}

Step op_array_encode(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ArrayEncode>(i));
  const ValueRef v = TRY(state.value_at(k->reg));
  if (v.is_null()) return advance(state);
  const std::string type = k->element_type ? *k->element_type : std::string();
  const std::string table = k->table_name ? *k->table_name : std::string();
  const std::string column = k->col_name ? *k->col_name : std::string();
  auto not_an_array = [&] {
    return ombry::err(VarloError::constraint("cannot store non-array value in " + type +
                                             " column " + table + "." + column + " (19)"));
  };
  if (v.is_blob() && eq_word(type, "any")) {
    // Validated, not rebuilt.
    if (!array::array_values_from_blob(v.bytes()).ok()) return not_an_array();
    return advance(state);
  }
  std::optional<std::vector<Value>> elements;
  if (v.is_text()) {
    elements = array::parse_text_array(v.text_view());
  } else if (v.is_blob()) {
    auto decoded = array::array_values_from_blob(v.bytes());
    if (decoded.ok()) elements = std::move(decoded.value());
  }
  if (!elements) return not_an_array();
  if (elements->size() > kMaxStoredElements) {
    return ombry::err(VarloError::constraint("array exceeds maximum element count (" +
                                             std::to_string(kMaxStoredElements) + ") for column " +
                                             table + "." + column + " (19)"));
  }
  for (Value& e : *elements) {
    if (e.is_null()) continue;
    if (auto converted = k->element_affinity.convert(e.as_ref())) e = std::move(*converted);
    if (!suits(type, e.as_ref())) {
      return ombry::err(VarloError::constraint("cannot store " + class_name(e.as_ref()) +
                                               " value in " + type + " (19)"));
    }
  }
  Value encoded = TRY(array::values_to_record_blob(*elements));
  TRY(put(state, k->reg, std::move(encoded)));
  return advance(state);
}

Step op_array_decode(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ArrayDecode>(i));
  const ValueRef v = TRY(state.value_at(k->reg));
  if (!v.is_blob()) return advance(state);
  std::string text = TRY(array::blob_to_text_array(v.bytes()));
  TRY(put(state, k->reg, Value::text(std::move(text))));
  return advance(state);
}

Step op_array_element(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ArrayElement>(i));
  const ValueRef a = TRY(state.value_at(k->array_reg));
  const ValueRef idx = TRY(state.value_at(k->index_reg));
  Value out = Value::null();
  const auto n = idx.as_integer();
  if (a.is_blob() && n && *n >= 1) {
    // Only the header varints before the element and its body are read.
    const std::span<const std::uint8_t> bytes = a.bytes();
    auto hv = types::codec::read_varint(bytes);
    if (hv && hv->value >= hv->len && hv->value <= bytes.size()) {
      const auto header_end = static_cast<std::size_t>(hv->value);
      std::size_t pos = hv->len, offset = 0;
      for (std::int64_t at = 1; pos < header_end; ++at) {
        auto t = types::codec::read_varint(bytes.subspan(pos, header_end - pos));
        if (!t) break;
        pos += t->len;
        auto size = body_size(t->value);
        if (!size) break;
        if (at == *n) {
          if (bytes.size() - header_end < offset) break;
          auto r =
              types::codec::read_value_serial_type(bytes.subspan(header_end + offset), t->value);
          if (!r.ok()) break;
          const ValueRef e = r.value().first;
          if (e.is_text() && !ombry::utf8::is_valid(e.text_view())) {
            out = Value::blob(types::Blob(e.bytes().begin(), e.bytes().end()));
          } else {
            out = e.to_owned();
          }
          break;
        }
        offset += *size;
      }
    }
  }
  TRY(put(state, k->dest, std::move(out)));
  return advance(state);
}

Step op_array_length(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ArrayLength>(i));
  const ValueRef v = TRY(state.value_at(k->reg));
  auto n = array::compute_array_length(v);
  TRY(put(state, k->dest, n ? Value::integer(*n) : Value::null()));
  return advance(state);
}

Step op_array_concat(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ArrayConcat>(i));
  const ValueRef l = TRY(state.value_at(k->lhs));
  const ValueRef r = TRY(state.value_at(k->rhs));
  Value out;
  if (l.is_null()) {
    out = r.to_owned();
  } else if (r.is_null()) {
    out = l.to_owned();
  } else if (l.is_blob() || r.is_blob()) {
    std::vector<Value> elements;
    if (l.is_blob()) {
      elements = TRY(array::array_values_from_blob(l.bytes()));
    } else {
      elements.push_back(l.to_owned());
    }
    if (r.is_blob()) {
      std::vector<Value> more = TRY(array::array_values_from_blob(r.bytes()));
      for (Value& v : more) elements.push_back(std::move(v));
    } else {
      elements.push_back(r.to_owned());
    }
    out = TRY(array::values_to_record_blob(elements));
  } else {
    out = Value::text(l.display() + r.display());
  }
  TRY(put(state, k->dest, std::move(out)));
  return advance(state);
}

Step op_array_set_element(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ArraySetElement>(i));
  const ValueRef a = TRY(state.value_at(k->array_reg));
  const ValueRef idx = TRY(state.value_at(k->index_reg));
  const ValueRef v = TRY(state.value_at(k->value_reg));
  Value out;
  const auto n = idx.as_integer();
  if (a.is_null()) {
    out = Value::null();
  } else if (!n || *n < 1) {
    out = a.to_owned();
  } else if (!a.is_blob()) {
    return ombry::err(VarloError::internal("ArraySetElement: expected blob array"));
  } else {
    std::vector<Value> elements = TRY(array::array_values_from_blob(a.bytes()));
    if (static_cast<std::uint64_t>(*n) <= elements.size()) {
      elements[static_cast<std::size_t>(*n - 1)] = v.to_owned();
      out = TRY(array::values_to_record_blob(elements));
    } else {
      out = a.to_owned();  // never extended
    }
  }
  TRY(put(state, k->dest, std::move(out)));
  return advance(state);
}

Step op_array_slice(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::ArraySlice>(i));
  const ValueRef a = TRY(state.value_at(k->array_reg));
  const ValueRef s = TRY(state.value_at(k->start_reg));
  const ValueRef e = TRY(state.value_at(k->end_reg));
  Value out = TRY(array::slice_array(a, s, e));
  TRY(put(state, k->dest, std::move(out)));
  return advance(state);
}

Step op_struct_field(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::StructField>(i));
  const ValueRef v = TRY(state.value_at(k->src_reg));
  Value out = Value::null();
  if (v.is_blob()) out = TRY(record_field(v.bytes(), k->field_index));
  TRY(put(state, k->dest, std::move(out)));
  return advance(state);
}

Step op_union_pack(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::UnionPack>(i));
  const std::span<const Register> one(TRY(state.reg(k->value_reg)), 1);
  types::ImmutableRecord record = TRY(from_registers(one));
  const types::Payload payload = record.get_payload();
  types::Blob bytes;
  bytes.reserve(payload.size() + 1);
  bytes.push_back(k->tag_index);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  TRY(put(state, k->dest, Value::blob(std::move(bytes))));
  return advance(state);
}

Step op_union_tag(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::UnionTag>(i));
  const ValueRef v = TRY(state.value_at(k->src_reg));
  Value out = Value::null();
  if (v.is_blob() && !v.bytes().empty() && k->tag_names) {
    const std::size_t tag = v.bytes()[0];
    if (tag < k->tag_names->size()) out = Value::text((*k->tag_names)[tag]);
  }
  TRY(put(state, k->dest, std::move(out)));
  return advance(state);
}

Step op_union_extract(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::UnionExtract>(i));
  const ValueRef v = TRY(state.value_at(k->src_reg));
  Value out = Value::null();
  if (v.is_blob() && v.bytes().size() > 1 && v.bytes()[0] == k->expected_tag) {
    out = TRY(record_field(v.bytes().subspan(1), 0));
  }
  TRY(put(state, k->dest, std::move(out)));
  return advance(state);
}

}  // namespace qorda_core::vdbe
