// zeltrun: our parallel job launcher. Starts N tasks of one command, as plain processes on
// this host or through Open MPI's mpirun (over the hosts of MP_HOSTFILE, one task per line),
// gives each the task identity of the MP_ variables, answers the front end's task-host
// request on its task-information socket, and exits with the tasks' status.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host_list_server.h"
#include "taskinfo.h"
#include "trell_hosts.h"

namespace {

constexpr const char *kTaskWrapper = "--task-wrapper";  // how mpirun starts each rank

void usage() {
  std::fputs(
      "Usage: zeltrun [-procs N] [-nodes N] [-tasks_per_node N] [-launcher plain|mpirun] "
      "command [args ...]\n"
      "  Starts N tasks of command (N from -procs, MP_PROCS, or nodes x tasks per node, else\n"
      "  the lines of MP_HOSTFILE; default 1). -launcher (or ZELTRUN_LAUNCHER) chooses plain\n"
      "  processes on this host (default) or Open MPI's mpirun, which places task i on the\n"
      "  host of line i of MP_HOSTFILE. With MP_DBG_TASKINFO=yes the task hosts are served on\n"
      "  the task-information socket.\n",
      stderr);
}

std::optional<int> count_of(const char *text) {
  if (!text || !*text) return std::nullopt;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (*end || errno || v < 0 || v > 100000) return std::nullopt;
  return static_cast<int>(v);
}

void set_task_identity(int rank, int size) {
  const std::string r = std::to_string(rank);
  setenv("MP_CHILD", r.c_str(), 1);
  setenv("MP_I_WORLD_ID", "0", 1);
  setenv("MP_I_WORLD_RANK", r.c_str(), 1);
  setenv("MP_PROCS", std::to_string(size).c_str(), 1);
}

[[noreturn]] void exec_command(char **argv) {
  execvp(argv[0], argv);
  std::fprintf(stderr, "zeltrun: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

// Started by mpirun once per rank: the rank's identity from Open MPI's variables.
[[noreturn]] void task_wrapper(char **argv) {
  auto rank = count_of(std::getenv("OMPI_COMM_WORLD_RANK"));
  auto size = count_of(std::getenv("OMPI_COMM_WORLD_SIZE"));
  if (!rank || !size || !argv[0]) {
    std::fputs("zeltrun: the task wrapper runs only under mpirun\n", stderr);
    _exit(127);
  }
  set_task_identity(*rank, *size);
  exec_command(argv);
}

// Children to pass a terminating signal on to.
volatile sig_atomic_t g_nchildren = 0;
pid_t g_children[4096];

void forward_signal(int sig) {
  for (sig_atomic_t i = 0; i < g_nchildren; ++i) kill(g_children[i], sig);
}

pid_t start_child(char **argv, int rank, int size) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
    if (rank >= 0) set_task_identity(rank, size);
    exec_command(argv);
  }
  if (pid > 0 && g_nchildren < static_cast<sig_atomic_t>(std::size(g_children))) {
    g_children[g_nchildren] = pid;
    g_nchildren = g_nchildren + 1;
  }
  return pid;
}

// 128 + signal for a task killed by a signal, else the first non-zero exit code.
int wait_all(const std::vector<pid_t> &pids) {
  int signalled = 0, failed = 0;
  for (pid_t p : pids) {
    int st = 0;
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(st) && !signalled) signalled = 128 + WTERMSIG(st);
    if (WIFEXITED(st) && WEXITSTATUS(st) && !failed) failed = WEXITSTATUS(st);
  }
  return signalled ? signalled : failed;
}

