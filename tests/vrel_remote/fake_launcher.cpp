// A launcher library for the tests, built as "libtrosh.so" in a folder of its own: it starts
// the server through the real launcher (REAL_LAUNCHER, a path) and hands the connection back
// on descriptor 0 when that descriptor is free, as a launcher may when the program has closed
// its standard input. A test loads it by path before its first open; the module's
// dlopen("libtrosh.so") then finds it loaded under that name.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

extern "C" int remote_ssh(const char *user, const char *authfile, const char *host, int port,
                          const char *plugin, const char *entry, int flags, char **argv,
                          int wait, int verbose) {
  using fn = int (*)(const char *, const char *, const char *, int, const char *, const char *,
                     int, char **, int, int);
  void *real = dlopen(REAL_LAUNCHER, RTLD_NOW | RTLD_LOCAL);
  auto start = real != nullptr ? reinterpret_cast<fn>(dlsym(real, "remote_ssh")) : nullptr;
  if (start == nullptr) {
    errno = ECONNREFUSED;
    return -1;
  }
  int s = start(user, authfile, host, port, plugin, entry, flags, argv, wait, verbose);
  if (s > 0 && fcntl(0, F_GETFD) < 0 && dup2(s, 0) == 0) {
    close(s);
    s = 0;
  }
  return s;
}
