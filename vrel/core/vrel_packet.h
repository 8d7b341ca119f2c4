/* Preparing a request packet, inline for the per-call paths of the core; VREL_packet_prepare
 * is the same work for modules. */
#ifndef ZELTK_VREL_PACKET_H
#define ZELTK_VREL_PACKET_H

#include <emmintrin.h>

#include <cstddef>
#include <utility>

#include "vrel_module.h"

namespace vrel_packet {

// A packet is cleared with plain 16-byte stores: for a record of this size the string
// instruction that a memset becomes costs about three times as much. A packet is only 8-byte
// aligned, so the stores are the unaligned kind.
constexpr size_t kPiece = sizeof(__m128i);
static_assert(sizeof(VREL_packet) % kPiece == 0, "a packet is whole pieces");

template <size_t... I>
inline __attribute__((always_inline)) void clear_pieces(VREL_packet *p,
                                                        std::index_sequence<I...>) {
  auto *piece = reinterpret_cast<__m128i_u *>(p);
  ((_mm_storeu_si128(piece + I, _mm_setzero_si128())), ...);
}

/* As every sender prepares a packet: zeroed, self-pointing, whence -1, with its code. */
inline __attribute__((always_inline)) void prepare(VREL_packet *p, int code) {
  clear_pieces(p, std::make_index_sequence<sizeof(VREL_packet) / kPiece>{});
  p->user_acb = p;
  p->self = p;
  p->acb = &p->aiocb;
  p->aio_whence = -1;
  p->code = code;
}

}  // namespace vrel_packet

#endif
