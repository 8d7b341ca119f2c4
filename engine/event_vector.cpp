// Event vectors: building items for a list of groups, cloning and freeing them.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "korv_alloc.h"
#include "korv_errors.h"
#include "korv_status.h"

namespace {

// Makes room for n more elements of *arr by the init_type rule and returns the index of
// the first of them, or -1 (errno set) with *arr and *len unchanged. Without the keep bit,
// or without an array, a new array is started; keep alone reuses the array from its start.
template <typename T>
int make_room(T **arr, int *len, int init_type, int n) {
  // A negative count becomes 0, so an append cannot shorten the array.
  if (n < 0) n = 0;
  const bool keep = (init_type & KORV_INIT_KEEP) && *arr != nullptr;
  const bool append = keep && (init_type & KORV_INIT_APPEND);
  // With 3 elements and n = 2, appending gives first = 3 and needed = 5; keep alone gives first =
  // 0 and needed = 2, which fits without a reallocation.
  const int first = append ? *len : 0;
  const int needed = first + n;
  T *base = keep ? *arr : nullptr;
  const int have = keep ? *len : 0;
  if (needed > have || base == nullptr) {
    // Room for at least one element is requested, because a zero-byte realloc may return null and
    // look like a failure.
    const size_t bytes = sizeof(T) * static_cast<size_t>(needed > 0 ? needed : 1);
    T *grown = static_cast<T *>(korv::resize(base, bytes));
    if (grown == nullptr) {
      // The error code built from errno needs a nonzero detail even if the allocator set none.
      if (errno == 0) errno = ENOMEM;
      return -1;
    }
    base = grown;
  }
  *arr = base;
  *len = needed;
  return first;
}

// Reads errno, so call it straight after make_room fails, before another library call can change
// it.
int alloc_error() { return KORV_ERROR_CODE(KORV_ERR_VECTOR_ALLOC, errno); }

// Overwrites data without freeing it: slots fresh from realloc hold indeterminate values. The null
// data and zero count let free_event_vector handle an item that never receives counters.
void reset_item(korv_data_item &item) {
  for (double &t : item.times) t = 0.0;
  item.group_type = KORV_GROUP_TYPE_COUNTERS;
  item.is_exclusive = 0;
  item.instr_id = -1;
  item.count = 0;
  item.mpi_task_id = -1;
  item.description = nullptr;
  item.xml_descr = nullptr;
  item.xml_element_id = 0;
  item.num_data = 0;
  item.data = nullptr;
}

}  // namespace

// Takes at most one group number from the list and gives it to all grp_length new counters,
// numbered by group_pos from 0. A null or empty list leaves them at KORV_GROUP_NOT_SET.
extern "C" int initialize_event_info(korv_event_info **ei, int *current_length, int init_type,
                                     int grp_length, const char **init_values) {
  int group = KORV_GROUP_NOT_SET;
  const char *list = init_values ? *init_values : nullptr;
  const char *next = list;
  if (list != nullptr && *list != '\0') {
    char *end = nullptr;
    errno = 0;  // a stale errno must not pass for a failed conversion
    const long value = std::strtol(list, &end, 10);
    // Where long is wider than int, 3000000000 converts without an error but would not survive the
    // cast below.
    if (errno == 0 && (value > INT_MAX || value < INT_MIN)) errno = ERANGE;
    if (errno != 0) return KORV_ERROR_CODE(KORV_ERR_GROUP_SCAN, errno);
    group = static_cast<int>(value);
    next = end;
    if (*next != '\0') ++next;  // one separator, never the terminating NUL
  }
  const int first = make_room(ei, current_length, init_type, grp_length);
  if (first < 0) return alloc_error();
  for (int k = 0; k < grp_length; ++k) {
    korv_event_info &c = (*ei)[first + k];
    c.event_id = 0;
    c.group_id = group;
    c.group_pos = k;
    c.name = nullptr;
    c.short_name = nullptr;
    c.value = 0;
    c.start_value = 0;
  }
  // The caller's cursor moves only on success, past the number and its separator.
  if (init_values) *init_values = next;
  return 0;
}

// Builds one item per group in the list: "21,45" gives an item for 21, then one for 45. The body
// runs before the list is tested, so a null or empty list still yields one item. After a failure,
// the items made so far stay counted in *current_length.
extern "C" int initialize_event_vector(korv_event_vector *ev, int *current_length,
                                       int init_type, int grp_length,
                                       const char *init_values) {
  const char *list = grp_length > 0 ? init_values : nullptr;
  do {
    const int at = make_room(ev, current_length, init_type, 1);
    if (at < 0) return alloc_error();
    korv_data_item &item = (*ev)[at];
    reset_item(item);
    if (grp_length > 0) {
      const int rc = initialize_event_info(&item.data, &item.num_data, KORV_INIT_NEW,
                                           grp_length, &list);
      if (rc != 0) return rc;
    }
    // Later passes must append, or each would replace or overwrite the item before it.
    init_type = KORV_INIT_KEEP_APPEND;
  } while (list != nullptr && *list != '\0');
  return 0;
}

extern "C" int clone_event_info(korv_event_info **ei, int *current_length, int init_type,
                                const korv_event_info *init_ei, int init_len) {
  const int first = make_room(ei, current_length, init_type, init_len);
  if (first < 0) return alloc_error();
  // Structure assignment copies the name pointers, so both arrays share the same strings.
  for (int k = 0; k < init_len && init_ei != nullptr; ++k) (*ei)[first + k] = init_ei[k];
  return 0;
}

extern "C" int clone_event_vector(korv_event_vector *ev, int *current_length, int init_type,
                                  const korv_data_item *init_ev, int init_len) {
  if (init_len <= 0 || init_ev == nullptr) return 0;
  // make_room updates this local copy, keeping slots not yet filled out of the caller's count.
  int length = *current_length;
  const int first = make_room(ev, &length, init_type, init_len);
  if (first < 0) return alloc_error();
  // The vector counts only the items copied so far, so a failure leaves it consistent.
  *current_length = first;
  for (int i = 0; i < init_len; ++i) {
    korv_data_item &dst = (*ev)[first + i];
    const korv_data_item &src = init_ev[i];
    reset_item(dst);
    for (int t = 0; t < KORV_NUM_TIMES; ++t) dst.times[t] = src.times[t];
    dst.group_type = src.group_type;
    dst.is_exclusive = src.is_exclusive;
    dst.mpi_task_id = src.mpi_task_id;
    dst.instr_id = src.instr_id;
    dst.count = src.count;
    dst.description = src.description;
    dst.xml_descr = src.xml_descr;
    dst.xml_element_id = src.xml_element_id;
    // Counted before its counters are cloned: if that fails, data is still null and the item can
    // be freed with the rest.
    ++*current_length;
    if (src.num_data > 0) {
      const int rc = clone_event_info(&dst.data, &dst.num_data, KORV_INIT_NEW, src.data,
                                      src.num_data);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Frees each counter array and the vector, but not the strings, which clones share. The length is
// passed by value, so the caller must reset its own count before reusing the vector.
extern "C" void free_event_vector(korv_event_vector *ev, int current_length) {
  if (ev == nullptr || *ev == nullptr) return;
  for (int i = 0; i < current_length; ++i) std::free((*ev)[i].data);
  std::free(*ev);
  *ev = nullptr;
}
