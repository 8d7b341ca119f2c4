/* The remote module: files on another node through a remote I/O server. Records shared by
 * the module's sources. */
#ifndef ZELTK_REMOTE_H
#define ZELTK_REMOTE_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include "remote_wire.h"
#include "vrel_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Option bits of a remote stack entry. */
#define REMOTE_OPT_STATS    0x1
#define REMOTE_OPT_NAME     0x2
#define REMOTE_OPT_MODULES  0x4
#define REMOTE_OPT_SERVER   0x8
#define REMOTE_OPT_DEBUG    0x10
#define REMOTE_OPT_USER     0x20
#define REMOTE_OPT_AUTHFILE 0x40
#define REMOTE_OPT_RANDOM   0x80
#define REMOTE_OPT_ASYNC    0x100
#define REMOTE_OPT_ENV      0x200
#define REMOTE_OPT_DEVNULL  0x400
#define REMOTE_OPT_GS       0x800
#define REMOTE_OPT_PKSEEK   0x1000
#define REMOTE_OPT_PRIVATE  0x2000
#define REMOTE_OPT_CHDIR    0x4000
#define REMOTE_OPT_DIRECT   0x8000
#define REMOTE_OPT_NODIRECT 0x10000

/* Text and integer slots of the options. */
enum { REMOTE_S_NAME, REMOTE_S_STATS, REMOTE_S_MODULES, REMOTE_S_SERVER, REMOTE_S_USER,
       REMOTE_S_AUTHFILE, REMOTE_S_ENV, REMOTE_S_CHDIR };
enum { REMOTE_I_PORT, REMOTE_I_PMOD, REMOTE_I_BUFFSIZE, REMOTE_I_TIMEOUT };

typedef struct remote_server {
  int private_;
  int use_count;
  uint32_t address;
  int port;           /* configured */
  int actual_port;
  int sock;
  int counter;
  char hostname[128];
  char short_hostname[128];
  pthread_mutex_t lock;
  struct remote_server *next;
  int lost;           /* set once a transfer failed: every later request fails with EIO */
  int launch_sock;    /* the launcher's socket after a port change, else -1 */
} remote_server;

typedef struct remote_file {
  int fd;             /* server descriptor */
  int pretend_fd;
  FILE *stats;
  int random_start;
  remote_server *server;
  int64_t position;
  int64_t size;
  char hostname[256];
  int pkseek;
  double lock_wait;
  int exchanges;
  int f_stats, f_gs, f_debug, f_async;
  int append;         /* opened with O_APPEND: writes go to the end */
} remote_file;

extern remote_server _VREL_servers;
extern VREL_ep remote_ep;
extern VREL_module_definition remote_definition;
extern VREL_module_table VREL_remote_table;

int _remote_init(const char *user, const char *authfile, remote_file *rf, const char *servers,
                 int port, int timeout, int buffsize, FILE *debug, const char *environment,
                 int private_, int *error);
int64_t do_remote_open(remote_file *rf, remote_open_record *record, remote_server *sv);
char *getusername(void);
/* The wire open flags of local open flags. */
int remote_wire_flags(int flags);
/* Drops a file's use of its connection; the last use closes it and frees the entry. */
void remote_release_connection(remote_server *sv);
void _remote_load_pthreads(void);
void _remote_atexit(void);

VREL_info *_remote_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                        vrel_extra *extra);
int _remote_read(VREL_info *info, VREL_packet *p);
int _remote_write(VREL_info *info, VREL_packet *p);
int _remote_aread_awrite(VREL_info *info, VREL_packet *p);
int _remote_suspend64(VREL_info *info, VREL_packet *p);
int _remote_listio(VREL_info *info, VREL_packet *p);
int64_t _remote_lseek64(VREL_info *info, VREL_packet *p);
int _remote_fcntl(VREL_info *info, VREL_packet *p);
int _remote_close(VREL_info *info, VREL_packet *p);
int _remote_trunc(VREL_info *info, VREL_packet *p);
int _remote_fstat64(VREL_info *info, VREL_packet *p);
int _remote_ffinfo(VREL_info *info, VREL_packet *p);
int _remote_sync(VREL_info *info, VREL_packet *p);
int _remote_flush(VREL_info *info, VREL_packet *p);

/* Seconds every wait for the server may last without progress (VREL_REMOTE_TIMEOUT, default
 * 300; 0 waits without a bound). */
int remote_request_timeout(void);
/* Bounds every later send and receive on sock by the request time-out. */
void remote_bound_waits(int sock);
/* Exact-length transfers on a connection's socket, bounded by the request time-out: 0 when
 * every byte moved, else ETIMEDOUT (no progress within the time-out) or EIO (the stream
 * ended or failed). remote_send_all sends a then b (b may be empty) as one stream. */
int remote_send_all(int sock, const void *a, size_t na, const void *b, size_t nb);
int remote_recv_all(int sock, void *buffer, size_t n);
/* Marks a file's connection lost after a failed transfer (error: ETIMEDOUT or EIO): the
 * socket is shut down, the loss is reported once, and every later request fails with EIO. */
void remote_connection_lost(remote_file *rf, int error);

/* Connection locks through the module's own thread functions (no-ops while unbound). */
void remote_lock(remote_server *sv);
void remote_unlock(remote_server *sv);
void remote_lock_init(remote_server *sv);

#ifdef __cplusplus
}

/* One exchange on a file's connection: the lock is held from construction to destruction,
 * the wait is added to the file's lock time and the exchange is counted. A transfer that
 * does not move every byte loses the connection; on a lost connection every transfer fails
 * at once, and failure() is the reply the request then gets. */
class RemoteExchange {
 public:
  explicit RemoteExchange(remote_file *rf);
  ~RemoteExchange();
  RemoteExchange(const RemoteExchange &) = delete;
  RemoteExchange &operator=(const RemoteExchange &) = delete;
  /* False once the connection is lost (before or during this exchange). */
  bool ok() const { return error_ == 0; }
  /* Sends a and then b (b may be empty). */
  bool send(const void *a, size_t na, const void *b = nullptr, size_t nb = 0);
  bool recv(void *data, size_t n);
  /* Reads and throws away n bytes (a reply longer than its buffer). */
  bool drain(int64_t n);
  /* {-1, ETIMEDOUT} when this exchange timed out, else {-1, EIO}. */
  remote_reply failure() const { return remote_reply{-1, error_ != 0 ? error_ : EIO}; }

 private:
  bool failed(int error);
  remote_file *rf_;
  remote_server *sv_;
  int error_ = 0;
};

/* The next request number of a file's connection (under its lock). */
int remote_next_uid(remote_file *rf);
/* A request header of this file with the named fields. */
remote_header remote_make_header(const remote_file *rf, int code);
#endif

#endif
