// The remote module's description, options and entry points, its own thread functions and
// the request numbers of a connection.
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "remote.h"

namespace {

// Describes the remote module through its options, default option string and entry points, and
// supplies the small services its connections share. VREL_remote_table ties remote_ep to
// remote_definition, which in turn points to the options. The pthread functions are reached
// through pointers that _remote_load_pthreads fills; until then remote_lock_init, remote_lock and
// remote_unlock do nothing, so loading has to come before a connection's lock is set up.
// remote_next_uid and remote_make_header provide the number and the common fields of a request.
VREL_option remote_options[] = {
    {'S', "chdir", 0x4000, 0x4000, REMOTE_S_CHDIR, 0, 0, "",
     "Directory server should cd to before open"},
    {'S', "name", 0x2, 0x2, REMOTE_S_NAME, 0, 0, "", "Name to use on the remote system"},
    {'S', "stats", 0x1, 0x1, REMOTE_S_STATS, 0, 0, "stats_env", "statistics file name"},
    {'F', "nostats", 0, 0x1, 0, 0, 0, nullptr, "No statistic file"},
    {'F', "direct", 0x8000, 0x18000, 0, 0, 0, nullptr, "Set the O_DIRECT bit"},
    {'F', "nodirect", 0x10000, 0x18000, 0, 0, 0, nullptr, "Clear the O_DIRECT bit"},
    {'S', "modules", 0x4, 0x4, REMOTE_S_MODULES, 0, 0, "ulvan",
     "Modules to use on the remote system"},
    {'S', "server", 0x8, 0x8, REMOTE_S_SERVER, 0, 0, "", "Remote server node name"},
    {'S', "authfile", 0x40, 0x40, REMOTE_S_AUTHFILE, 0, 0, "",
     "local ssh authorizaton file to use"},
    {'S', "user", 0x20, 0x20, REMOTE_S_USER, 0, 0, "", "Remote user name"},
    {'S', "environment", 0x200, 0x200, REMOTE_S_ENV, 0, 0, "",
     "Environment variables for vrelserv"},
    {'I', "port", 0, 0, REMOTE_I_PORT, 1025, 65536, "7130", "The port number to use"},
    {'I', "timeout", 0, 0, REMOTE_I_TIMEOUT, 0, 120, "1",
     "Timeout value for socket connection in seconds"},
    {'I', "pmod", 0, 0, REMOTE_I_PMOD, 1025, 65536, "7130", "port=port+( sum(FN)%pmod )"},
    {'I', "buffsize", 0, 0, REMOTE_I_BUFFSIZE, 16384, 1048576, "0",
     "The socket recv and send buffers"},
    {'F', "debug", 0x10, 0x10, 0, 0, 0, nullptr, "Enable debug prints"},
    {'F', "nodebug", 0, 0x10, 0, 0, 0, nullptr, "Disable debug prints"},
    {'F', "random", 0x80, 0x80, 0, 0, 0, nullptr, "Use random start of server selection"},
    {'F', "norandom", 0, 0x80, 0, 0, 0, nullptr,
     "Do not user random start of server selection"},
    {'F', "sync", 0, 0x100, 0, 0, 0, nullptr, "Do not use asynchronous socket"},
    {'F', "async", 0x100, 0x100, 0, 0, 0, nullptr, "Use asynchronous socket"},
    {'F', "nogs", 0, 0x800, 0, 0, 0, nullptr, "Do not use gather scatter for listio requests"},
    {'F', "gs", 0x800, 0x800, 0, 0, 0, nullptr, "Use gather scatter for listio requests"},
    {'F', "nopkseek", 0, 0x1000, 0, 0, 0, nullptr, "Do not pack the seek with reads and writes"},
    {'F', "pkseek", 0x1000, 0x1000, 0, 0, 0, nullptr, "Pack the seeks with reads and writes"},
    {'F', "devnull", 0x400, 0x400, 0, 0, 0, nullptr,
     "Request server to do no read or write calls"},
    {'F', "private", 0x2000, 0x2000, 0, 0, 0, nullptr,
     "private server for the instance of remote module"},
    {'F', "shared", 0, 0x2000, 0, 0, 0, nullptr,
     "shared server for the instance of remote module"},
};

// Adding or removing a row stops the build until this number is changed too; remote_definition
// takes its own count from the array.
static_assert(sizeof(remote_options) / sizeof(remote_options[0]) == 28, "remote options");

// These three are either all bound or all null once loading has finished, so a lock can never be
// taken without the means to release it.
int (*pthrd_mutex_init_p)(pthread_mutex_t *, const pthread_mutexattr_t *) = nullptr;
int (*pthrd_mutex_lock_p)(pthread_mutex_t *) = nullptr;
int (*pthrd_mutex_unlock_p)(pthread_mutex_t *) = nullptr;
pthread_once_t pthreads_once = PTHREAD_ONCE_INIT;
// Stands in for pthreads_once when the core has no pthread_once to offer.
bool pthreads_tried = false;

char login_name[256];

void load_pthreads_once() {
#ifdef ZELTK_VREL_DIRECT_PTHREADS
  // Bound at link time, so that a thread checker that intercepts the lock functions sees the
  // connection locks (a build for tests, option ZELTK_VREL_DIRECT_PTHREADS).
  pthrd_mutex_init_p = pthread_mutex_init;
  pthrd_mutex_lock_p = pthread_mutex_lock;
  pthrd_mutex_unlock_p = pthread_mutex_unlock;
#else
  // The handle is deliberately kept open, because the pointers taken from it are used for as long
  // as connections are locked.
  void *h = dlopen("libpthread.so.0", RTLD_NOW);
  if (h == nullptr) {
    // Not fatal: the pointers stay null and the module goes on without locks.
    fprintf(stderr, getmsg_zeltk_vrel(30), dlerror());
    return;
  }
  pthrd_mutex_init_p = reinterpret_cast<decltype(pthrd_mutex_init_p)>(
      dlsym(h, "pthread_mutex_init"));
  pthrd_mutex_lock_p = reinterpret_cast<decltype(pthrd_mutex_lock_p)>(
      dlsym(h, "pthread_mutex_lock"));
  pthrd_mutex_unlock_p = reinterpret_cast<decltype(pthrd_mutex_unlock_p)>(
      dlsym(h, "pthread_mutex_unlock"));
  // If only some symbols were found, all are dropped. With lock but no unlock, for instance, the
  // first exchange would hold the connection for good.
  if (pthrd_mutex_init_p == nullptr || pthrd_mutex_lock_p == nullptr ||
      pthrd_mutex_unlock_p == nullptr)
    pthrd_mutex_init_p = nullptr, pthrd_mutex_lock_p = nullptr, pthrd_mutex_unlock_p = nullptr;
#endif
}

bool locks_bound() {
  return pthrd_mutex_init_p != nullptr && pthrd_mutex_lock_p != nullptr &&
         pthrd_mutex_unlock_p != nullptr;
}

}  // namespace

