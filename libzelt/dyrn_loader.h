/* Loader of the data-collection library libdyrn: binds its ten entry points by name into
 * process-wide pointers through which every sender calls it. Compiled into libzelt and into
 * libzeltvrel; each copy fills its own deliverable's pointers (declared with the calls they
 * reach in the engine's dyrn_services.h). */
#ifndef ZELTK_DYRN_LOADER_H
#define ZELTK_DYRN_LOADER_H

#include "../engine/dyrn_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Path of the library below ZOVZELTK_BASE. */
extern const char dyrn_library_name[];

/* Outside a parallel job (none of MP_I_WORLD_ID, MP_I_WORLD_RANK, MP_CHILD set) the process
 * ends with status -1. Otherwise 0 when all ten entry points are bound, -1 when the library
 * cannot be opened or lacks one of them. */
int dyrn_load_and_init(const char *library_name);

#ifdef __cplusplus
}
#endif

#endif
