// Where the job launcher keeps its task-information socket: the launcher limits file, the
// socket name, and the small tokenizer both use; and the tasks a host file names. Shared by
// the front end and our launcher.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Tokenizer with its own cursor: a call with text starts there, a null text continues. The
// token ends at the first delimiter (replaced by NUL) or at the end of the text; delimiters in
// front of it are not skipped. Afterwards the cursor skips tabs, blanks and '='. Null when the
// cursor is at the end of the text.
char *zeltkstrtok(char *text, const char *delimiters);

// Copies the launcher's MP_DBG_TASKINFO_DIR from "/etc/trask.limits" into dir (at least 80
// bytes); 1 when found, else 0.
int GetTaskinfoDir(char *dir);

#ifdef __cplusplus
}

#include <optional>
#include <string>

namespace dyrn {

inline constexpr const char *kLauncherLimitsFile = "/etc/trask.limits";
inline constexpr int kTaskinfoDirMax = 79;

// GetTaskinfoDir over any limits file.
int taskinfo_dir_from(const char *limits_file, char *dir);

// "<dir>/.ostra.<host>.<pid>.socket", or "/tmp/..." without a directory; nullopt when the
// name does not fit into a local socket address.
std::optional<std::string> launcher_socket_path(const char *dir, const char *host, pid_t pid);

// The same with the directory taken from the launcher limits file.
std::optional<std::string> launcher_socket_path(const char *host, pid_t pid);

// The number of tasks a host file (MP_HOSTFILE) names: one per line that holds a host name,
// blank lines and lines beginning with '#' not counted. nullopt when the file cannot be
// read (errno set).
std::optional<int> host_file_tasks(const char *path);

// The request for every task's host, 12 bytes, sent as it stands.
inline constexpr char kTaskHostRequest[] = "[TASK:%I]-1\n";
static_assert(sizeof kTaskHostRequest - 1 == 12);

}  // namespace dyrn
#endif
