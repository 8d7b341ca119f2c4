// Launcher limits file, socket name and tokenizer.
#include "taskinfo.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/un.h>

// Works out the path of the launcher's socket and counts the tasks in a host file. For the path,
// the limits file is read line by line and cut up by the tokenizer, whose cursor, one per thread,
// carries over from the call for the name to the call for the value. The directory found goes into
// the path, with /tmp in its place when there is none.
extern "C" char *zeltkstrtok(char *text, const char *delimiters) {
  static thread_local char *cursor = nullptr;
  if (text) cursor = text;
  if (!cursor || *cursor == '\0') return nullptr;
  char *token = cursor;
  char *p = cursor + std::strcspn(cursor, delimiters);
  if (*p != '\0') *p++ = '\0';
  while (*p == '\t' || *p == ' ' || *p == '=') ++p;
  cursor = p;
  return token;
}

namespace dyrn {

int taskinfo_dir_from(const char *limits_file, char *dir) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(limits_file, "r"), &std::fclose);
  if (!f) return 0;
  int found = 0;
  char line[kTaskinfoDirMax];  // 78 characters a read
  while (std::fgets(line, sizeof line, f.get())) {
    if (line[0] == '#' || line[0] == '!' || line[0] == '\n') continue;
    char *p = line;
    while (*p == '\t' || *p == ' ' || *p == '=') ++p;
    // For "MP_DBG_TASKINFO_DIR = /x" the name ends at the blank, the cursor then skips "= ", and
    // the second call yields "/x".
    const char *name = zeltkstrtok(p, "\t =");
    if (!name || std::strcmp(name, "MP_DBG_TASKINFO_DIR") != 0) continue;
    const char *value = zeltkstrtok(nullptr, "\t \n");
    if (!value || *value == '\0') continue;  // a name without a value sets nothing
    std::snprintf(dir, kTaskinfoDirMax + 1, "%s", value);
    // Reading goes on, so the last setting in the file wins; without one, dir stays untouched.
    found = 1;
  }
  return found;
}

std::optional<std::string> launcher_socket_path(const char *dir, const char *host, pid_t pid) {
  std::string path = (dir ? std::string(dir) : std::string("/tmp")) + "/.ostra." + host + "." +
                     std::to_string(pid) + ".socket";
  // Equal length is refused too, since the NUL needs a byte of sun_path.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return path;
}

std::optional<int> host_file_tasks(const char *path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path, "re"), &std::fclose);
  if (!f) return std::nullopt;
  int tasks = 0;
  bool seen = false;  // the line's first character after blanks
  for (int c; (c = std::fgetc(f.get())) != EOF;) {
    if (c == '\n') {
      seen = false;
    } else if (c != ' ' && c != '\t' && c != '\r' && !seen) {
      seen = true;
      // Only the first nonblank character decides, so an indented "#" line is not counted, and a
      // last line without a newline is.
      if (c != '#') ++tasks;
    }
  }
  return tasks;
}

std::optional<std::string> launcher_socket_path(const char *host, pid_t pid) {
  char dir[kTaskinfoDirMax + 1] = {};
  return launcher_socket_path(GetTaskinfoDir(dir) ? dir : nullptr, host, pid);
}

}  // namespace dyrn

extern "C" int GetTaskinfoDir(char *dir) { return dyrn::taskinfo_dir_from(dyrn::kLauncherLimitsFile, dir); }
