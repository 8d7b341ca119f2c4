/* libtrosh.so: starts a remote I/O server plug-in for the remote module and returns a
 * connected socket to it.
 *
 * This stand-in starts the plug-in on this machine without ssh: the host must name this
 * machine (its host name, "localhost" or a loopback address) and the user must be the
 * caller's own login name; anything else fails with EHOSTUNREACH or EACCES. The plug-in
 * (a file name without "/") is loaded from TROSH_PLUGIN_DIR, else from the directory of
 * libtrosh.so, by the helper program "vrelserv_run" beside libtrosh.so, which runs the
 * plug-in's entry on the server end of a loopback TCP connection. The port, the
 * authorisation file and the last four arguments are not needed locally. */
#ifndef ZELTK_TROSH_H
#define ZELTK_TROSH_H

#ifdef __cplusplus
extern "C" {
#endif

int remote_ssh(const char *user, const char *authfile, const char *host, int port,
               const char *plugin, const char *entry, int flags, char **argv, int wait,
               int verbose);

#ifdef __cplusplus
}
#endif

#endif
