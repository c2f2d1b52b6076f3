// The command text-completion back-end: argument splitting, the probe and
// its reply forms, and the failure text of each way a run can go wrong.
#include <gtest/gtest.h>

#include "llm/command.h"
#include "llm/tests/script_file.h"

namespace ombry_llm {
namespace {

const std::string kE = "LOP-E050 LLM backend error: ";

using testing::script;

// A shell script answering the probe with `probe` and any other request
// with `reply`.
std::string answering(const std::string& probe, const std::string& reply = "ok") {
  return script("read -r line\ncase \"$line\" in *'\"op\":\"probe\"'*) printf '%s' '" + probe +
                "' ;; *) printf '%s\\n' '" + reply + "' ;; esac\n");
}

TEST(CommandLlm, ProbeReplyForms) {
  struct Case {
    std::string reply;
    std::string model;
  };
  const Case cases[] = {
      {R"({"model":"m1"})", "m1"}, {"\n\n  {\"model\":\" spaced \",\"other\":3}\n\n", " spaced "},
      {"{}", "unspecified"},       {R"({"model":""})", "unspecified"},
      {"[]", "unspecified"},       {R"(["m2"])", "m2"},
  };
  for (const Case& c : cases) {
    auto made = CommandLlm::create("/bin/sh " + answering(c.reply), std::nullopt);
    ASSERT_TRUE(made.ok()) << c.reply << ": " << made.error().text();
    EXPECT_EQ(made->model(), c.model) << c.reply;
  }
  auto named = CommandLlm::create("/bin/sh " + answering(R"({"model":"m1"})"), "override");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->model(), "override");
}

TEST(CommandLlm, UnusableProbeReplies) {
  const std::string prefix = kE + "--llm-cmd probe did not return JSON with a model: ";
  for (const std::string reply : {"", "{\"model\":\"a\"} trailing", "3", "\"m\"", "{\"model\":3}",
                                  "[\"a\",\"b\"]", "[3]", "{\"model\":\"a\",\"model\":\"b\"}"}) {
    auto made = CommandLlm::create("/bin/sh " + answering(reply), std::nullopt);
    ASSERT_FALSE(made.ok()) << reply;
    EXPECT_TRUE(made.error().text().starts_with(prefix)) << reply << ": " << made.error().text();
    EXPECT_GT(made.error().text().size(), prefix.size()) << reply;
  }
  // The probe runs, and must parse, even when a model name is given.
  EXPECT_FALSE(CommandLlm::create("/bin/sh " + answering("nope"), "override").ok());
}

TEST(CommandLlm, CompleteReturnsTheOutputUntrimmed) {
  std::string path = script(
      "read -r line\ncase \"$line\" in *probe*) echo '{\"model\":\"m\"}' ;; *) printf ' got:%s\\n' "
      "\"$line\" ;; esac\n");
  auto made = CommandLlm::create("/bin/sh \t  " + path, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto reply = made->complete("{\"op\":\"x\"}");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(*reply, " got:{\"op\":\"x\"}\n");
}

TEST(CommandLlm, RunFailures) {
  EXPECT_EQ(CommandLlm::create(" \t ", std::nullopt).error().text(), kE + "--llm-cmd is empty");
  EXPECT_EQ(CommandLlm::run({"/bin/sh", script("exit 2\n")}, "x").error().text(),
            kE + "--llm-cmd exited with exit status: 2");
  EXPECT_EQ(CommandLlm::run({"/bin/sh", script("kill -9 $$\n")}, "x").error().text(),
            kE + "--llm-cmd exited with signal: 9 (SIGKILL)");
  EXPECT_EQ(CommandLlm::run({"/bin/sh", script("printf 'ab\\377cd'\n")}, "x").error().text(),
            kE + "--llm-cmd stdout not UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(CommandLlm::run({"/bin/sh", script("printf 'ab\\342\\202'\n")}, "x").error().text(),
            kE + "--llm-cmd stdout not UTF-8: incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(CommandLlm::run({"/bin/sh", script("printf 'a\\342\\202b'\n")}, "x").error().text(),
            kE + "--llm-cmd stdout not UTF-8: invalid utf-8 sequence of 2 bytes from index 1");
  auto missing = CommandLlm::run({"/nonexistent/model-cmd"}, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(
      missing.error().text().starts_with(kE + "spawn --llm-cmd \"/nonexistent/model-cmd\": "))
      << missing.error().text();
}

}  // namespace
}  // namespace ombry_llm
