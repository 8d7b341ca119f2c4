/* TCP helpers of libzeltvrel: the client start with an optional connect time-out, socket
 * buffer sizes, and the exact-length send and receive loops under the module-policy client
 * and the remote module. A few server-side helpers of the same family are exported too.
 * IPv4 TCP sockets, plain blocking descriptors. */
#ifndef ZELTK_VREL_TCP_H
#define ZELTK_VREL_TCP_H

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

#ifdef __cplusplus
}
#endif

#endif
