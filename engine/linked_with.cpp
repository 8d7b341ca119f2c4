// Program probes: where a program lies on the search path, and which shared libraries a
// program loads. The probed program is never run: its ELF headers are read here, and only a
// dynamically linked x86-64 program is handed to this process's own dynamic loader, which
// lists the libraries in trace mode without executing the program.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "plugin_loader.h"

extern char **environ;

namespace {

constexpr const char *kDefaultLoader = "/lib64/ld-linux-x86-64.so.2";
constexpr size_t kPathBuffer = 4096;

enum class ElfKind { Unreadable, Foreign, Static, Dynamic };

struct ElfInfo {
  ElfKind kind = ElfKind::Unreadable;
  std::string interpreter;
};

bool read_at(int fd, void *buf, size_t n, off_t off) {
  return pread(fd, buf, n, off) == static_cast<ssize_t>(n);
}

// Reads the ELF and program headers of path: only 64-bit little-endian x86-64 programs and
// shared objects count as ours; PT_DYNAMIC tells a dynamic one from a static one.
ElfInfo inspect_elf(const char *path) {
  ElfInfo info;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return info;
  Elf64_Ehdr eh;
  if (!read_at(fd, &eh, sizeof eh, 0)) {
    close(fd);
    info.kind = ElfKind::Foreign;
    return info;
  }
  info.kind = ElfKind::Foreign;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_X86_64 ||
      (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) || eh.e_phentsize != sizeof(Elf64_Phdr)) {
    close(fd);
    return info;
  }
  bool dynamic = false;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!read_at(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph))) {
      close(fd);
      return info;
    }
    if (ph.p_type == PT_DYNAMIC) dynamic = true;
    if (ph.p_type == PT_INTERP && ph.p_filesz > 1 && ph.p_filesz < PATH_MAX) {
      std::string interp(ph.p_filesz, '\0');
      if (read_at(fd, interp.data(), interp.size(), static_cast<off_t>(ph.p_offset)))
        info.interpreter = interp.c_str();
    }
  }
  close(fd);
  info.kind = dynamic ? ElfKind::Dynamic : ElfKind::Static;
  return info;
}

// The dynamic loader this process itself was started with.
std::string own_loader() {
  const ElfInfo self = inspect_elf("/proc/self/exe");
  return self.interpreter.empty() ? kDefaultLoader : self.interpreter;
}

// Starts argv[0] (no shell) with its standard output on a pipe and its standard input and
// error on /dev/null. Returns the pid, or -1.
pid_t spawn_reader(const std::vector<const char *> &argv, char *const envp[], int *out_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv.data()),
                             envp);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  *out_fd = fds[0];
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string current_dir() {
  std::vector<char> buf(kPathBuffer);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

char path_result[kPathBuffer];

}  // namespace

extern "C" const char *get_path_name(const char *program) {
  if (program == nullptr || *program == '\0') return nullptr;
  int fd = -1;
  const pid_t pid = spawn_reader({"/usr/bin/which", program, nullptr}, environ, &fd);
  if (pid < 0) return nullptr;
  FILE *in = fdopen(fd, "r");
  std::string word;
  if (in != nullptr) {
    int ch;
    while ((ch = std::fgetc(in)) != EOF && (ch == ' ' || ch == '\t')) {
    }
    for (; ch != EOF && ch != ' ' && ch != '\t' && ch != '\n'; ch = std::fgetc(in))
      word.push_back(static_cast<char>(ch));
    std::fclose(in);
  } else {
    close(fd);
  }
  wait_for(pid);
  if (word.empty()) return nullptr;
  if (word.starts_with("./")) {
    const char *pwd = std::getenv("PWD");
    word = (pwd && *pwd ? std::string(pwd) : current_dir()) + word.substr(1);
  }
  if (word.size() >= sizeof path_result) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(path_result, word.c_str(), word.size() + 1);
  return path_result;
}

extern "C" int linked_with(const char *binary_path, const char *library_name) {
  if (binary_path == nullptr || *binary_path == '\0' || library_name == nullptr) return -1;
  std::string path = binary_path;
  if (path[0] != '/') path = current_dir() + "/" + path;

  const ElfInfo elf = inspect_elf(path.c_str());
  if (elf.kind == ElfKind::Unreadable || elf.kind == ElfKind::Foreign) return -1;
  if (elf.kind == ElfKind::Static) return 0;  // loads no shared library

  // Keep the loader in plain listing mode: no relocation pass, no binding.
  std::vector<char *> env;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_WARN=", 8) != 0 && std::strncmp(*e, "LD_BIND_NOW=", 12) != 0)
      env.push_back(*e);
  env.push_back(nullptr);

  const std::string loader = own_loader();
  int fd = -1;
  const pid_t pid = spawn_reader({loader.c_str(), "--list", path.c_str(), nullptr}, env.data(),
                                 &fd);
  if (pid < 0) return -1;
  FILE *in = fdopen(fd, "r");
  if (in == nullptr) {
    close(fd);
    wait_for(pid);
    return -1;
  }
  bool found = false, any_line = false;
  char *line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, in) > 0) {
    any_line = true;
    if (std::strstr(line, library_name) != nullptr) found = true;
  }
  std::free(line);
  std::fclose(in);
  const int rc = wait_for(pid);
  if (found) return 1;
  return (rc != 0 && !any_line) ? -1 : 0;
}

extern "C" int is_linked_with_mpich(const char *binary_path) {
  if (linked_with(binary_path, "libmpich.so") == 1) return 1;
  return linked_with(binary_path, "/mpich2/") == 1 && linked_with(binary_path, "libmpi.so") == 1;
}
