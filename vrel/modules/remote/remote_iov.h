/* Sends of several pieces with sendmsg: the step past what a partial send moved. Shared by
 * the remote module and its server plug-in. */
#ifndef ZELTK_REMOTE_IOV_H
#define ZELTK_REMOTE_IOV_H

#include <sys/uio.h>

#include <cstddef>

/* Moves the pieces iov[first..count) past `moved` sent bytes; returns the index of the first
 * piece with bytes left (count when all are sent). Empty pieces are stepped over. */
inline int remote_iov_advance(iovec *iov, int first, int count, size_t moved) {
  while (first < count && (moved > 0 || iov[first].iov_len == 0)) {
    const size_t take = moved < iov[first].iov_len ? moved : iov[first].iov_len;
    iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + take;
    iov[first].iov_len -= take;
    moved -= take;
    if (iov[first].iov_len == 0) ++first;
  }
  return first;
}

#endif
