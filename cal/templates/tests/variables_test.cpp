// Template variable names: the vocabulary, user variables and the hints.
#include <gtest/gtest.h>

#include "cal/templates/variables.h"

namespace ombry_cal::templates {
namespace {

TEST(TemplateVariables, AcceptedAndRefused) {
  for (const char* ok :
       {"$user_name", "$_x", "subject", "grain.subject", "grain.humanized_relation", "grain.basis",
        "group.key.3", "group.count", "source.tokens_used", "budget.utilization", "assembly.intent",
        "disclosure.level", "timestamp", "_index", "hash"}) {
    EXPECT_FALSE(validate_variable_name(ok)) << ok;
  }
  struct Case {
    const char* name;
    std::optional<std::string> hint;
  };
  const std::string user = "user variable names must match $[a-zA-Z_][a-zA-Z0-9_]*";
  const Case refused[] = {
      {"grain_typ", "did you mean \"grain_type\"?"},
      {"confidance", "did you mean \"confidence\"?"},
      {"foo", "did you mean \"_now\"?"},
      {"", "did you mean \"key\"?"},
      {"grain.foo", std::nullopt},
      {"grain.subjects", std::nullopt},
      {"$", user},
      {"$1x", user},
      {"$a-b", user},
      {"group.key.4", std::nullopt},
      {"group.key.01", std::nullopt},
      {"group.keys", std::nullopt},
      {"Subject", "did you mean \"subject\"?"},
      {"GRAIN.subject", std::nullopt},
      {"source.tokens", std::nullopt},
      {"budget.limit", std::nullopt},
  };
  for (const auto& c : refused) {
    auto e = validate_variable_name(c.name);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->text(), "CAL-E042: Unknown template variable \"" + std::string(c.name) + "\"");
    EXPECT_EQ(e->hint, c.hint) << c.name;
    EXPECT_FALSE(e->span);
  }
}

}  // namespace
}  // namespace ombry_cal::templates
