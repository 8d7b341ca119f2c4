// Per-thread random generator of the security module.
#pragma once

namespace wardm {
// 0 once the thread-specific key of the generator exists, else pthread_key_create's result.
int prng_key_status();
}  // namespace wardm
