// Runs an installed-style tool binary as a real process: private working directory, an
// environment without the toolkit's variables (plus what the test adds), standard output and
// error captured in files, every other descriptor closed.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zeltk_tools_test {

namespace fs = std::filesystem;

struct Result {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

inline std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zeltk_tools_XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const fs::path &path() const { return path_; }
  fs::path operator/(const std::string &name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The variables that steer the tools; a test sets the ones it wants.
inline void clear_tool_environment() {
  for (const char *v :
       {"LD_PRELOAD", "ZELTKLOG", "KORV_COUNTING_MODE", "KORV_EVENT_SET", "KORV_DERIVED_METRIC_STR",
        "KORV_DERIVED_METRIC_NUM", "KORV_PRINT_FORMULA", "KORV_STDOUT", "KORV_ASC_OUTPUT",
        "KORV_VIZ_OUTPUT", "KORV_AGGREGATE", "KORV_TEST_FAMILY", "KORV_TEST_MODEL",
        "ZELT_OUTPUT_NAME", "ZELT_UNIQUE_FILE_NAME", "KORV_SHIM_LOG", "NLSPATH", "MP_CHILD",
        "MP_I_WORLD_ID", "MP_I_WORLD_RANK"})
    unsetenv(v);
  setenv("LC_ALL", "C", 1);
}

// Runs argv in dir with env added. before_exec runs in the child just before the exec (to
// drop privileges, for instance). on_started runs in the parent while the child runs.
inline Result run(const std::vector<std::string> &argv, const Env &env, const fs::path &dir,
                  const std::function<void()> &before_exec = {},
                  const std::function<void(pid_t)> &on_started = {}) {
  const fs::path out = dir / ".stdout", err = dir / ".stderr";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0 || chdir(dir.c_str()) != 0) _exit(120);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    clear_tool_environment();
    for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (before_exec) before_exec();
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(121);
  }
  if (on_started) on_started(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  Result r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out);
  r.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// Drops the lines that announce a forced processor family or model.
inline std::string without_forced_lines(const std::string &text) {
  std::istringstream in(text);
  std::string line, kept;
  while (std::getline(in, line))
    if (line.rfind("get_cpu_id(), processor ", 0) != 0) kept += line + "\n";
  return kept;
}

inline int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

}  // namespace zeltk_tools_test
