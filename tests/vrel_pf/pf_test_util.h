// Helpers of the pf tests: the environment that loads the page-event module, the report
// file a stats option names, and the counters of the page-event module.
#ifndef ZELTK_TESTS_VREL_PF_UTIL_H
#define ZELTK_TESTS_VREL_PF_UTIL_H

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "../vrel_io/child.h"

namespace pf_test {

using vrel_test::Env;

inline Env env_with(const std::string &files, Env more = {}) {
  more.push_back({"VREL_FILES", files});
  more.push_back({"VREL_USER_MODULES", std::string(VREL_PF_PGEV) + ":pgev_table"});
  return more;
}

// Text of the one file in dir whose name contains part ("" when none).
inline std::string report(const std::string &dir, const std::string &part) {
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(part) != std::string::npos) return vrel_test::slurp(e.path().string());
  }
  return "";
}

// Every file of dir, one after the other.
inline std::string all_text(const std::string &dir) {
  std::string all;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) all += vrel_test::slurp(e.path().string());
  return all;
}

// A counter of the page-event module, once the library has loaded it.
inline int pgev(const char *name) {
  void *h = dlopen(VREL_PF_PGEV, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return -1;
  auto *v = static_cast<int *>(dlsym(h, name));
  int r = v != nullptr ? *v : -1;
  dlclose(h);
  return r;
}

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

}  // namespace pf_test

#endif
