// A shell script written to the test's temporary folder, for the command
// back-ends to run with /bin/sh; each call makes a new file.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace ombry_llm::testing {

inline std::string script(const std::string& body) {
  static int n = 0;
  std::string path = ::testing::TempDir() + "llm_script_" + std::to_string(::getpid()) + "_" +
                     std::to_string(n++) + ".sh";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(body.c_str(), f);
  std::fclose(f);
  return path;
}

}  // namespace ombry_llm::testing
