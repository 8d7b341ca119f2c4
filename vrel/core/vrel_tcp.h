/* TCP helpers of libzeltvrel: the client start with an optional connect time-out, socket
 * buffer sizes, and the exact-length send and receive loops under the module-policy client
 * and the remote module. A few server-side helpers of the same family are exported too.
 * IPv4 TCP sockets, plain blocking descriptors. */
#ifndef ZELTK_VREL_TCP_H
#define ZELTK_VREL_TCP_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

extern FILE *_rt_log;          /* debug log of the helpers; set by every client start */
extern int _remote_tcp_debug;  /* with _rt_log: log every transfer */

int SCK_StartClient(const char *host, int port, int timeout, int buffer_size, FILE *log,
                    char *error_text, int error_size, int *error);
int connect_w_to(int sock, const struct sockaddr *address, socklen_t length, int timeout);
int SCK_Send(const void *buffer, int count, int sock);
int SCK_Recv(void *buffer, int count, int sock);
void setBufferSize(int sock, int size);
int getBufferSize(int sock);

int SCK_StartServer(const char *host, int port, int buffer_size, FILE *log);
int SCK_ServerAccept(int listener, char *host_name, void *unused, char *address);
int SCK_FindPort(int sock, int *new_sock);
void SCK_Finalize(int sock);
void SCK_Wait(void);

/* ---- Shared by the library's clients (not exported) ---- */
#define VREL_HIDDEN __attribute__((visibility("hidden")))

/* The first IPv4 address of host with port (getaddrinfo: safe in any thread). 0 on
 * success; else -1 with *error set to an errno value (ENOENT for a name that does not
 * resolve). */
VREL_HIDDEN int _vrel_resolve_ipv4(const char *host, int port, struct sockaddr_in *address,
                                   int *error);
/* The host name of an IPv4 peer into out (size bytes): 0, or -1 with the dotted address
 * there instead when the address has no name. */
VREL_HIDDEN int _vrel_peer_host(const struct sockaddr_in *peer, char *out, size_t size);

/* Milliseconds on the monotonic clock, for the deadlines below. */
VREL_HIDDEN int64_t _vrel_now_ms(void);
/* Exact-length transfers that give up at `deadline_ms` (on the clock above): each wait is a
 * poll bounded by the time left, so a peer that stops answering cannot hold the caller.
 * The bytes moved; fewer than count when the connection ended (errno 0), failed (its
 * errno) or the deadline passed (ETIMEDOUT). Sends never raise SIGPIPE. */
VREL_HIDDEN int _vrel_send_by(int sock, const void *buffer, int count, int64_t deadline_ms);
VREL_HIDDEN int _vrel_recv_by(int sock, void *buffer, int count, int64_t deadline_ms);

#ifdef __cplusplus
}
#endif

#endif
