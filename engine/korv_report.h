/* Text and XML reports of counter items, the resource-usage item and the report files.
 *
 * Text report: print_korv_header, then per item print_resource_utilization,
 * print_counter_values and print_derived_metrics.
 * XML report: korv_print_XML_control_init for every item before any item is written, then
 * print_korv_header_xml, per item print_rusage_values_xml and print_counter_values_xml, then
 * the caller writes "</korvdata>\n". */
#ifndef KORV_REPORT_H
#define KORV_REPORT_H

#include <stdio.h>

#include "korv_status.h"

#ifdef __cplusplus
#include <string>
#include <string_view>
extern "C" {
#endif

/* Entries of the resource-usage item on the x86 architectures. */
#define KORV_RUSAGE_ENTRIES 13
/* Slots of the streams array of open_korv_output_files. */
#define KORV_STREAM_TEXT 0
#define KORV_STREAM_XML 1
#define KORV_NUM_STREAMS 3

/* Per-slot field layout, kept so that every item of a slot writes its values under the
 * definitions of that slot (private to the XML writer). */
struct korv_xml_slot;

/* Numbering state of one XML document or record stream; zero-initialise it before the first
 * item. After korv_print_XML_control_init an item's xml_element_id is 2 * slot and indexes
 * status: status[2s] is the first definition id of the slot's counter block,
 * status[2s + 1] that of its derived-metric block; -1 until defined. */
typedef struct korv_print_XML_control {
  int num_status; /* cells in status: 2 * num_table */
  int num_table;  /* distinct element ids seen */
  int max_id;     /* next free definition id */
  int *table;     /* the distinct xml_element_id values, in the order first seen */
  int *status;
  struct korv_xml_slot *slots; /* num_table entries */
} korv_print_XML_control;

/* Puts the resource-usage item of getrusage(who) in front of the vector. 0, class 83 (errno)
 * when getrusage fails (vector unchanged), or the error of the vector growth. */
int korv_getrusage(korv_event_vector *vector, int *length, int cur_arch, int who);

/* Opens the text and/or XML report file named after file_name; streams[KORV_NUM_STREAMS] are
 * cleared first. 0, or class 48 when no name can be made. A file that cannot be opened ends
 * the process with status 4 after message 154. */
int open_korv_output_files(korv_stat *status, const char *file_name, FILE **streams);

/* Closes the report files of open_korv_output_files (the slots are cleared) after the caller
 * has written them. A file whose bytes did not all reach it (a write, its flush or its close
 * failed) gets a line on standard error naming it and why; returns the number of such files,
 * 0 when every report is whole. */
int close_korv_output_files(const char *file_name, FILE **streams);

/* Gives the item its XML slot (rewrites xml_element_id). 0 or class 84 (errno); on failure the
 * control record is unchanged. */
int korv_print_XML_control_init(korv_data_item *item, korv_print_XML_control *control);
/* Releases the arrays of a control record and zeroes it. */
void korv_print_XML_control_free(korv_print_XML_control *control);

int print_korv_header(korv_stat *status, korv_data_item *items, FILE *stream);
int print_resource_utilization(korv_stat *status, korv_data_item *item, FILE *stream);
int print_counter_values(korv_stat *status, korv_data_item *item, FILE *stream);
int print_derived_metrics(korv_stat *status, korv_data_item *item, FILE *stream);

int print_korv_header_xml(korv_stat *status, korv_data_item *items, FILE *stream,
                          korv_print_XML_control *control);
int print_rusage_values_xml(korv_stat *status, korv_data_item *item, FILE *stream,
                            korv_print_XML_control *control);
int print_rusage_defs_xml(korv_stat *status, korv_data_item *item, FILE *stream,
                          const char *name_ext, korv_print_XML_control *control);
int print_counter_values_xml(korv_stat *status, korv_data_item *item, FILE *stream,
                             korv_print_XML_control *control);
int print_counter_names_xml(korv_stat *status, korv_data_item *item, FILE *stream,
                            const char *name_ext, korv_print_XML_control *control);
int print_derived_names_xml(korv_stat *status, korv_data_item *item, FILE *stream,
                            const char *name_ext, korv_print_XML_control *control);
int print_derived_metrics_xml(korv_stat *status, korv_data_item *item, FILE *stream,
                              korv_print_XML_control *control);

#ifdef __cplusplus
}

/* Text made safe for an XML attribute value or element content: & < > " are replaced by
 * their entities. Builders of xml_descr texts pass labels and file names through it. */
std::string korv_xml_escape(std::string_view text);
#endif

#endif