// Without a task count, one task per host of MP_HOSTFILE, as the front end counts them.
std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "zeltrun";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::string_view(argv[1]) == kTaskWrapper) task_wrapper(argv + 2);

  std::optional<int> procs = count_of(std::getenv("MP_PROCS"));
  std::optional<int> nodes = count_of(std::getenv("MP_NODES"));
  std::optional<int> per_node = count_of(std::getenv("MP_TASKS_PER_NODE"));
  const char *env_launcher = std::getenv("ZELTRUN_LAUNCHER");
  std::string launcher = env_launcher && *env_launcher ? env_launcher : "plain";
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    std::string_view opt = argv[i];
    if (opt == "-h" || opt == "--help") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    std::optional<int> v = count_of(argv[i + 1]);
    if (opt == "-launcher") launcher = argv[i + 1];
    else if (opt == "-procs" && v) procs = v;
    else if (opt == "-nodes" && v) nodes = v;
    else if (opt == "-tasks_per_node" && v) per_node = v;
    else {
      std::fprintf(stderr, "zeltrun: bad option %s %s\n", argv[i], argv[i + 1]);
      usage();
      return 2;
    }
  }
  if (i >= argc || (launcher != "plain" && launcher != "mpirun")) {
    usage();
    return 2;
  }
  // A host file names one task's host per line, in rank order.
  std::vector<std::string> file_hosts;
  const char *host_file = std::getenv("MP_HOSTFILE");
  if (host_file && *host_file) {
    if (!trell::read_host_file(host_file, file_hosts) || file_hosts.empty()) {
      std::fprintf(stderr, "zeltrun: MP_HOSTFILE %s names no host\n", host_file);
      return 2;
    }
    for (const std::string &h : file_hosts)
      if (!trell::valid_host_name(h)) {
        std::fprintf(stderr, "zeltrun: MP_HOSTFILE %s: unusable host name \"%.80s\"\n", host_file,
                     h.c_str());
        return 2;
      }
  }
  const int default_tasks = file_hosts.empty() ? 1 : static_cast<int>(file_hosts.size());
  int tasks = procs && *procs > 0 ? *procs
              : nodes && *nodes > 0 ? *nodes * (per_node && *per_node > 0 ? *per_node : 1)
                                    : default_tasks;
  char **command = argv + i;
  if (!file_hosts.empty() && tasks > static_cast<int>(file_hosts.size())) {
    std::fprintf(stderr, "zeltrun: %d tasks but MP_HOSTFILE names only %zu hosts\n", tasks,
                 file_hosts.size());
    return 2;
  }

  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    std::perror("zeltrun: gethostname");
    return 1;
  }
  // Where every task runs: the plain launcher starts them all here.
  std::vector<std::string> task_hosts(static_cast<size_t>(tasks), host);
  for (int r = 0; r < tasks && !file_hosts.empty(); ++r) {
    if (launcher == "mpirun") {
      task_hosts[r] = file_hosts[r];
    } else if (!trell::is_this_host(file_hosts[r])) {
      std::fprintf(stderr, "zeltrun: the plain launcher starts tasks on this host only; MP_HOSTFILE "
                           "names %s (use -launcher mpirun)\n", file_hosts[r].c_str());
      return 2;
    }
  }
  setenv("MP_I_TRASK_PID", std::to_string(getpid()).c_str(), 1);  // the job id of the tasks

  std::optional<zeltrun::HostListServer> server;
  const char *taskinfo = std::getenv("MP_DBG_TASKINFO");
  if (taskinfo && strcasecmp(taskinfo, "yes") == 0) {
    auto path = dyrn::launcher_socket_path(host, getpid());
    if (!path) {
      std::fputs("zeltrun: task-information socket name too long\n", stderr);
      return 1;
    }
    server.emplace(*path, task_hosts);
    if (!server->error().empty()) {
      std::fprintf(stderr, "zeltrun: task-information socket: %s\n", server->error().c_str());
      return 1;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);

  std::vector<pid_t> pids;
  if (launcher == "plain") {
    for (int r = 0; r < tasks; ++r) {
      pid_t p = start_child(command, r, tasks);
      if (p < 0) {
        std::perror("zeltrun: fork");
        forward_signal(SIGTERM);
        wait_all(pids);
        return 1;
      }
      pids.push_back(p);
    }
  } else {
    std::vector<std::string> words = {"mpirun", "-np", std::to_string(tasks), "--oversubscribe"};
    if (!file_hosts.empty()) {
      // Task i on the host of line i, and the environment to the ranks on other hosts.
      words.insert(words.end(), {"--hostfile", host_file, "--map-by", "seq"});
      // -x NAME: the values stay out of the command line.
      for (const std::string &e : trell::travelling_environment())
        words.insert(words.end(), {"-x", e.substr(0, e.find('='))});
    }
    words.insert(words.end(), {self_path(), kTaskWrapper});
    std::vector<char *> mpi;
    for (std::string &w : words) mpi.push_back(w.data());
    for (char **a = command; *a; ++a) mpi.push_back(*a);
    mpi.push_back(nullptr);
    pid_t p = start_child(mpi.data(), -1, tasks);
    if (p < 0) {
      std::perror("zeltrun: fork");
      return 1;
    }
    pids.push_back(p);
  }
  return wait_all(pids);
}
