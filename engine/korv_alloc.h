// Allocations of the status records and event vectors, with a hook through which a test
// makes a chosen allocation fail. The hook is empty in every program; a set-up allocation
// then costs one test of a pointer more, and the counting path makes none.
#ifndef KORV_ALLOC_H
#define KORV_ALLOC_H

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace korv {

// Asked before each allocation below; true makes it fail with ENOMEM.
using alloc_fail_hook = bool (*)();
extern alloc_fail_hook alloc_should_fail;

inline bool alloc_refused() {
  if (alloc_should_fail == nullptr || !alloc_should_fail()) return false;
  errno = ENOMEM;
  return true;
}

inline void *alloc(std::size_t bytes) { return alloc_refused() ? nullptr : std::malloc(bytes); }

inline void *resize(void *block, std::size_t bytes) {
  return alloc_refused() ? nullptr : std::realloc(block, bytes);
}

}  // namespace korv

#endif
