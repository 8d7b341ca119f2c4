/* Wire records of the remote I/O protocol between the remote module and its server: one TCP
 * stream per connection, native (little-endian) integers, no padding, strictly alternating
 * requests and replies. Shared by the client module and the server plug-in. */
#ifndef ZELTK_REMOTE_WIRE_H
#define ZELTK_REMOTE_WIRE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define REMOTE_DEFAULT_PORT 7130
#define REMOTE_VERSION_TEXT "libzeltvrel.a 3.2.0.052  xLinux  64 bit addressing"
#define REMOTE_VERSION_LENGTH 51          /* with its NUL */
/* Scramble of the handshake's user text: byte i ^= (L + REMOTE_SCRAMBLE + i) & 0xff. */
#define REMOTE_SCRAMBLE 0x3b
#define REMOTE_PATH_MAX 512
#define REMOTE_LIST_MAX 100               /* requests of one suspend or list */
#define REMOTE_GATHER_MAX (1 << 20)       /* gather/scatter block limit */

/* Handshake answers of the server. */
#define REMOTE_STAY_ON_SOCKET  (-1)
#define REMOTE_ACCESS_DENIED   (-1)
#define REMOTE_SERVER_IS_ROOT  (-2)
#define REMOTE_VERSION_MISMATCH (-3)

/* Server-command kinds (code 23). */
#define REMOTE_CMD_ENVIRONMENT 1
#define REMOTE_CMD_DEVNULL     3

#pragma pack(push, 1)
typedef struct remote_header {
  int32_t code;
  int32_t fd;
  int64_t offset;
  int32_t whence;     /* list header: number of requests */
  int32_t nbytes;
  int32_t arg;
  int32_t uid;        /* (fd << 24) | request counter */
} remote_header;

typedef struct remote_reply {
  int32_t value;
  int32_t error;
} remote_reply;

typedef struct remote_seek_reply {
  int64_t value;
  int32_t error;
  int32_t unused;
} remote_seek_reply;

typedef struct remote_suspend_reply {
  int32_t index;
  int32_t unused;
  int32_t result;
  int32_t error;
} remote_suspend_reply;

typedef struct remote_open_record {
  int32_t flags;      /* wire open flags */
  int32_t mode;
  char path[REMOTE_PATH_MAX];
  char modules[REMOTE_PATH_MAX];
  char directory[REMOTE_PATH_MAX];
} remote_open_record;

/* device, inode, mode, links, uid, gid, size, atime, mtime, ctime, block size, blocks */
typedef struct remote_stat_record {
  int64_t v[12];
} remote_stat_record;

typedef struct remote_ffinfo_record {
  int64_t v[4];
} remote_ffinfo_record;
#pragma pack(pop)

/* Wire open-flag bits. */
#define REMOTE_O_WRONLY   0x2
#define REMOTE_O_RDWR     0x4
#define REMOTE_O_NONBLOCK 0x8
#define REMOTE_O_CREAT    0x10
#define REMOTE_O_TRUNC    0x20
#define REMOTE_O_EXCL     0x40
#define REMOTE_O_NOCTTY   0x80
#define REMOTE_O_SYNC     0x100
#define REMOTE_O_NDELAY   0x200
#define REMOTE_O_DIRECT   0x400

#ifdef __cplusplus
}
static_assert(sizeof(remote_header) == 32, "request header");
static_assert(sizeof(remote_reply) == 8, "reply");
static_assert(sizeof(remote_seek_reply) == 16, "seek reply");
static_assert(sizeof(remote_suspend_reply) == 16, "suspend reply");
static_assert(sizeof(remote_open_record) == 1544, "open record");
static_assert(sizeof(remote_stat_record) == 96, "status record");
static_assert(sizeof(remote_ffinfo_record) == 32, "file-information record");
#endif

#endif
