/* libflt_header: the agent's table of header records, and the record sizes and string-index
 * field offsets derived from it. One instance per agent process, shared by its plug-ins. */
#ifndef ZELTK_FLT_HEADER_H
#define ZELTK_FLT_HEADER_H

#include "dyrn_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entries of the sizes table of get_datarecord_size: one per header id 0..42. */
#define FLT_NUM_HEADER_IDS 43
/* Room of an offsets array of get_str_indx_fields, the -1 terminator included. */
#define FLT_MAX_STR_FIELDS 64
/* process_header: a header that does not describe a field of its kind's layout. */
#define FLT_HEADER_REFUSED (-2)

/* 1 stored, 0 already known (same header_id and metrics_id), -1 no memory, or
 * FLT_HEADER_REFUSED for a header whose ids do not match, whose field lies outside its
 * kind's layout or inside the common record head, or that calls a field a string index
 * where the layout has none. A refused header is not stored. */
int process_header(const dyrn_header *header);
/* Lists the stored headers on standard error; returns how many there are. */
int read_header(void);
/* Writes the data_offset of every stored string-index header of data_id into offsets, in
 * table order, then -1 (at most FLT_MAX_STR_FIELDS - 1 fields); returns the terminator's
 * position. */
int get_str_indx_fields(int data_id, int *offsets);
/* For the record kinds that carry string indices: get_str_indx_fields of the record's id,
 * or, when no stored header names a string index of the kind, the string-index fields of
 * the kind's own layout. Any other kind leaves offsets unchanged and gives -1. */
int get_string_index_offset(const void *record, int *offsets);
/* sizes[header_id] = data_offset + data_length of the last kept header of that id (0 when
 * none); sizes[10] = 0 and sizes[13] = 1160 always. */
void get_datarecord_size(int *sizes);

#ifdef __cplusplus
}
#endif

#endif
