// Test hosts for the jobs across hosts: N hosts made by scripts/test-hosts for the lifetime of
// one object, processes started on them, and the means to kill or cut one. The script runs
// for as long as its standard input stays open, so the hosts go with this object, and also
// when the test process dies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "../engine/fixtures/child_run.h"

namespace hosts_test {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

inline std::string slurp(const fs::path &p) { return zeltk_test::read_file(p.string()); }

inline std::string script() { return std::string(ZELTK_SOURCE_DIR) + "/scripts/test-hosts"; }

// Why the machine cannot make test hosts, or empty.
inline std::string missing_prerequisite() {
  if (geteuid() != 0) return "test hosts need root";
  for (const char *t : {"unshare", "nsenter", "ip", "nft", "ssh", "ssh-keygen", "mpirun"}) {
    std::string cmd = std::string("command -v ") + t + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string(t) + " is missing";
  }
  if (access("/usr/sbin/sshd", X_OK) != 0) return "sshd is missing (openssh-server)";
  return {};
}

// A started process: its own process group, output into files.
struct Proc {
  pid_t pid = -1;
  fs::path out, err;
};

inline Proc start(const std::vector<std::string> &argv, const Env &env, const fs::path &cwd,
                  const std::string &name) {
  Proc p{-1, cwd / (name + ".out"), cwd / (name + ".err")};
  std::fflush(nullptr);
  p.pid = fork();
  if (p.pid == 0) {
    setpgid(0, 0);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    for (const auto &[k, v] : env) {
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    int o = open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    std::vector<char *> av;
    for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  return p;
}

// Waits up to `seconds`; the exit status, 128 + signal, or -1 when it had to be killed. The
// process group is killed in any case: nothing of a job outlives its test.
inline int finish(Proc &p, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int st = 0;
  int status = -1;
  for (;;) {
    pid_t r = waitpid(p.pid, &st, WNOHANG);
    if (r == p.pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-p.pid, SIGKILL);
      waitpid(p.pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-p.pid, SIGKILL);
  return status;
}

// Waits until `done` holds, at most `seconds`; false on a timeout.
template <class Pred>
bool wait_until(Pred done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class TestHosts {
 public:
  explicit TestHosts(int n) : n_(n) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      const std::string count = std::to_string(n);
      execl(script().c_str(), script().c_str(), "run", count.c_str(), "--", "sh", "-c",
            "echo \"$ZELTK_TEST_HOSTS\"; exec cat >/dev/null", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    keep_open_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    run_ = line;
    if (run_.empty() || !fs::exists(run_ + "/ssh_config")) run_.clear();
  }
  ~TestHosts() {
    if (keep_open_ >= 0) close(keep_open_);  // the script removes the hosts
    if (pid_ > 0) {
      Proc p{pid_, {}, {}};
      finish(p, 60);
    }
  }
  TestHosts(const TestHosts &) = delete;
  TestHosts &operator=(const TestHosts &) = delete;

  bool ok() const { return !run_.empty(); }
  int count() const { return n_; }
  const std::string &run() const { return run_; }
  // A directory that every host sees at the same path.
  fs::path work() const { return fs::path(run_) / "work"; }
  std::string name(int i) const { return "node" + std::to_string(i); }
  // What host i wrote into its /tmp, seen from here.
  fs::path tmp_of(int i) const { return fs::path(run_) / name(i) / "tmp"; }
  std::string ssh() const { return "ssh -F " + run_ + "/ssh_config"; }

  // The command line that runs `cmd` on host i.
  std::vector<std::string> on(int i, const std::vector<std::string> &cmd) const {
    std::vector<std::string> a = {script(), "exec", run_, std::to_string(i), "--"};
    a.insert(a.end(), cmd.begin(), cmd.end());
    return a;
  }
  bool kill_host(int i) const { return helper("kill", i); }
  bool cut_host(int i) const { return helper("cut", i); }

 private:
  bool helper(const char *what, int i) const {
    std::string cmd = "'" + script() + "' " + what + " '" + run_ + "' " + std::to_string(i);
    return std::system(cmd.c_str()) == 0;
  }

  int n_;
  pid_t pid_ = -1;
  int keep_open_ = -1;
  std::string run_;
};

}  // namespace hosts_test
