// The shared pieces of the fuzz targets (fuzz_support.h).
#include "fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fuzz {

// The record is a view into the input buffer, not a copy, so it lasts only as long as that buffer.
// A single leftover byte cannot hold a length and ends the stream.
bool Records::next(std::span<const uint8_t> &record) {
  if (end_ - p_ < 2) return false;
  // Low byte first: 05 01 gives 5 + 256 = 261. A length of 0 still returns true with an empty
  // record, so callers must check for one before reading its first byte.
  const size_t n = p_[0] | (static_cast<size_t>(p_[1]) << 8);
  p_ += 2;
  const size_t have = std::min(n, static_cast<size_t>(end_ - p_));
  record = {p_, have};
  p_ += have;
  return true;
}

namespace {
std::string g_work;
}

const std::string &enter_work_dir(const char *target, int *argc, char ***argv) {
  if (!g_work.empty()) return g_work;
  for (int i = 1; argc != nullptr && i < *argc; ++i) {
    std::string a = (*argv)[i];
    size_t at = 0;
    // Of the options, only these four carry a path to rewrite. For "-dict=x.txt", at becomes 6 and
    // only "x.txt" is made absolute; this has to happen before the chdir below.
    if (a[0] == '-') {
      const size_t eq = a.find('=');
      const std::string flag = a.substr(0, eq);
      if (eq == std::string::npos || (flag != "-artifact_prefix" && flag != "-exact_artifact_path" &&
                                      flag != "-dict" && flag != "-seed_inputs"))
        continue;
      at = eq + 1;
    }
    if (at >= a.size()) continue;
    std::string path = a.substr(at);
    const bool dir = path.back() == '/';
    path = std::filesystem::absolute(path).lexically_normal().string();
    if (dir && path.back() != '/') path += '/';
    (*argv)[i] = strdup((a.substr(0, at) + path).c_str());  // kept for the whole run
  }
  const char *tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so afterwards pattern holds the real directory name.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeltk-fuzz-" + target + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
    std::perror(pattern.c_str());
    std::abort();
  }
  g_work = pattern;
  // The directory goes when the process ends normally; a crash leaves it for a look.
  std::atexit([] { std::filesystem::remove_all(g_work); });
  return g_work;
}

void empty_work_dir() {
  // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(g_work, ec))
    std::filesystem::remove_all(e.path(), ec);
}

void fault(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::fputs("==fuzz== fault: ", stderr);
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  std::abort();
}

void cannot_run(const char *why) {
  std::fprintf(stderr, "==fuzz== cannot run here: %s\n", why);
  // _exit does not flush stdio buffers, so pending output is written here first.
  std::fflush(nullptr);
  _exit(77);
}

}  // namespace fuzz
