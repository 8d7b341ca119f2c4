// Section registry: the id-indexed table and the creation-order list of section records.
#include "korv_instance.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "korv_errors.h"

namespace {

constexpr int kSlots = 1 << KORV_TABLE_SLOT_BITS;
constexpr int kBlocks = 1 << KORV_TABLE_BLOCK_BITS;

// Acquire pairs with the release in publish, so a reader without the mutex that sees a pointer
// also sees what was written behind it. The cast only drops const, for atomic_ref; nothing is
// written.
template <typename T>
T *load(T *const &p) {
  return std::atomic_ref(const_cast<T *&>(p)).load(std::memory_order_acquire);
}

template <typename T>
void publish(T *&p, T *value) {
  std::atomic_ref(p).store(value, std::memory_order_release);
}

// An id splits into three indices, high bits first. If there were 8 slot bits and 6 block bits, id
// 20000 would give directory 1, block 14 and slot 32, since 1 * 16384 + 14 * 256 + 32 = 20000.
int dir_of(int id) { return id >> (KORV_TABLE_SLOT_BITS + KORV_TABLE_BLOCK_BITS); }
int block_of(int id) { return (id >> KORV_TABLE_SLOT_BITS) & (kBlocks - 1); }
int slot_of(int id) { return id & (kSlots - 1); }

// The slot of id, made with its block when missing (zeroed before it is published); NULL when
// memory runs out. Called under the library mutex.
korv_instance_pointer *make_slot(korv_section_table *table, int id) {
  // A reference, so that publish writes into the table itself rather than into a local copy.
  korv_section_dir *&d = table->dir[dir_of(id)];
  if (d == nullptr) {
    auto *made = static_cast<korv_section_dir *>(std::calloc(1, sizeof(korv_section_dir)));
    if (made == nullptr) return nullptr;
    publish(d, made);
  }
  korv_section_block *&b = d->block[block_of(id)];
  if (b == nullptr) {
    auto *made = static_cast<korv_section_block *>(std::calloc(1, sizeof(korv_section_block)));
    if (made == nullptr) return nullptr;
    publish(b, made);
  }
  return &b->slot[slot_of(id)];
}

std::atomic<uint64_t> next_thread_mark{1};

}  // namespace

