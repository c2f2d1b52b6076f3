// The external detector command, faked by small shell scripts: argv
// splitting, the probe and its fall-backs, detect answers in both forms,
// malformed answers, failing children, and scans that fail closed.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/anon/command.h"
#include "core/anon/session.h"

namespace ombry_core::anon {
namespace {

using namespace std::chrono_literals;

// A script that answers the probe with `probe` and a detect request with
// `detect`, and records the last request in <script>.in.
class FakeCommand {
 public:
  FakeCommand(const std::string& probe, const std::string& detect, int detect_status = 0) {
    char dir[] = "/tmp/ombry_anon_cmd_XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/detector";
    std::ofstream f(path_);
    f << "#!/bin/sh\nreq=$(cat)\nprintf '%s' \"$req\" > \"$0.in\"\n"
      << "case \"$req\" in\n*'\"op\":\"probe\"'*) printf '%s' '" << probe << "';;\n"
      << "*) printf '%s' '" << detect << "'; exit " << detect_status << ";;\nesac\n";
    f.close();
    chmod(path_.c_str(), 0755);
  }
  ~FakeCommand() {
    unlink((path_ + ".in").c_str());
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string last_request() const {
    std::ifstream f(path_ + ".in");
    return {std::istreambuf_iterator<char>(f), {}};
  }

 private:
  std::string dir_;
  std::string path_;
};

std::string create_error(const std::string& command) {
  auto c = CommandAnonymize::create(command);
  return c ? "ok" : c.error().message();
}

TEST(Command, ConstructionAndProbe) {
  EXPECT_EQ(create_error(""), "VAL-E001: validation error: empty anonymizer command");
  EXPECT_EQ(create_error(" \t "), "VAL-E001: validation error: empty anonymizer command");

  FakeCommand named(R"({"id":"spacy-small","kind":"llm","x":1})", "{}");
  auto c = CommandAnonymize::create("  " + named.path() + "   --fast  ");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->argv(), (std::vector<std::string>{named.path(), "--fast"}));
  EXPECT_EQ((*c)->id(), "spacy-small");
  EXPECT_EQ((*c)->kind(), "llm");
  EXPECT_EQ(named.last_request(), R"({"ombry_anonymize":1,"op":"probe"})");

  for (const char* answer : {R"({"kind":5})", "42", R"({"id":7})"}) {
    FakeCommand plain(answer, "{}");
    auto p = CommandAnonymize::create(plain.path());
    ASSERT_TRUE(p) << answer;
    EXPECT_EQ((*p)->id(), plain.path());
    EXPECT_EQ((*p)->kind(), "ner");
  }
  FakeCommand upper(R"({"kind":"NER"})", "{}");
  EXPECT_EQ(create_error(upper.path()),
            "VAL-E001: validation error: anonymizer probe declared unknown kind \"NER\" (expected "
            "ner or llm)");
  for (const char* answer : {"", R"({"id":"a"} trailing)"}) {
    FakeCommand bad(answer, "{}");
    std::string e = create_error(bad.path());
    EXPECT_TRUE(
        e.starts_with("VAL-E001: validation error: anonymizer probe returned invalid JSON ("))
        << e;
    EXPECT_TRUE(
        e.ends_with(") \u2014 refusing the backend at setup rather than failing closed on "
                    "every covered read"))
        << e;
  }
  EXPECT_EQ(create_error("/nonexistent/detector --x")
                .rfind("STO-E001: storage error: spawn anonymizer /nonexistent/detector: ", 0),
            0U);
}

TEST(Command, DetectAnswers) {
  FakeCommand cmd(
      R"({"id":"fake"})",
      R"({"detections":[{"start":0,"end":5,"category":"person","label":"x"},)"
      R"([6,9,"city",0.25,"geo"],{"start":0,"end":1,"category":"a","detector":""}],"more":1})");
  auto c = CommandAnonymize::create(cmd.path());
  ASSERT_TRUE(c);
  auto found = (*c)->detect("Alice \"q\"\n");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(cmd.last_request(), R"({"ombry_anonymize":1,"op":"detect","text":"Alice \"q\"\n"})");
  ASSERT_EQ(found->size(), 3U);
  EXPECT_EQ((*found)[0], (Detection{0, 5, "person", 1.0F, "fake"}));
  EXPECT_EQ((*found)[1], (Detection{6, 9, "city", 0.25F, "geo"}));
  EXPECT_EQ((*found)[2].detector, "fake");
}

TEST(Command, MalformedAnswers) {
  auto detect_error = [](const std::string& answer) {
    auto r = read_detect_answer(answer, "fake");
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(detect_error(R"({"detections":[]})"), "ok");
  for (const char* bad :
       {R"({})", R"({"detections":null})", R"({"detections":{}})", R"({"detections":[5]})",
        R"({"detections":[{"start":-1,"end":2,"category":"a"}]})",
        R"({"detections":[{"start":2.5,"end":3,"category":"a"}]})",
        R"({"detections":[{"start":1,"category":"a"}]})",
        R"({"detections":[{"start":1,"start":1,"end":2,"category":"a"}]})",
        R"({"detections":[[1,2,"a",1,"d",6]]})", R"([1])"}) {
    std::string e = detect_error(bad);
    EXPECT_TRUE(e.starts_with("VAL-E001: validation error: anonymizer fake detections malformed: "))
        << bad << " -> " << e;
  }
  EXPECT_NE(detect_error(R"({"detections":[5]})").find("struct Detection"), std::string::npos);
  EXPECT_TRUE(detect_error("nope").starts_with(
      "VAL-E001: validation error: anonymizer fake returned invalid JSON: "));
}

TEST(Command, FailingChildrenFailTheScanClosed) {
  FakeCommand exits(R"({"id":"fake"})", R"({"detections":[]})", 1);
  auto c = CommandAnonymize::create(exits.path());
  ASSERT_TRUE(c);
  auto found = (*c)->detect("x");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "STO-E001: storage error: anonymizer " + exits.path() + " exited with exit status: 1");

  FakeCommand binary(R"({"id":"fake"})", "\xff");
  auto b = CommandAnonymize::create(binary.path());
  ASSERT_TRUE(b);
  auto not_utf8 = (*b)->detect("x");
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().message().starts_with(
      "STO-E001: storage error: anonymizer stdout not UTF-8: "));

  // A session whose back-end fails gives no text and issues no token.
  AnonPolicy p;
  p.detectors = {"tier0", "ner"};
  auto s = SessionAnonymizer::create(p);
  ASSERT_TRUE(s);
  const DetectorBackend* backend = c->get();
  auto out = s->transform_text_with("ann@example.org", {}, {backend});
  ASSERT_FALSE(out);
  EXPECT_TRUE(s->value_by_token().empty());
  EXPECT_TRUE(s->fresh_entries().empty());
}

TEST(Command, DeadlineKillsTheChild) {
  char dir[] = "/tmp/ombry_anon_slow_XXXXXX";
  std::string d = mkdtemp(dir);
  std::string path = d + "/slow";
  {
    std::ofstream f(path);
    f << "#!/bin/sh\ncat >/dev/null\ncase \"$1\" in go) exec sleep 30;; esac\nprintf '{}'\n";
  }
  chmod(path.c_str(), 0755);
  auto c = CommandAnonymize::create(path + " go", 200ms);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "STO-E001: storage error: anonymizer " + path + " timed out and was killed");
  unlink(path.c_str());
  rmdir(d.c_str());
}

}  // namespace
}  // namespace ombry_core::anon
