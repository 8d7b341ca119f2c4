// Helpers of the pf tests: the environment that loads the page-event module, the report
// file a stats option names, and the counters of the page-event module.
#ifndef ZELTK_TESTS_VREL_PF_UTIL_H
#define ZELTK_TESTS_VREL_PF_UTIL_H

#include <dlfcn.h>
#include <sys/resource.h>

#include <csignal>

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

// A text of the page-event module ("" before the library has loaded it).
inline std::string pgev_text(const char *name) {
  void *h = dlopen(VREL_PF_PGEV, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return "";
  auto *v = static_cast<const char *>(dlsym(h, name));
  std::string r = v != nullptr ? v : "";
  dlclose(h);
  return r;
}

// Lowers the soft file-size limit of this process, so that writes beyond `bytes` fail with
// EFBIG (SIGXFSZ ignored); lift() puts the limit back. ok() tells whether it took.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    ok_ = getrlimit(RLIMIT_FSIZE, &lim_) == 0;
    was_ = lim_.rlim_cur;
    lim_.rlim_cur = bytes;
    ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &lim_) == 0;
  }
  bool ok() const { return ok_; }
  bool lift() {
    lim_.rlim_cur = was_;
    return setrlimit(RLIMIT_FSIZE, &lim_) == 0;
  }

 private:
  struct rlimit lim_{};
  rlim_t was_ = 0;
  bool ok_ = false;
};

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

}  // namespace pf_test

#endif
