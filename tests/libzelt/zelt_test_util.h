// Test helpers of the instrumentation library: its state is process-wide, so every scenario
// runs in a forked child, inside a private directory, with its output captured.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../engine/fixtures/child_run.h"
#include "spin.h"

namespace zelt_test {

namespace fs = std::filesystem;

using zeltk_test::TempDir;

inline std::string slurp(const fs::path &p) { return zeltk_test::read_file(p.string()); }

inline int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct ChildResult {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out, err;
  std::string both() const { return "--- stdout\n" + out + "--- stderr\n" + err; }
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs body in a child whose working directory is dir, with env set first (an empty value
// unsets). The child exits 1 when one of its gtest expectations failed, else 0; its output
// (gtest failures included) is returned.
inline ChildResult run_in_child(const fs::path &dir, const Env &env,
                                const std::function<void()> &body) {
  const fs::path out = dir / ".child_out", err = dir / ".child_err";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    if (chdir(dir.c_str()) != 0) _exit(125);
    for (const auto &[k, v] : env) {
      if (v.empty())
        unsetenv(k.c_str());
      else
        setenv(k.c_str(), v.c_str(), 1);
    }
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ChildResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// The settings every scenario starts from: a forced Nehalem processor (its raw events become
// software events under the test shim), the build's aggregation plug-in, file mode.
inline Env base_env() {
  return {{"KORV_TEST_FAMILY", "6"}, {"KORV_TEST_MODEL", "26"}, {"KORV_AGGREGATE", MIRROR_SO},
          {"KORV_EVENT_SET", ""},    {"KORV_EXCLUSIVE_VALUES", ""}, {"KORV_ASC_OUTPUT", ""},
          {"KORV_VIZ_OUTPUT", ""},   {"KORV_STDOUT", ""},           {"ZELT_DATA_MODE", ""},
          {"TRELL_JOB_KEY", ""},     {"MP_CHILD", ""},              {"MP_I_WORLD_ID", ""},
          {"MP_I_WORLD_RANK", ""},   {"ZELT_OUTPUT_NAME", ""}};
}

inline bool shim_loaded() { return dlsym(RTLD_DEFAULT, "korv_shim_loaded") != nullptr; }

}  // namespace zelt_test
