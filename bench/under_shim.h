// Benchmarks of the counting path run under the test preload shim, since raw events cannot
// be opened on a machine without a counter unit. A benchmark started without it re-executes
// itself with the shim (KORV_SHIM_PATH) preloaded.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace korv_bench {

// Returns true when the shim is loaded; otherwise re-executes the program under it and
// returns false only when that fails.
inline bool run_under_shim(char **argv, const char *shim_path) {
  if (dlsym(RTLD_DEFAULT, "korv_shim_loaded") != nullptr) return true;
  if (std::getenv("KORV_BENCH_REEXEC")) {
    std::fprintf(stderr, "the preload shim %s did not load\n", shim_path);
    return false;
  }
  setenv("LD_PRELOAD", shim_path, 1);
  setenv("KORV_BENCH_REEXEC", "1", 1);
  execv("/proc/self/exe", argv);
  std::perror("exec");
  return false;
}

}  // namespace korv_bench