extern "C" {

remote_server _VREL_servers;

// Filled by position, so the order must follow the fields of VREL_ep; one function may serve
// several slots.
VREL_ep remote_ep = {
    _remote_open,  _remote_read,      _remote_write,  _remote_lseek64,   _remote_fcntl,
    _remote_close, _remote_trunc,     _remote_fstat64, _remote_ffinfo,   _remote_sync,
    _remote_read,  _remote_write,     _remote_suspend64, _remote_listio, _remote_read,
    _remote_read,  _remote_write,     _remote_write,  _remote_flush,
};

// With pmod=0 the port change in _remote_open is skipped, so port=7130 is used as it stands; async
// and pkseek are on unless the user says otherwise.
VREL_module_definition remote_definition = {
    "remote", 0, VREL_SLOT_REMOTE,
    "/stats=stats_env/nostats/server={}/name={}/modules={ulvan}/port=7130/pkseek/nodebug/"
    "buffsize=0/user={ }/async/chdir={}/pmod=0/timeout=1/authfile={}",
    nullptr, static_cast<int>(sizeof(remote_options) / sizeof(remote_options[0])),
    remote_options,
};

VREL_module_table VREL_remote_table = {&remote_ep, &remote_definition};

void _remote_load_pthreads(void) {
  // The core's pthread_once may be unbound; a plain flag then does (opens are serialised
  // by the global lock).
  if (pthread_once_ptr != nullptr) {
    pthread_once_ptr(&pthreads_once, load_pthreads_once);
  } else if (!pthreads_tried) {
    // Set before the attempt, so a failed load is not repeated, nor its message printed, on each
    // later open.
    pthreads_tried = true;
    load_pthreads_once();
  }
}

void _remote_atexit(void) {}

// Returns the static login_name, which the next call overwrites and the caller must not free.
char *getusername(void) {
  passwd pw, *found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 with a null result when the user id has no entry, so both are tested. The
  // name it finds lies in the local buffer and has to be copied before returning; names over 255
  // characters are cut.
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    snprintf(login_name, sizeof login_name, "%s", found->pw_name);
  } else {
    strcpy(login_name, "UnknownUser");
  }
  return login_name;
}

void remote_lock_init(remote_server *sv) {
  // Null attributes give a default mutex, which is not recursive: a thread holding a connection
  // must not lock it again.
  if (locks_bound()) pthrd_mutex_init_p(&sv->lock, nullptr);
}
void remote_lock(remote_server *sv) {
  if (locks_bound()) pthrd_mutex_lock_p(&sv->lock);
}
void remote_unlock(remote_server *sv) {
  if (locks_bound()) pthrd_mutex_unlock_p(&sv->lock);
}

}  // extern "C"

// The counter stays inside the low 24 bits of the number (1 to 0xffffff, then 1 again), below
// the descriptor's bits.
int remote_next_uid(remote_file *rf) {
  remote_server *sv = rf->server;
  // The counter belongs to the connection and is changed here without locking, so the caller needs
  // to hold the connection's lock. After 0xffffff, or from a negative value, it goes back to 1; 0
  // is never handed out.
  sv->counter = sv->counter >= 0xffffff || sv->counter < 0 ? 1 : sv->counter + 1;
  // Descriptor 3 with counter 5 gives 0x03000005. Only the descriptor's low 8 bits survive the
  // shift, so 259 gives the same top byte as 3; the unsigned cast keeps the shift well defined.
  return static_cast<int>((static_cast<uint32_t>(rf->fd) << 24) |
                          static_cast<uint32_t>(sv->counter));
}

// Fields other than code and fd start at 0, uid included, so the caller fills in what its request
// needs.
remote_header remote_make_header(const remote_file *rf, int code) {
  remote_header h{};
  h.code = code;
  h.fd = rf->fd;
  return h;
}
