// Helpers of the tests that link libzelt itself and look at its section records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "libzelt.h"
#include "libzelt_state.h"
#include "zelt_test_util.h"

namespace zelt_test {

// The library's record of a section id, NULL when there is none.
inline korv_inst *section(int id) { return _korv_section(&korv_hash_table, id); }

// A start with the test's source file and the label's own length.
inline void start(int id, int parent, int line, const char *label,
                  int ctx = KORV_COUNT_PROCESS, const char *file = "/src/dir/prog.c") {
  _korv_start_(id, parent, line, file, label, static_cast<int>(std::strlen(file)),
               static_cast<int>(std::strlen(label)), ctx);
}

// A scenario in a forked child under the test shim, in a private directory, starting from
// base_env() and the extra settings given.
class ZeltScenario : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shim_loaded()) << "run with the test shim preloaded"; }
  ChildResult run(const std::function<void()> &body, Env extra = {}) {
    Env env = base_env();
    env.insert(env.end(), extra.begin(), extra.end());
    return run_in_child(dir.path(), env, body);
  }
  TempDir dir;
};

}  // namespace zelt_test
