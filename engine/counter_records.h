/* Counter data records of a data-collection run: the resource-usage record 1011, the counter
 * record 1012 and the group map 1013 of an item's XML slot, handed to the data-collection
 * library through the loader's pointers. Layouts: dyrn_records.h. */
#ifndef KORV_COUNTER_RECORDS_H
#define KORV_COUNTER_RECORDS_H

#include <stdio.h>

#include "korv_report.h"
#include "korv_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event names of the generic counter enumeration; counter_enum is a position in it. */
#define KORV_NUM_EVENT_SHORT_NAMES 15
extern const char *const korv_event_short_name[KORV_NUM_EVENT_SHORT_NAMES];
/* Position of name in korv_event_short_name (first equal), -1 when absent. */
int korv_event_short_name_index(const char *name);

/* The task's agent id in the data-collection tree, put into every record; defined by the
 * deliverable that sends the records. */
extern int agent_id;

/* Record 1011 for a resource-usage item that has an XML slot; nothing for any other item.
 * stream is not used. */
int send_rusage_values_dyrn(korv_stat *status, korv_data_item *item, FILE *stream,
                            korv_print_XML_control *control);
/* Record 1012 for a counter item that has an XML slot, preceded by the group map 1013 on
 * the slot's first send; nothing for any other item. */
int send_counter_values_dyrn(korv_stat *status, korv_data_item *item, FILE *stream,
                             korv_print_XML_control *control);

#ifdef __cplusplus
}
#endif

#endif
