// Helpers shared by the libzeltvrel tests: a private temporary directory, files, and
// capturing what the library writes to standard error or to its statistics stream.
#ifndef ZELTK_TESTS_VREL_TEST_UTIL_H
#define ZELTK_TESTS_VREL_TEST_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "vrel_module.h"

namespace vrel_test {

struct TempDir {
  std::string path;
  TempDir() {
    char templ[] = "/tmp/vrel_test_XXXXXX";
    path = mkdtemp(templ);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline void write_file(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a shell command prints on standard output, without its final newlines.
inline std::string shell(const std::string &cmd) {
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Makes dir the working directory for the life of the object (commands a test expects not
// to run would leave their marks there).
struct InDirectory {
  std::filesystem::path saved = std::filesystem::current_path();
  explicit InDirectory(const std::string &dir) { std::filesystem::current_path(dir); }
  ~InDirectory() { std::filesystem::current_path(saved); }
};

// Runs fn with file descriptor 2 redirected; returns what was written there.
inline std::string capture_stderr(const std::function<void()> &fn) {
  fflush(stderr);
  char templ[] = "/tmp/vrel_err_XXXXXX";
  int fd = mkstemp(templ);
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::string text = read_file(templ);
  unlink(templ);
  return text;
}

// Points the statistics stream at a memory buffer for the life of the object.
struct StatsCapture {
  char *data = nullptr;
  size_t size = 0;
  FILE *saved;
  StatsCapture() : saved(VREL_file) { VREL_file = open_memstream(&data, &size); }
  std::string text() {
    fflush(VREL_file);
    return std::string(data, size);
  }
  ~StatsCapture() {
    fclose(VREL_file);
    free(data);
    VREL_file = saved;
  }
};

}  // namespace vrel_test

#endif
