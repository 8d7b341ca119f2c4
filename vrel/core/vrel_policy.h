/* Module-policy client, the pieces the open path uses to ask the server without holding the
 * global lock: the target is read under the lock, the exchange runs unlocked, and the answer
 * waits in the asking thread for that open's stack build (VREL_check_vvrel). */
#ifndef ZELTK_VREL_POLICY_H
#define ZELTK_VREL_POLICY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds the client waits for the connection and for the whole answer, unless
 * VVREL_TIMEOUT gives another number (whole seconds, at least 1). */
#define VREL_POLICY_TIMEOUT_DEFAULT 5

typedef struct vrel_policy_target {
  char host[256];
  int port;
  int timeout; /* seconds */
} vrel_policy_target;

/* Reads VVREL_SERVER and VVREL_TIMEOUT; 0 when no server is set. */
__attribute__((visibility("hidden"))) int _vrel_policy_target(vrel_policy_target *target);
/* Asks the server about `name` now and keeps the answer for this thread's next
 * VREL_check_vvrel of the same name. Takes no lock. */
__attribute__((visibility("hidden"))) void _vrel_policy_prefetch(const vrel_policy_target *target,
                                                                 const char *name);
/* Drops a kept answer that no stack build used. */
__attribute__((visibility("hidden"))) void _vrel_policy_forget(void);

#ifdef __cplusplus
}
#endif

#endif
