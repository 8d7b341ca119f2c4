// Section registry: the id-indexed table and the creation-order list of section records.
#include "korv_instance.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "korv_errors.h"

extern "C" {

korv_instance_pointer *korv_hash_table = nullptr;
int korv_num_inst_points = 0;
korv_instance_pointer korv_history = nullptr;
int prealloc_num_inst_points = 1000;

int _korv_reallocate_hash_table(int new_index, int *size, korv_instance_pointer **table) {
  if (new_index < *size) return 0;
  const size_t slots = static_cast<size_t>(new_index) + 1;
  auto *grown =
      static_cast<korv_instance_pointer *>(std::realloc(*table, slots * sizeof **table));
  if (grown == nullptr) return KORV_ERROR_CODE(KORV_ERR_SECTION_TABLE, errno);
  for (size_t i = static_cast<size_t>(*size); i < slots; ++i) grown[i] = nullptr;
  *table = grown;
  *size = new_index + 1;
  return 0;
}

int _korv_add_list_element(int id, int *size, korv_instance_pointer **table,
                           korv_instance_pointer *history) {
  if (id < 0) return KORV_ERROR_CODE(KORV_ERR_SECTION_ID, 0);
  if (const int rc = _korv_reallocate_hash_table(id, size, table)) return rc;
  if ((*table)[id] != nullptr) return KORV_ERROR_CODE(KORV_ERR_SECTION_IN_USE, 0);
  auto *r = static_cast<korv_instance_pointer>(std::calloc(1, sizeof(korv_inst)));
  if (r == nullptr) return KORV_ERROR_CODE(KORV_ERR_SECTION_ALLOC, errno);
  r->id = id;
  r->mutex_required = 1;
  r->my_tid = pthread_self();
  r->my_pid = getpid();
  r->my_gid = getpgid(r->my_pid);
  if (*history == nullptr) {
    r->next = r->prev = r->first = r;
    *history = r;
  } else {
    korv_instance_pointer newest = (*history)->prev;
    r->prev = newest;
    r->next = *history;
    newest->next = r;
    (*history)->prev = r;
  }
  (*table)[id] = r;
  return 0;
}

int _korv_search_list(int direction, int kind, int search_context, int search_active,
                      korv_instance_pointer target, korv_instance_pointer history,
                      korv_instance_pointer *result) {
  *result = nullptr;
  if (target == nullptr || history == nullptr)
    return KORV_ERROR_CODE(KORV_ERR_SECTION_SEARCH, 0);
  const auto matches = [&](korv_instance_pointer r) {
    if (kind == KORV_SEARCH_BY_TID ? !pthread_equal(r->my_tid, target->my_tid)
                                   : r->my_pid != target->my_pid)
      return false;
    if (search_context && r->context != target->context) return false;
    return !search_active || r->active;
  };
  korv_instance_pointer start = direction == KORV_SEARCH_OLDEST_FIRST ? history : history->prev;
  korv_instance_pointer r = start;
  do {
    if (matches(r)) {
      *result = r;
      return 0;
    }
    r = direction == KORV_SEARCH_OLDEST_FIRST ? r->next : r->prev;
  } while (r != start);
  return 0;
}

}  // extern "C"

namespace {

template <typename Op>
int over_window(korv_instance_pointer record, int which_vector, int which_time, Op op) {
  if (record == nullptr || record->status == nullptr || record->inclusive == nullptr ||
      (record->exclusive_on && record->exclusive == nullptr) || which_time < 0 ||
      which_time >= KORV_NUM_TIMES)
    return KORV_ERROR_CODE(KORV_ERR_SECTION_TIME, 0);
  const int from = record->status->ev_vec_start_inx;
  const int to = from + record->status->ev_vec_section_len;
  const auto apply = [&](korv_event_vector v, int length) {
    for (int i = from; i < to && i < length; ++i) op(v[i].times[which_time]);
  };
  if (which_vector & KORV_INCLUSIVE_VECTOR) apply(record->inclusive, record->num_inclusive);
  if ((which_vector & KORV_EXCLUSIVE_VECTOR) && record->exclusive_on)
    apply(record->exclusive, record->num_exclusive);
  return 0;
}

}  // namespace

extern "C" {

int _korv_set_time(korv_instance_pointer record, int which_vector, int which_time, double value) {
  return over_window(record, which_vector, which_time, [value](double &t) { t = value; });
}

int _korv_update_time(korv_instance_pointer record, int which_vector, int which_time,
                      double value) {
  return over_window(record, which_vector, which_time, [value](double &t) { t += value; });
}

int _korv_delete_list_element(korv_instance_pointer record, korv_instance_pointer **table,
                              korv_instance_pointer *history) {
  if (record == nullptr) return KORV_ERROR_CODE(KORV_ERR_SECTION_CHILDREN, 0);
  if (record->total_num_children != 0) return KORV_ERROR_CODE(KORV_ERR_SECTION_CHILDREN, 0);
  if (record->next == record) {
    *history = nullptr;
  } else {
    record->prev->next = record->next;
    record->next->prev = record->prev;
    if (*history == record) *history = record->next;
  }
  if (*table != nullptr && (*table)[record->id] == record) (*table)[record->id] = nullptr;
  free_event_vector(&record->inclusive, record->num_inclusive);
  free_event_vector(&record->exclusive, record->num_exclusive);
  std::free(record->file);
  std::free(record->label);
  std::free(record);
  return 0;
}

}  // extern "C"
