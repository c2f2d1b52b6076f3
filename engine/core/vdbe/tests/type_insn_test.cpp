// AddType and DropType over a connection's catalogue: a definition goes in
// under its lower-cased name and replaces an earlier one, a text that is no
// type definition is refused and changes nothing, dropping an absent name is
// no error.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/schema/schema.h"
#include "engine/core/storage/pager.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/core/vdbe/program_state.h"
#include "engine/core/vdbe/tests/stub_port.h"

namespace qorda_core::vdbe {
namespace {

// A connection that holds one catalogue and hands out a private copy for
// change, as a real connection does.
class CataloguePort final : public test_support::StubPort {
 public:
  std::shared_ptr<const schema::Schema> schema(std::size_t) const override { return current; }
  VResult<schema::Schema*> schema_for_change(std::size_t db) override {
    if (db != 0) return ombry::err(VarloError::internal("no such database"));
    auto copy = TRY(schema::Schema::try_make_mut(current));
    current = copy;
    return copy.get();
  }

  std::shared_ptr<schema::Schema> current = schema::Schema::with_options();
};

struct Catalogue {
  std::shared_ptr<CataloguePort> port = std::make_shared<CataloguePort>();
  Program program{nullptr, port};

  std::optional<std::string> run(const Insn& insn) {
    ProgramState state{2};
    auto r = insn_handler(insn_kind(insn))(program, state, insn, nullptr);
    if (!r.ok()) return r.error().to_string();
    EXPECT_EQ(state.pc, 1u);
    return std::nullopt;
  }
  std::string sql_of(const char* name) const {
    auto t = port->current->get_type_def_unchecked(name);
    return t ? t->sql : "absent";
  }
};

TEST(TypeInsn, AddTypeKeysByTheLowerCasedNameAndReplaces) {
  Catalogue c;
  const char* first = "CREATE TYPE Money BASE integer";
  const char* second = "CREATE TYPE MONEY(p) BASE text";
  EXPECT_EQ(c.run(insn::AddType{0, first}), std::nullopt);
  EXPECT_EQ(c.sql_of("money"), first);
  EXPECT_EQ(c.sql_of("MoNeY"), first);
  EXPECT_EQ(c.run(insn::AddType{0, second}), std::nullopt);
  EXPECT_EQ(c.port->current->types().size(), 1u);
  auto t = c.port->current->get_type_def_unchecked("money");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->base, "text");
  EXPECT_EQ(t->display_name(), "MONEY(p)");
}

TEST(TypeInsn, EachKindOfDefinitionIsKept) {
  Catalogue c;
  EXPECT_EQ(c.run(insn::AddType{0, "CREATE TYPE pt AS STRUCT(x REAL, y REAL)"}), std::nullopt);
  EXPECT_EQ(c.run(insn::AddType{0, "CREATE TYPE shape AS UNION(c REAL, s TEXT)"}), std::nullopt);
  EXPECT_EQ(c.run(insn::AddType{0, "CREATE DOMAIN pos AS INTEGER CHECK (value > 0)"}),
            std::nullopt);
  const auto& types = c.port->current->types();
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types.at("pt")->kind, schema::TypeDef::Kind::Struct);
  EXPECT_EQ(types.at("pt")->fields.size(), 2u);
  EXPECT_EQ(types.at("shape")->kind, schema::TypeDef::Kind::Union);
  EXPECT_TRUE(types.at("pos")->is_domain());
  EXPECT_EQ(types.at("pos")->constraints.size(), 1u);
}

TEST(TypeInsn, AnythingButATypeDefinitionIsRefusedAndChangesNothing) {
  Catalogue c;
  ASSERT_EQ(c.run(insn::AddType{0, "CREATE TYPE keep BASE blob"}), std::nullopt);
  for (const char* bad : {"CREATE TABLE t(a)", "SELECT 1", ""}) {
    EXPECT_EQ(c.run(insn::AddType{0, bad}), "Parse error: invalid type sql: " + std::string(bad))
        << bad;
  }
  std::string many = "CREATE TYPE big AS UNION(";
  for (int i = 0; i < 257; ++i) many += (i ? ", v" : "v") + std::to_string(i) + " INT";
  many += ")";
  EXPECT_EQ(c.run(insn::AddType{0, many}),
            "Parse error: UNION type cannot have more than 256 variants (got 257)");
  EXPECT_EQ(c.port->current->types().size(), 1u);
  EXPECT_EQ(c.sql_of("big"), "absent");
}

TEST(TypeInsn, DropTypeRemovesByLowerCasedNameAndIgnoresAbsentOnes) {
  Catalogue c;
  ASSERT_EQ(c.run(insn::AddType{0, "CREATE TYPE gone BASE real"}), std::nullopt);
  EXPECT_EQ(c.run(insn::DropType{0, "nothing"}), std::nullopt);
  EXPECT_EQ(c.sql_of("gone"), "CREATE TYPE gone BASE real");
  EXPECT_EQ(c.run(insn::DropType{0, "GONE"}), std::nullopt);
  EXPECT_EQ(c.sql_of("gone"), "absent");
  EXPECT_EQ(c.run(insn::DropType{0, "GONE"}), std::nullopt);
}

TEST(TypeInsn, AChainFollowsTheBaseTypesAndALoopIsAnError) {
  Catalogue c;
  ASSERT_EQ(c.run(insn::AddType{0, "CREATE DOMAIN small AS pos CHECK (value < 10)"}), std::nullopt);
  ASSERT_EQ(c.run(insn::AddType{0, "CREATE DOMAIN pos AS INTEGER CHECK (value > 0)"}),
            std::nullopt);
  auto chain = c.port->current->resolve_type_unchecked("SMALL");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]->name, "small");
  EXPECT_EQ(chain[1]->name, "pos");
  EXPECT_TRUE(c.port->current->resolve_type_unchecked("integer").empty());
  ASSERT_EQ(c.run(insn::AddType{0, "CREATE DOMAIN a AS b"}), std::nullopt);
  ASSERT_EQ(c.run(insn::AddType{0, "CREATE DOMAIN b AS a"}), std::nullopt);
  EXPECT_TRUE(c.port->current->resolve_type_unchecked("a").empty());
  auto looped = c.port->current->resolve_base_type_chain("A");
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().to_string(), "Parse error: circular type dependency detected: a");
}

}  // namespace
}  // namespace qorda_core::vdbe
