/* The derived-metric listing of zeltlist and the choice of its architecture by name. */
#ifndef ZELTK_DERIVED_LISTING_H
#define ZELTK_DERIVED_LISTING_H

#include "korv_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Output forms of list_derived_metrics. */
#define KORV_LIST_TEXT 0
#define KORV_LIST_KEY_VALUE 1
#define KORV_LIST_DESCRIPTION 2

/* Sets status->cur_arch to the architecture row (0 to 7) named arch_type, any case; an
 * unknown name prints its message and ends the run with status 4. */
void update_arch_type(korv_stat *status, const char *arch_type);

/* Prints the derived metrics of the architecture of status->cur_arch in one of the output
 * forms; verbose adds each metric's formula and group to the text form. */
void list_derived_metrics(korv_stat *status, int output_type, int verbose);

#ifdef __cplusplus
}
#endif

#endif
