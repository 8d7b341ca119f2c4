// Open of a remote file: options, server connection, the open request and the local
// placeholder descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output_naming.h"
#include "remote.h"
#include "vrel_runtime.h"
#include "vrel_tcp.h"

namespace {

// Opens a file on a server and hands back a VREL_info whose priv is the module's remote_file.
// _remote_open turns option bits and texts into fields of rf, has _remote_init supply rf->server,
// passes one fixed-size record to do_remote_open and unpacks the answer, then adds a local
// descriptor and the optional follow-up requests. Once there is a connection, a failure must
// release it before calling fail_open, because fail_open frees the rf that points to it.
struct FlagPair {
  int local;
  int wire;
};
// O_RDONLY is 0 and O_APPEND has no wire bit, so neither appears here. On Linux O_NONBLOCK and
// O_NDELAY are the same bit, so one local flag sets both wire bits.
constexpr FlagPair oflags_map[] = {
    {O_WRONLY, REMOTE_O_WRONLY}, {O_RDWR, REMOTE_O_RDWR},   {O_NONBLOCK, REMOTE_O_NONBLOCK},
    {O_CREAT, REMOTE_O_CREAT},   {O_TRUNC, REMOTE_O_TRUNC}, {O_EXCL, REMOTE_O_EXCL},
    {O_NOCTTY, REMOTE_O_NOCTTY}, {0x1000, REMOTE_O_SYNC},   {O_NDELAY, REMOTE_O_NDELAY},
    {O_DIRECT, REMOTE_O_DIRECT},
};

// A null slot becomes "", so callers can test the first character or build a std::string. The
// result still belongs to the entry and must not be freed.
const char *text_of(const VREL_stack_entry *e, int slot) {
  const char *s = e->strs[slot];
  return s != nullptr ? s : "";
}

// A second expansion of an option text, with the file's variables and without commands: the
// option parser has already expanded (and run) what the user wrote.
std::string expand_variables(const char *text, const char *file_name) {
  VREL_env_var table[VREL_FILE_VARS + 1];
  vrel_per_file_table(table);
  _vrel_init_env(table, file_name);
  std::string work(text);
  // The expansion works in place, so the text first gets VREL_NAME_MAX spare zero bytes to grow
  // into; the later resize cuts it back at the first NUL.
  work.resize(work.size() + VREL_NAME_MAX, '\0');
  _VREL_expand_text(work.data(), work.size(), table, VREL_EXP_NO_COMMANDS);
  work.resize(strlen(work.c_str()));
  return work;
}

bool copy_field(char *field, const std::string &text) {
  // The NUL must fit too: 511 characters pass and 512 are refused, since a shortened path would
  // name another file.
  if (text.size() >= REMOTE_PATH_MAX) return false;
  memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

void fail_open(VREL_info *info, remote_file *rf, vrel_extra *extra, int error) {
  if (rf->stats != nullptr) VREL_fclose(rf->stats, 0);
  free(rf);
  free(info);
  if (extra != nullptr) extra->error = error;
  // Set last, because closing the stream may change errno.
  errno = error;
}

}  // namespace

extern "C" int remote_wire_flags(int flags) {
  int wire = 0;
  // Every bit of a local flag must be present for a match, and the zero test stops a flag defined
  // as 0 from matching everything. O_RDWR | O_CREAT gives 0x4 | 0x10 = 0x14.
  for (const FlagPair &p : oflags_map)
    if ((flags & p.local) == p.local && p.local != 0) wire |= p.wire;
  return wire;
}

extern "C" VREL_info *_remote_open(VREL_stack_entry *entry, const char *name, int flags,
                                   int mode, vrel_extra *extra) {
  auto *info = static_cast<VREL_info *>(calloc(1, sizeof(VREL_info)));
  // The zero fill matters: fail_open and the checks below read rf->stats and rf->server as null
  // until they are set.
  auto *rf = static_cast<remote_file *>(calloc(1, sizeof(remote_file)));
  if (info == nullptr || rf == nullptr) {
    free(info);
    free(rf);
    if (extra != nullptr) extra->error = ENOMEM;
    errno = ENOMEM;
    return nullptr;
  }
  info->ep = &remote_ep;
  info->priv = rf;
  // Must come before any connection lock is used, since the lock functions do nothing while the
  // pointers are unbound.
  _remote_load_pthreads();

  const int64_t opt = entry->flags;
  // Debug output goes to the statistics stream, so debug switches statistics on as well.
  rf->f_stats = (opt & (REMOTE_OPT_STATS | REMOTE_OPT_DEBUG)) != 0;
  rf->f_debug = (opt & REMOTE_OPT_DEBUG) != 0;
  rf->f_gs = (opt & REMOTE_OPT_GS) != 0;
  rf->f_async = (opt & REMOTE_OPT_ASYNC) != 0;
  if (rf->f_async) {
    remote_ep.aread = _remote_aread_awrite;
    remote_ep.awrite = _remote_aread_awrite;
  }
  if (opt & REMOTE_OPT_RANDOM) rf->random_start = static_cast<int>(getpid()) >> 1;
  rf->pkseek = (opt & REMOTE_OPT_PKSEEK) != 0;
  // The server is not told about O_APPEND; the flag is kept on this side only.
  rf->append = (flags & O_APPEND) != 0;
  if (opt & REMOTE_OPT_DIRECT) flags |= O_DIRECT;
  if (opt & REMOTE_OPT_NODIRECT) flags &= ~O_DIRECT;

  int port = static_cast<int>(entry->ints[REMOTE_I_PORT]);
  const int pmod = static_cast<int>(entry->ints[REMOTE_I_PMOD]);
  // Spreads files over ports by the last path component, slash included. For "/data/ab" the bytes
  // of "/ab" add up to 47 + 97 + 98 = 242; with pmod 1025, port 7130 becomes 7372.
  if (pmod > 0) {
    const char *slash = strrchr(name, '/');
    unsigned sum = 0;
    for (const char *c = slash != nullptr ? slash : name; *c != '\0'; ++c)
      sum += static_cast<unsigned char>(*c);
    const int changed = port + static_cast<int>(sum % static_cast<unsigned>(pmod));
    if (VREL_file != nullptr)
      fprintf(VREL_file, "remote_open : changing port from %d to %d\n", port, changed);
    port = changed;
  }
  const std::string servers = expand_variables(text_of(entry, REMOTE_S_SERVER), name);
  const char *authfile = text_of(entry, REMOTE_S_AUTHFILE);
  if (strlen(authfile) < 2) authfile = nullptr;

  if (rf->f_stats) {
    char *stats_name = unique_fname("zeltk", "vrel", text_of(entry, REMOTE_S_STATS), "txt", 0);
    if (stats_name != nullptr) {
      // A stream that cannot be opened does not fail the open; rf->stats stays null, which is why
      // each debug print tests it.
      rf->stats = VREL_fopen(stats_name, "w", nullptr, 0);
      free(stats_name);
    }
  }
  FILE *debug = rf->f_debug ? rf->stats : nullptr;

  int error = 0;
  int r = _remote_init(text_of(entry, REMOTE_S_USER), authfile, rf, servers.c_str(), port,
                       static_cast<int>(entry->ints[REMOTE_I_TIMEOUT]),
                       static_cast<int>(entry->ints[REMOTE_I_BUFFSIZE]), debug,
                       text_of(entry, REMOTE_S_ENV), (opt & REMOTE_OPT_PRIVATE) != 0, &error);
  if (r < 0 || rf->server == nullptr) {
    fail_open(info, rf, extra, error != 0 ? error : ECONNREFUSED);
    return nullptr;
  }

  // Zeroed so that the unused tail of each text field holds no leftover stack bytes.
  remote_open_record record{};
  record.flags = remote_wire_flags(flags);
  record.mode = mode;
  const char *alias = text_of(entry, REMOTE_S_NAME);
  const std::string path = *alias != '\0' ? expand_variables(alias, name) : std::string(name);
  std::string directory = text_of(entry, REMOTE_S_CHDIR);
  // Without chdir the client's own directory is used, or "/" when getcwd fails. A directory longer
  // than 511 characters then fails the open in copy_field.
  if (directory.empty()) {
    char cwd[4096];
    directory = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  }
  const char *modules = text_of(entry, REMOTE_S_MODULES);
  if (!copy_field(record.path, path) || !copy_field(record.modules, modules) ||
      !copy_field(record.directory, directory)) {
    remote_release_connection(rf->server);
    fail_open(info, rf, extra, ENAMETOOLONG);
    return nullptr;
  }
  const int64_t answer = do_remote_open(rf, &record, rf->server);
  // The low half is the server's descriptor and the high half its errno. 0x00000002ffffffff gives
  // descriptor -1 and errno 2; the 32-bit cast brings the sign back.
  const int sfd = static_cast<int32_t>(answer & 0xffffffff);
  const int serr = static_cast<int32_t>(answer >> 32);
  rf->fd = sfd;
  if (extra != nullptr) extra->error = serr;
  if (sfd < 0) {
    if (rf->f_debug && rf->stats != nullptr)
      fprintf(rf->stats, "remote_open(%s,0x%x,0%o)=%d server errno=%d\n", path.c_str(),
              record.flags, static_cast<unsigned>(mode), sfd, serr);
    remote_release_connection(rf->server);
    fail_open(info, rf, extra, serr != 0 ? serr : EIO);
    return nullptr;
  }
  rf->pretend_fd = _vrel_kio()->open("/dev/null", O_RDONLY, 0640);
  if (rf->f_debug && rf->stats != nullptr)
    fprintf(rf->stats, "remote_open(%s,0x%x,0%o)=%d pretend_fd=%d\n", path.c_str(),
            record.flags, static_cast<unsigned>(mode), sfd, rf->pretend_fd);
  if (opt & REMOTE_OPT_DEVNULL) {
    // Holds the connection lock to the end of this block, so the block must close before another
    // exchange starts on the same connection.
    RemoteExchange x(rf);
    remote_header h{};
    h.code = VREL_CODE_SERVER_CMD;
    h.arg = REMOTE_CMD_DEVNULL;
    x.send(&h, sizeof h);
  }
  if (rf->pkseek) {
    struct stat64 st;
    VREL_packet p;
    VREL_packet_prepare(&p, VREL_CODE_FSTAT64);
    p.stat_buf = &st;
    // A failed stat leaves the size at 0 and does not itself fail the open.
    rf->size = _remote_fstat64(info, &p) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    rf->position = 0;
  }
  // The devnull send's result is not looked at above; a broken stream shows up here, through the
  // flag that remote_connection_lost sets.
  if (__atomic_load_n(&rf->server->lost, __ATOMIC_ACQUIRE) != 0) {
    // The connection went during the open: the file could not be used.
    if (rf->pretend_fd >= 0) _vrel_kio()->close(rf->pretend_fd);
    remote_release_connection(rf->server);
    fail_open(info, rf, extra, EIO);
    return nullptr;
  }
  if (extra != nullptr) extra->error = serr;
  errno = 0;
  return info;
}
