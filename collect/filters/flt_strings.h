/* libflt_strings: the agent's merged string table and its per-successor index maps.
 *
 * A text is kept once, at a table position: its merged index, the index that records carry
 * for it above this agent. Each successor slot maps the indices that successor used to the
 * merged indices of the same texts, so every successor may number its texts as it likes
 * (a task from 0, an agent below by its own table positions). The index -1 is "no text"
 * everywhere and never maps to a text. */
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
/* Successor slot of an agent id, given the next free slot when add is non-zero; -1 for an
 * id that is not one of this agent's successors, or not yet known when add is 0. */
int get_map_id(int agent_id, int add);
/* Records that the successor of `slot` uses `index` for the text at `merged`. A successor
 * index keeps the first text it was given. 0, or -1 for a bad slot, merged index or index
 * (below 0), or when memory runs out. */
int set_map_index(int slot, int merged, int index);
/* Replaces *index, an index that the successor agent_id used, by the merged index of the
 * same text. An index that successor never gave a text, and one from an agent id that is
 * not a known successor, become -1 ("no text"); -1 stays -1. */
void update_index(int *index, int agent_id);
/* Copies the text of a merged index into buffer, at most FLT_NAME_LEN - 1 bytes and a NUL;
 * the empty text when the index names none. */
void filter_index_to_string(int index, char *buffer);
/* Debugging aid: the maps as rows of flt_total_index ints (merged index -> the successor's
 * index, -1 where none is known), one per slot, and the address of the rows' length. The
 * rows stay valid until the next call. */
int get_array_address(int ***map, int **size);

#ifdef __cplusplus
}
#endif

#endif
