// Runs a piece of a test in a child process, because the I/O library starts once per
// process and reads its environment then: the child gets its own working directory, its own
// environment settings, and its standard output and error captured in files.
#ifndef ZELTK_TESTS_VREL_IO_CHILD_H
#define ZELTK_TESTS_VREL_IO_CHILD_H

#include <fcntl.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vrel_test {

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A private temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string base = (std::filesystem::temp_directory_path() / "vrel_io.XXXXXX").string();
    path_ = mkdtemp(base.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ChildResult {
  bool exited = false;
  int status = -1;  // exit status, or the signal number when not exited
  std::string out, err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs body in a child whose working directory is dir; body's result is the exit status
// (through exit, so that exit handlers run).
inline ChildResult run_child(const std::string &dir, const Env &env,
                             const std::function<int()> &body) {
  const std::string out = dir + "/.child_out", err = dir + "/.child_err";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(97);
    int o = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    int e = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // Descriptors inherited from the test runner would shift the numbers the library hands
    // out.
    close_range(3, ~0U, 0);
    for (const char *v : {"VREL_FILES", "VREL_DEFAULTS", "VREL_DEBUG", "VREL_ENVIRONMENT",
                          "VREL_MAX_FD", "VREL_SIGNAL", "VREL_NO_GLOBAL_LOCK", "ZELT_OUTPUT_NAME",
                          "ZELT_UNIQUE_FILE_NAME", "TRELL_JOB_KEY", "ZELT_DATA_MODE",
                          "MP_I_WORLD_ID", "MP_I_WORLD_RANK", "MP_CHILD", "VREL_USER_MODULES"})
      unsetenv(v);
    for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    exit(body());
  }
  ChildResult r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.exited = WIFEXITED(st);
  r.status = r.exited ? WEXITSTATUS(st) : WTERMSIG(st);
  r.out = slurp(out);
  r.err = slurp(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

}  // namespace vrel_test

#endif

// A check inside a child: reports on standard output and fails the child.
#define CHILD_CHECK(cond)                                                         \
  do {                                                                            \
    if (!(cond)) {                                                                \
      printf("check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond);           \
      fflush(stdout);                                                             \
      return 1;                                                                   \
    }                                                                             \
  } while (0)
