/* The one way a module calls a slot of the module below it: under the child's lock (when the
 * child has one and the thread functions are bound), with the CHILD_LOCK debug line before
 * the call when that VREL_DEBUG keyword is on, and with the statistics stream flushed after
 * it. A child's close releases its own lock before its record is freed, so the caller does
 * not release it after a close (vrel_child_close).
 *
 *   int r = vrel_child_call(info->child, &VREL_ep::read, &packet, "pf", __LINE__);
 *   int r = vrel_child_close(child, &packet, "pf", __LINE__);
 */
#ifndef ZELTK_VREL_CHILD_CALL_H
#define ZELTK_VREL_CHILD_CALL_H

#include <stdio_ext.h>

#include "vrel_module.h"

#ifdef __cplusplus

/* Takes the child's lock and writes the debug line. */
inline void vrel_child_enter(VREL_info *child, const char *stem, int line) {
  if (child->lock != nullptr) _vrel_lock(child->lock);
  if (VREL_DEBUG_ON(VREL_DBG_CHILD_LOCK) && VREL_file != nullptr) {
    fflush(VREL_file);
    fprintf(VREL_file, "%4d %s.%d CHILD_LOCK(%p)\n", static_cast<int>(_vrel_thread_id()), stem,
            line, static_cast<void *>(child->lock));
  }
}

/* Whether the statistics stream holds bytes it has not written yet: what __fpending answers
 * for a byte-oriented stream, read in place from the C library's stream record (the library
 * writes the stream byte-oriented only; its orientation field lies on another cache line). */
inline bool vrel_stream_pending(FILE *stream) {
#ifdef __GLIBC__
  return stream->_IO_write_ptr != stream->_IO_write_base;
#else
  return __fpending(stream) != 0;
#endif
}

/* Only what the child wrote has to go out: a stream with nothing in its buffer needs no
 * flush, and the call of every request is spared the stream's lock. */
inline void vrel_child_flush() {
  if (VREL_file != nullptr && vrel_stream_pending(VREL_file)) fflush(VREL_file);
}

/* Calls one slot (any slot but open and close) of the child. */
template <typename R>
inline R vrel_child_call(VREL_info *child, R (*VREL_ep::*slot)(VREL_info *, VREL_packet *),
                         VREL_packet *packet, const char *stem, int line) {
  vrel_child_enter(child, stem, line);
  R r = (child->ep->*slot)(child, packet);
  if (child->lock != nullptr) _vrel_unlock(child->lock);
  vrel_child_flush();
  return r;
}

/* Closes the child; the child's close has released its lock and freed its record. */
inline int vrel_child_close(VREL_info *child, VREL_packet *packet, const char *stem, int line) {
  vrel_child_enter(child, stem, line);
  int r = child->ep->close(child, packet);
  vrel_child_flush();
  return r;
}

#endif

#endif
