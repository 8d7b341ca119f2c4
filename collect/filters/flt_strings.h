/* libflt_strings: the agent's merged string table and its per-successor index maps.
 *
 * A text is kept once, at a table position (its merged index), under the index of its first
 * arrival, which is the index records carry for it above this agent (indices issued by the
 * tasks are unique in the job, so the first arrival's index names the text everywhere).
 * Each successor slot has a map row: merged index -> the index that successor used for the
 * same text, -1 where none is known. */
#ifndef ZELTK_FLT_STRINGS_H
#define ZELTK_FLT_STRINGS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Room of the text buffer of filter_index_to_string. */
#define FLT_NAME_LEN 200

/* Merged index of the text, adding it (*is_new = 1) when unknown; -1 for a null or empty
 * text or when memory runs out; a failing successor-count query gives its result. */
int get_filter_string_index(const char *text, int *is_new);
/* Successor slot of an agent id, given the next free slot when add is non-zero; else -1. */
int get_map_id(int agent_id, int add);
/* Records that `index` names the text at `merged` (the first index recorded for a text
 * becomes the one records carry for it) and, when slot >= 0, that the successor of that
 * slot uses it. 0, or -1 for a bad slot or merged index. */
int set_map_index(int slot, int merged, int index);
/* Replaces *index, an index the successor agent_id used, with the index records carry
 * above this agent; left as it is when the successor or the index is unknown. */
void update_index(int *index, int agent_id);
/* Copies the text of an index (as records carry it) into buffer, at most FLT_NAME_LEN - 1
 * bytes and a NUL; the empty text when the index is unknown. */
void filter_index_to_string(int index, char *buffer);
/* Debugging aid: the map rows and the address of the rows' length. */
int get_array_address(int ***map, int **size);

#ifdef __cplusplus
}
#endif

#endif
