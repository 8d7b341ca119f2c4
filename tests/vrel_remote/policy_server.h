// Our module-policy server for the tests: started on a free loopback port with a rules file
// and extra options, stopped with the test.
#ifndef ZELTK_TESTS_VREL_REMOTE_POLICY_SERVER_H
#define ZELTK_TESTS_VREL_REMOTE_POLICY_SERVER_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

class PolicyServerProcess {
 public:
  PolicyServerProcess(const std::string &rules, std::vector<std::string> options) {
    std::vector<std::string> args = {VVREL_SERVER_PROGRAM, "-p", "0"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(rules);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    // The server says "port <n>" once it listens.
    char line[64] = "";
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 30000) > 0) {
      const ssize_t n = read(out[0], line, sizeof line - 1);
      if (n > 0) line[n] = '\0';
    }
    close(out[0]);
    if (sscanf(line, "port %d", &port_) != 1) port_ = 0;
  }
  ~PolicyServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

#endif
