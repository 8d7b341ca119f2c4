// The directory a benchmark works in: the one its first argument names, else a new one
// under the temporary directory ($TMPDIR or /tmp).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

inline std::string bench_scratch_dir(int argc, char **argv, const char *stem) {
  if (argc > 1) return argv[1];
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror(tmpl.c_str());
    std::exit(1);
  }
  return tmpl;
}
