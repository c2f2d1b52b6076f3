// The fields every grain carries (GrainCommon), the nested records they
// use, the chaining builders shared by all grain structures (Grain<Self>),
// and AddableDyn, the type-erased interface through which the store writes
// any grain. Grain structures are plain data: public fields, deep copies,
// no validation. Text is normalised and floats checked only when a grain is
// serialised, never here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/error.h"
#include "core/json.h"
#include "core/types/registry.h"

namespace ombry_core::types {

enum class TemporalType : std::uint8_t { State, Event, Interval };
std::string_view as_str(TemporalType v);
std::optional<TemporalType> parse_temporal_type(std::string_view text);

struct ContentRef {
  std::string uri;
  std::optional<std::string> modality;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> checksum;
  std::optional<Json> metadata;
  bool operator==(const ContentRef&) const = default;
};

struct EmbeddingRef {
  std::string vector_id;
  std::optional<std::string> model;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::string> modality_source;
  std::optional<std::string> distance_metric;
  bool operator==(const EmbeddingRef&) const = default;
};

struct RelatedTo {
  std::string hash;  // 64 hexadecimal digits of the linked grain
  std::string relation_type;
  std::optional<double> weight;
  bool operator==(const RelatedTo&) const = default;
};

// One provenance entry: any JSON value, no structure imposed.
struct ProvenanceEntry {
  Json value;
  bool operator==(const ProvenanceEntry&) const = default;
};

struct InvalidationPolicy {
  std::string mode;
  std::optional<std::vector<std::string>> authorized;  // empty differs from absent
  std::optional<std::uint32_t> threshold;
  std::optional<std::int64_t> locked_until;
  std::optional<std::string> fallback_mode;
  std::optional<std::string> scope;
  std::optional<std::string> protection_reason;
  bool operator==(const InvalidationPolicy&) const = default;
};

// Times are signed milliseconds since 1970-01-01T00:00:00Z.
struct GrainCommon {
  std::optional<std::string> namespace_;  // "namespace" in every stored and JSON form
  std::optional<std::string> user_id;
  std::vector<std::string> structural_tags;
  double confidence = 1.0;
  std::optional<std::string> source_type;
  std::optional<double> importance;
  std::optional<TemporalType> temporal_type;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_to;
  std::optional<std::int64_t> system_valid_from;
  std::optional<std::int64_t> system_valid_to;
  std::vector<ContentRef> content_refs;
  std::vector<EmbeddingRef> embedding_refs;
  std::vector<ProvenanceEntry> provenance_chain;
  std::vector<RelatedTo> related_to;
  std::optional<std::string> author_did;
  std::optional<std::string> origin_did;
  std::optional<std::string> origin_namespace;
  std::optional<std::string> derived_from;
  std::optional<std::uint32_t> consolidation_level;
  std::optional<std::string> superseded_by;
  std::optional<std::string> verification_status;
  std::optional<Json> context;
  std::optional<InvalidationPolicy> invalidation_policy;
  // Absent: the serialiser stamps the time of serialisation.
  std::optional<std::int64_t> created_at;
  std::optional<std::string> embedding_text;
  // Ordered by key bytes; written last, never over a field already written.
  std::map<std::string, Json> extra_fields;

  bool operator==(const GrainCommon&) const = default;
};

// A grain's canonical blob and its identity.
struct SerializedGrain {
  std::vector<std::uint8_t> blob;
  Hash hash;
};

// The store's writable-grain interface: every grain structure implements it
// by running the serialiser of its kind. serialize_dyn reads the grain and
// changes nothing; clone_dyn gives an owned deep copy behind the interface.
class AddableDyn {
 public:
  virtual ~AddableDyn() = default;
  virtual ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const = 0;
  virtual std::unique_ptr<AddableDyn> clone_dyn() const = 0;
  virtual GrainType grain_type() const = 0;

 protected:
  AddableDyn() = default;
  AddableDyn(const AddableDyn&) = default;
  AddableDyn(AddableDyn&&) = default;
  AddableDyn& operator=(const AddableDyn&) = default;
  AddableDyn& operator=(AddableDyn&&) = default;
};

// Builders shared by every grain structure over its `common` member. Each
// returns the grain with one change: an lvalue grain is copied, an rvalue
// grain is moved, so calls chain either way. Builders store exactly what they
// are given: no trimming, normalisation or checks.
template <class Self, GrainType Kind>
class Grain : public AddableDyn {
 public:
  static constexpr GrainType kGrainType = Kind;
  GrainType grain_type() const override { return Kind; }

  std::unique_ptr<AddableDyn> clone_dyn() const override { return std::make_unique<Self>(self()); }

  Self with_namespace(std::string v) const& { return Self(self()).with_namespace(std::move(v)); }
  Self with_namespace(std::string v) && {
    self().common.namespace_ = std::move(v);
    return std::move(self());
  }
  Self with_user_id(std::string v) const& { return Self(self()).with_user_id(std::move(v)); }
  Self with_user_id(std::string v) && {
    self().common.user_id = std::move(v);
    return std::move(self());
  }
  Self with_source_type(std::string v) const& {
    return Self(self()).with_source_type(std::move(v));
  }
  Self with_source_type(std::string v) && {
    self().common.source_type = std::move(v);
    return std::move(self());
  }
  // Replaces the whole tag list.
  Self with_tags(std::vector<std::string> v) const& { return Self(self()).with_tags(std::move(v)); }
  Self with_tags(std::vector<std::string> v) && {
    self().common.structural_tags = std::move(v);
    return std::move(self());
  }
  // Inserts or replaces one extra field.
  Self with_extra_field(std::string name, Json value) const& {
    return Self(self()).with_extra_field(std::move(name), std::move(value));
  }
  Self with_extra_field(std::string name, Json value) && {
    self().common.extra_fields.insert_or_assign(std::move(name), std::move(value));
    return std::move(self());
  }

  // The builder base holds no data; equality of grains is their fields'.
  friend bool operator==(const Grain&, const Grain&) { return true; }

 private:
  Self& self() { return static_cast<Self&>(*this); }
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// Defines a kind-specific chaining builder in both the copying and the
// moving form; `stmt` changes the grain `g` using the argument `arg`.
#define OMBRY_GRAIN_BUILDER(Self, name, ArgType, stmt) \
  Self name(ArgType arg) const& {                      \
    Self g(*this);                                     \
    stmt;                                              \
    return g;                                          \
  }                                                    \
  Self name(ArgType arg)&& {                           \
    Self& g = *this;                                   \
    stmt;                                              \
    return std::move(g);                               \
  }

namespace detail {

// Index of `text` in a table of enumeration texts, as the enumeration member.
template <class E, std::size_t N>
std::optional<E> enum_from_text(const std::string_view (&names)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace detail

}  // namespace ombry_core::types

namespace ombry_core::types::grain {

// The one check every writer of a run identifier applies: non-empty after
// trimming, at most 128 bytes, no C0, DEL or C1 controls. VAL-E001 otherwise.
ombry::Result<void, OmbryError> validate_run_id(std::string_view run_id);

}  // namespace ombry_core::types::grain
