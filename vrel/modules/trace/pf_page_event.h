/* The record a caching module sends with VREL_FCNTL_PAGE_INFO (4106) to the module below it
 * for every page it lets go. Passed by address within the process (natural layout). */
#ifndef ZELTK_PF_PAGE_EVENT_H
#define ZELTK_PF_PAGE_EVENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pf_page_event {
  int code;            /* 17 page info, 25 persistent page */
  float load_time;     /* rtc_vrel seconds when the page was loaded */
  float unload_time;   /* rtc_vrel seconds when it was let go */
  int64_t offset;      /* page number x page size */
  int64_t size;        /* page size */
} pf_page_event;

#ifdef __cplusplus
}
static_assert(sizeof(pf_page_event) == 32, "pf_page_event layout");
#endif

#endif
