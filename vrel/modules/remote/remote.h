/* The remote module: files on another node through a remote I/O server. Records shared by
 * the module's sources. */
#ifndef ZELTK_REMOTE_H
#define ZELTK_REMOTE_H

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

/* Connection locks through the module's own thread functions (no-ops while unbound). */
void remote_lock(remote_server *sv);
void remote_unlock(remote_server *sv);
void remote_lock_init(remote_server *sv);

#ifdef __cplusplus
}

/* One exchange on a file's connection: the lock is held from construction to destruction,
 * the wait is added to the file's lock time and the exchange is counted. */
class RemoteExchange {
 public:
  explicit RemoteExchange(remote_file *rf);
  ~RemoteExchange();
  RemoteExchange(const RemoteExchange &) = delete;
  RemoteExchange &operator=(const RemoteExchange &) = delete;
  bool send(const void *data, int n);
  bool recv(void *data, int n);
  /* Reads and throws away n bytes (a reply longer than its buffer); false when the stream
   * ended first. */
  bool drain(int64_t n);
  int sock() const { return sv_->sock; }

 private:
  remote_server *sv_;
};

/* The next request number of a file's connection (under its lock). */
int remote_next_uid(remote_file *rf);
/* A request header of this file with the named fields. */
remote_header remote_make_header(const remote_file *rf, int code);
#endif

#endif
