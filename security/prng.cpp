// Random values for nonces and session keys: each thread keeps a pool of bytes from the
// kernel's generator (getrandom) under a thread-specific key, refilled after a fork; the pool
// is wiped when the thread ends.
#include "prng.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "module.h"

namespace wardm {
namespace {

pthread_key_t _prngKey;

struct PrngState {
  unsigned char pool[256];
  size_t used;
  pid_t owner;  // a forked child must not repeat its parent's values
};

void free_state(void *p) { wipe_free(p, sizeof(PrngState)); }

bool fill(PrngState &s) {
  size_t got = 0;
  while (got < sizeof s.pool) {
    ssize_t n = getrandom(s.pool + got, sizeof s.pool - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += size_t(n);
  }
  s.used = 0;
  s.owner = getpid();
  return true;
}

}  // namespace

int prng_key_status() {
  static const int status = pthread_key_create(&_prngKey, free_state);
  return status;
}

int _prng_random(uint32_t *out) {
  if (int rc = prng_key_status()) return code(rc, 70);
  auto *s = static_cast<PrngState *>(pthread_getspecific(_prngKey));
  if (!s) {
    s = static_cast<PrngState *>(std::malloc(sizeof(PrngState)));
    if (!s) return code(errno, 401);
    if (!fill(*s)) {
      int err = errno;
      free_state(s);
      return code(err, 401);
    }
    if (int rc = pthread_setspecific(_prngKey, s)) {
      free_state(s);
      return code(rc, 70);
    }
  }
  if ((s->used + sizeof *out > sizeof s->pool || s->owner != getpid()) && !fill(*s))
    return code(errno, 401);
  std::memcpy(out, s->pool + s->used, sizeof *out);
  explicit_bzero(s->pool + s->used, sizeof *out);
  s->used += sizeof *out;
  return 0;
}

}  // namespace wardm