extern "C" {

korv_section_table korv_hash_table = {};
int korv_num_inst_points = 0;
korv_instance_pointer korv_history = nullptr;
int prealloc_num_inst_points = 1000;

// Marks start at 1, leaving 0 to mean that this thread has none yet. Relaxed order is enough
// because the counter only has to hand out distinct numbers.
uint64_t korv_thread_mark(void) {
  thread_local uint64_t mark = 0;
  if (mark == 0) mark = next_thread_mark.fetch_add(1, std::memory_order_relaxed);
  return mark;
}

korv_instance_pointer _korv_section(const korv_section_table *table, int id) {
  // A negative id would shift to a negative directory index.
  if (id < 0) return nullptr;
  const korv_section_dir *d = load(table->dir[dir_of(id)]);
  if (d == nullptr) return nullptr;
  const korv_section_block *b = load(d->block[block_of(id)]);
  return b != nullptr ? load(b->slot[slot_of(id)]) : nullptr;
}

// Raises *size to new_index + 1 but makes only the block that holds new_index. Going from 1000 to
// index 5000 sets the size to 5001, and blocks in between may stay NULL until make_slot needs
// them.
int _korv_reallocate_hash_table(int new_index, int *size, korv_section_table *table) {
  if (new_index < *size) return 0;
  // new_index + 1 would overflow.
  if (new_index == INT_MAX) return KORV_ERROR_CODE(KORV_ERR_SECTION_ID, 0);
  if (make_slot(table, new_index) == nullptr)
    return KORV_ERROR_CODE(KORV_ERR_SECTION_TABLE, errno ? errno : ENOMEM);
  *size = new_index + 1;
  return 0;
}

int _korv_add_list_element(int id, int *size, korv_section_table *table,
                           korv_instance_pointer *history) {
  if (id < 0) return KORV_ERROR_CODE(KORV_ERR_SECTION_ID, 0);
  if (const int rc = _korv_reallocate_hash_table(id, size, table)) return rc;
  // Needed even after a successful growth call: an id below *size returns early there, though its
  // block may not exist yet.
  korv_instance_pointer *slot = make_slot(table, id);
  if (slot == nullptr) return KORV_ERROR_CODE(KORV_ERR_SECTION_TABLE, errno ? errno : ENOMEM);
  if (*slot != nullptr) return KORV_ERROR_CODE(KORV_ERR_SECTION_IN_USE, 0);
  auto *r = static_cast<korv_instance_pointer>(std::calloc(1, sizeof(korv_inst)));
  if (r == nullptr) return KORV_ERROR_CODE(KORV_ERR_SECTION_ALLOC, errno);
  r->id = id;
  r->mutex_required = 1;
  r->my_tid = pthread_self();
  r->my_thread = korv_thread_mark();
  r->my_pid = getpid();
  r->my_gid = getpgid(r->my_pid);
  if (*history == nullptr) {
    // The list is a ring whose head is the oldest record and whose head->prev is the newest. Only
    // a record added to an empty list gets `first`, which choose_status tests to hand out the
    // master status.
    r->next = r->prev = r->first = r;
    *history = r;
  } else {
    korv_instance_pointer newest = (*history)->prev;
    r->prev = newest;
    r->next = *history;
    newest->next = r;
    (*history)->prev = r;
  }
  // Stored last, so a lookup can't find a record whose fields or links are still unset.
  publish(*slot, r);
  return 0;
}

// Finding nothing is not an error: the result is 0 with *result NULL. The target itself can match,
// so callers compare the result with it.
int _korv_search_list(int direction, int kind, int search_context, int search_active,
                      korv_instance_pointer target, korv_instance_pointer history,
                      korv_instance_pointer *result) {
  *result = nullptr;
  if (target == nullptr || history == nullptr)
    return KORV_ERROR_CODE(KORV_ERR_SECTION_SEARCH, 0);
  const auto matches = [&](korv_instance_pointer r) {
    if (kind == KORV_SEARCH_BY_TID ? r->my_thread != target->my_thread
                                   : r->my_pid != target->my_pid)
      return false;
    if (search_context && r->context != target->context) return false;
    return !search_active || r->active;
  };
  korv_instance_pointer start = direction == KORV_SEARCH_OLDEST_FIRST ? history : history->prev;
  korv_instance_pointer r = start;
  // The test comes last because r equals start on entry; a ring of one record is still examined
  // once.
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
  // With exclusive_on set, a missing exclusive vector fails the call even when only the inclusive
  // one was asked for.
  if (record == nullptr || record->status == nullptr || record->inclusive == nullptr ||
      (record->exclusive_on && record->exclusive == nullptr) || which_time < 0 ||
      which_time >= KORV_NUM_TIMES)
    return KORV_ERROR_CODE(KORV_ERR_SECTION_TIME, 0);
  const int from = record->status->ev_vec_start_inx;
  const int to = from + record->status->ev_vec_section_len;
  const auto apply = [&](korv_event_vector v, int length) {
    // The window is clipped to the vector: start 2 and section length 3 on a vector of 4 touch
    // elements 2 and 3.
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

int _korv_delete_list_element(korv_instance_pointer record, korv_section_table *table,
                              korv_instance_pointer *history) {
  if (record == nullptr) return KORV_ERROR_CODE(KORV_ERR_SECTION_CHILDREN, 0);
  // Children keep a pointer to their parent, so a record that has any must not be freed.
  if (record->total_num_children != 0) return KORV_ERROR_CODE(KORV_ERR_SECTION_CHILDREN, 0);
  if (record->next == record) {
    *history = nullptr;
  } else {
    record->prev->next = record->next;
    record->next->prev = record->prev;
    if (*history == record) *history = record->next;
  }
  // The slot is emptied before the record is freed, and only if it still holds this record.
  // make_slot can't return NULL here, as the lookup has just found the block.
  if (_korv_section(table, record->id) == record)
    publish(*make_slot(table, record->id), static_cast<korv_instance_pointer>(nullptr));
  free_event_vector(&record->inclusive, record->num_inclusive);
  free_event_vector(&record->exclusive, record->num_exclusive);
  std::free(record->file);
  std::free(record->label);
  // The status is not freed with the record, because choose_status lets several records share one.
  std::free(record);
  return 0;
}

// Frees directories and blocks but not the records their slots point to. Each directory entry is
// reset to NULL, so later lookups find nothing.
void _korv_free_section_table(korv_section_table *table) {
  for (korv_section_dir *&d : table->dir) {
    if (d == nullptr) continue;
    for (korv_section_block *b : d->block) std::free(b);
    std::free(d);
    d = nullptr;
  }
}

}  // extern "C"
