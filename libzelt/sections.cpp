// Section start and stop, the first-start set-up that picks a section's counting status and
// parent, and the set-up of its counters.
//
// Threads: every first start, from the table growth to the finished set-up, runs under the
// library mutex, once per id; a thread that comes second waits for the mutex and then starts
// normally. Records are looked up without the mutex (the table never moves a slot) and used
// outside it only after their first start has published `ready`, so a thread that sees that
// mark sees the whole set-up. The start and stop of a section that requires the mutex run
// under it; without it (KORV_USE_PTHREAD_MUTEX off) a section is meant for one thread at a time.
//
// Closed counters: the error exit closes the master counters. A section whose counters are
// closed then does nothing on later starts and stops, and reports nothing more.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "korv_arch.h"
#include "korv_backend.h"
#include "korv_errors.h"
#include "libzelt.h"
#include "libzelt_state.h"

namespace {

using korv::Reading;
using korv::ReadingUse;

// Set once the back end has reported the counters free in this process.
bool counters_found_free = false;

// The counters that process-context sections share when the first section of the run took
// the master status in thread context: opened, inherited, by the first process-context
// section made after it. NULL until then; changed under the mutex.
korv_stat *process_status = nullptr;

int base_context(const korv_stat *s) { return s->context & ~KORV_MULTIPLEX_BIT; }
bool is_thread_context(int context) {
  return (context & KORV_CONTEXT_MASK) == KORV_THREAD_CONTEXT;
}

korv_instance_pointer find(int id) { return _korv_section(&korv_hash_table, id); }

bool is_ready(korv_instance_pointer r) {
  return std::atomic_ref(r->ready).load(std::memory_order_acquire) != 0;
}

// Thread-context counters belong to the thread that opened them. They are closed when that
// thread ends (every stop has taken their values by then), so a program that makes thread
// after thread does not gather the descriptors of threads that are gone. The main thread's
// stay open for the end of run, which may come after its thread-local objects are gone.
class OwnCounters {
 public:
  void add(korv_stat *s) {
    if (syscall(SYS_gettid) == getpid()) return;
    try {
      statuses_.push_back(s);
    } catch (const std::bad_alloc &) {
      // Left open to the end of the process.
    }
  }
  ~OwnCounters() {
    // A thread that ends the process from inside the library keeps the mutex to the end.
    if (statuses_.empty() || korv_mutex_held_here()) return;
    int locked = 0;
    if (_korv_mutex_lock(&locked) != 0) return;
    for (korv_stat *s : statuses_) korv_counter_shutdown(s);
    _korv_mutex_unlock(&locked);
  }

 private:
  std::vector<korv_stat *> statuses_;
};
thread_local OwnCounters own_counters;

// Newly allocated copy of the first n characters of text (stopping early at a NUL).
char *copy_prefix(const char *text, int n) {
  const size_t len = text ? strnlen(text, n > 0 ? static_cast<size_t>(n) : 0) : 0;
  char *out = static_cast<char *>(std::malloc(len + 1));
  if (out == nullptr) return nullptr;
  if (len) std::memcpy(out, text, len);
  out[len] = '\0';
  return out;
}

// A section with counters to read: its set-up succeeded and its counters are not closed.
bool has_counters(korv_instance_pointer r) {
  return r->status != nullptr && r->inclusive != nullptr && !korv_counter_is_closed(r->status);
}

// Contexts and thread of a start or stop: 0 or class 73 / 74.
int check_use(korv_instance_pointer r) {
  if (base_context(r->status) != r->context)
    return KORV_ERROR_CODE(KORV_ERR_SECTION_REUSED, 0);
  if (is_thread_context(r->context) && korv_thread_mark() != r->my_thread)
    return KORV_ERROR_CODE(KORV_ERR_SECTION_THREAD, 0);
  return 0;
}

double window_stamp(korv_event_vector v, const korv_stat *s) {
  return v[s->ev_vec_start_inx].times[KORV_TIME_START];
}

// The parent of r when it counts in the same context as r's status.
korv_instance_pointer same_context_parent(korv_instance_pointer r) {
  korv_instance_pointer p = r->parent;
  return p != nullptr && p->context == base_context(r->status) ? p : nullptr;
}

// The vectors that one reading of a status's counters goes into.
class Uses {
 public:
  void add(korv_event_vector ev, Reading as) { uses_[n_++] = {ev, as}; }
  std::span<const ReadingUse> all() const { return {uses_.data(), n_}; }

 private:
  std::array<ReadingUse, 3> uses_{};
  size_t n_ = 0;
};

// Chooses the counting status of a new record (step 2 of the first-start set-up).
int choose_status(korv_instance_pointer r, int context) {
  korv_instance_pointer found = nullptr;
  _korv_search_list(KORV_SEARCH_OLDEST_FIRST, KORV_SEARCH_BY_TID, 1, 0, r, korv_history, &found);
  if (found != nullptr && found != r && found->status != nullptr) {
    r->status = found->status;
    return 0;
  }
  const bool thread = is_thread_context(context);
  if (r->first == r) {
    r->status = &master_status;
    master_status.flags.is_initialized = 0;
    master_status.flags.now_counting = 0;
    master_status.context = context;
    if (thread) own_counters.add(&master_status);
    return 0;
  }
  // A thread counts with counters of its own. A process-context section shares the counters
  // that count the whole process: the master's when the master counts in process context,
  // else those that the first process-context section opened for itself.
  korv_stat *parent = &master_status;
  bool opens_own = thread;
  if (!thread && base_context(&master_status) != context) {
    if (process_status != nullptr)
      parent = process_status;
    else
      opens_own = true;
  }
  korv_stat *s = korv_status_child_birth(parent);
  if (s == nullptr) return KORV_ERROR_CODE(KORV_ERR_STATUS_ALLOC, errno ? errno : ENOMEM);
  s->context = context;
  if (opens_own) {
    s->flags.now_counting = 0;
    if (thread)
      own_counters.add(s);
    else
      process_status = s;
  }
  r->status = s;
  return 0;
}

// The start's first-start work under the mutex: the table growth, the set-up (once per id),
// the source texts and the initialisation time. *out is the record, NULL when there is none.
int first_start(int inst_ID, int par_id, int line, const char *file, const char *label,
                int sz_file, int sz_label, int count_context, korv_instance_pointer *out) {
  *out = nullptr;
  if (inst_ID >= korv_num_inst_points) {
    if (inst_ID > INT_MAX - prealloc_num_inst_points - 1)
      return KORV_ERROR_CODE(KORV_ERR_SECTION_ID, 0);
    if (const int rc = _korv_reallocate_hash_table(inst_ID + prealloc_num_inst_points,
                                                   &korv_num_inst_points, &korv_hash_table))
      return rc;
  }
  korv_instance_pointer r = find(inst_ID);
  if (r != nullptr && is_ready(r)) {  // made by another thread while this one waited
    *out = r;
    return 0;
  }
  const double t_init = get_wclock_time();
  int rc = _korv_parent(inst_ID, par_id, KORV_TOOL_LIBZELT + count_context);
  r = find(inst_ID);
  if (r == nullptr || r->retry) return rc;
  *out = r;
  if (rc == 0) {
    r->start_line = line;
    r->stop_line = 0;
    char *f = copy_prefix(file, sz_file);
    char *l = copy_prefix(label, sz_label);
    if (f == nullptr || l == nullptr) {
      std::free(f);
      std::free(l);
      rc = KORV_ERROR_CODE(KORV_ERR_PROGRAM_NAME, errno);
    } else {
      if (const char *slash = std::strrchr(f, '/')) std::memmove(f, slash + 1, std::strlen(slash));
      std::free(r->file);
      std::free(r->label);
      r->file = f;
      r->label = l;
      _korv_update_time(r, KORV_BOTH_VECTORS, KORV_TIME_INIT, get_wclock_time() - t_init);
    }
  }
  // Made: later starts start it normally (a set-up that reported an error is not repeated).
  std::atomic_ref(r->ready).store(1, std::memory_order_release);
  return rc;
}

}  // namespace

extern "C" int _korv_init_counter_environment(korv_instance_pointer record) {
  korv_stat *s = record->status;
  if (!record->retry && !s->flags.is_initialized) {
    if (const int rc = korv_counter_init(s)) return rc;
  }
  if (!counters_found_free) {
    // The error count only grows: f_korv_error tells of every error reported before.
    record->retry = 0;
    if (const int busy = korv_counter_in_use()) {
      record->retry = 1;
      return busy;
    }
    counters_found_free = true;
  }
  s->flags.is_initialized = 1;

  char *groups = nullptr;
  if (const char *set = std::getenv("KORV_EVENT_SET")) {
    if (!is_number_or_commas(set)) return KORV_ERROR_CODE(KORV_ERR_EVENT_SET, 0);
    if ((groups = strdup(set)) == nullptr) return KORV_ERROR_CODE(KORV_ERR_OPTION_ALLOC, errno);
  }
  free_event_vector(&record->inclusive, record->num_inclusive);
  record->num_inclusive = 0;
  const int rc = initialize_event_vector(&record->inclusive, &record->num_inclusive,
                                         KORV_INIT_NEW, KORV_EVENT_GROUP_LENGTH, groups);
  std::free(groups);
  if (rc) return rc;
  const int n = record->num_inclusive;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < record->inclusive[i].num_data; ++k)
      korv_check_group_number(s, &record->inclusive[i].data[k].group_id);
    record->inclusive[i].instr_id = record->id;
  }
  s->num_event_groups = s->ev_vector_length = s->ev_vec_section_len = n;
  s->ev_vec_start_inx = 0;

  if (record->exclusive_on) {
    free_event_vector(&record->exclusive, record->num_exclusive);
    record->num_exclusive = 0;
    if (const int c = clone_event_vector(&record->exclusive, &record->num_exclusive,
                                         KORV_INIT_NEW, record->inclusive, n))
      return c;
    for (int i = 0; i < record->num_exclusive; ++i) record->exclusive[i].is_exclusive = 1;
  }
  if (!s->flags.now_counting) {
    if (const int c = korv_counter_set_events(s, record->inclusive)) return c;
    if (const int c = korv_counter_start(s, record->inclusive)) return c;
  }
  return korv_get_current_clock_speed(s);
}

extern "C" int _korv_parent(int inst_ID, int parent_ID, int context) {
  int rc = 0;
  korv_instance_pointer r = find(inst_ID);
  if (r == nullptr) {
    rc = _korv_add_list_element(inst_ID, &korv_num_inst_points, &korv_hash_table, &korv_history);
    if (rc == 0) r = find(inst_ID);
  }
  if (rc == 0 && !r->retry) {
    r->context = context;
    r->exclusive_on =
        parent_ID == KORV_INNERMOST_PARENT_EXCLUSIVE || master_status.flags.exclusive_vals;
    r->mutex_required = master_status.flags.use_mutex;
    rc = choose_status(r, context);
  }
  if (rc == 0) rc = _korv_init_counter_environment(r);
  if (rc == 0 && parent_ID != KORV_NO_PARENT) {
    korv_instance_pointer p = nullptr;
    if (parent_ID == KORV_INNERMOST_PARENT || parent_ID == KORV_INNERMOST_PARENT_EXCLUSIVE) {
      _korv_search_list(KORV_SEARCH_NEWEST_FIRST, KORV_SEARCH_BY_TID, 1, 1, r, korv_history, &p);
      if (p == r) p = nullptr;
    } else if (parent_ID >= 0 && parent_ID < korv_num_inst_points &&
               find(parent_ID) != nullptr && find(parent_ID)->context == context) {
      p = find(parent_ID);
    } else {
      rc = KORV_ERROR_CODE(KORV_ERR_SECTION_ID, 0);
    }
    if (p != nullptr && p->exclusive_on) {
      r->parent = p;
      ++p->total_num_children;
    }
  }
  return rc;
}

extern "C" void _korv_start_(int inst_ID, int par_id, int line, const char *file,
                             const char *label, int sz_file, int sz_label, int count_context) {
  int locked = 0;
  if (inst_ID < 0) {
    _korv_error_exit(locked, KORV_ERROR_CODE(KORV_ERR_NEGATIVE_SECTION, 0));
    return;
  }
  if (!korv_library_started() || korv_run_ended()) return;
  int rc = 0;
  korv_instance_pointer r = find(inst_ID);
  if (r == nullptr || !is_ready(r)) {
    if ((rc = _korv_mutex_lock(&locked)) == 0)
      rc = first_start(inst_ID, par_id, line, file, label, sz_file, sz_label, count_context, &r);
    if (rc) {
      _korv_error_exit(locked, rc);
      return;
    }
    if (r == nullptr || !r->mutex_required) {
      if ((rc = _korv_mutex_unlock(&locked)) != 0 || r == nullptr) {
        _korv_error_exit(locked, rc);
        return;
      }
    }
  }
  const double t0 = get_wclock_time();
  if (r->mutex_required && !locked && (rc = _korv_mutex_lock(&locked)) != 0) {
    _korv_error_exit(locked, rc);
    return;
  }
  // An active section's second start is ignored; a section without counters (its set-up
  // failed, or they were closed since) does nothing.
  if (r->active || !has_counters(r)) {
    _korv_mutex_unlock(&locked);
    return;
  }
  korv_stat *s = r->status;
  if ((rc = check_use(r)) != 0) {
    _korv_error_exit(locked, rc);
    return;
  }
  r->count += 1;
  r->active = 1;
  // One reading of the counters gives the start values of both vectors and, when the parent
  // reads the same counters, the pause of its exclusive counting.
  korv_instance_pointer p = same_context_parent(r);
  const bool own_exclusive = r->exclusive_on && r->active_num_children == 0;
  const bool pause_parent = p != nullptr && p->active_num_children == 0 && p->active;
  Uses uses;
  uses.add(r->inclusive, Reading::StartValues);
  if (own_exclusive) uses.add(r->exclusive, Reading::StartValues);
  if (pause_parent && p->status == s) uses.add(p->exclusive, Reading::Counts);
  if ((rc = korv::counter_read(s, true, uses.all())) != 0) {
    _korv_error_exit(locked, rc);
    return;
  }
  double t = 0;
  if (!s->flags.korv_does_timing) {
    t = get_wclock_time();
    if (t == 0) {
      std::fputs(getmsg_zeltk_korv(110), stderr);
      _korv_error_exit(locked, 1);
      return;
    }
    _korv_set_time(r, KORV_INCLUSIVE_VECTOR, KORV_TIME_START, t);
    if (own_exclusive) _korv_set_time(r, KORV_EXCLUSIVE_VECTOR, KORV_TIME_START, t);
  }
  if (p != nullptr && p->active_num_children++ == 0 && p->active) {
    if (p->status != s && (rc = korv_counter_get_values(p->status, p->exclusive)) != 0) {
      _korv_error_exit(locked, rc);
      return;
    }
    if (!p->status->flags.korv_does_timing) {
      const double now = t != 0 ? t : get_wclock_time();
      _korv_update_time(p, KORV_EXCLUSIVE_VECTOR, KORV_TIME_WALL,
                        now - window_stamp(p->exclusive, p->status));
    }
  }
  _korv_update_time(r, KORV_BOTH_VECTORS, KORV_TIME_OVERHEAD, get_wclock_time() - t0);
  if ((rc = _korv_mutex_unlock(&locked)) != 0) _korv_error_exit(locked, rc);
}

extern "C" void _korv_stop_(int inst_ID, int line, int /*count_context*/) {
  int locked = 0;
  if (inst_ID < 0) {
    _korv_error_exit(locked, KORV_ERROR_CODE(KORV_ERR_NEGATIVE_SECTION, 0));
    return;
  }
  if (!korv_library_started()) return;
  korv_instance_pointer r = find(inst_ID);
  if (r == nullptr || !is_ready(r)) return;
  int rc = 0;
  if (r->mutex_required && (rc = _korv_mutex_lock(&locked)) != 0) {
    _korv_error_exit(locked, rc);
    return;
  }
  // Read once the mutex is held: a start that another thread made while this one waited
  // lies before it, so no entry's time comes out negative.
  const double t0 = get_wclock_time();
  if (!r->active || !has_counters(r)) {
    _korv_mutex_unlock(&locked);
    return;
  }
  korv_stat *s = r->status;
  if ((rc = check_use(r)) != 0) {
    _korv_error_exit(locked, rc);
    return;
  }
  r->stop_line = line != 0 ? line : r->start_line + 1;
  r->active = 0;
  // One reading gives the counts of both vectors and, when the parent reads the same
  // counters, the new start values of its exclusive counting.
  korv_instance_pointer p = same_context_parent(r);
  const bool own_exclusive = r->exclusive_on && r->active_num_children == 0;
  const bool resume_parent = p != nullptr && p->active_num_children == 1 && p->active;
  Uses uses;
  uses.add(r->inclusive, Reading::Counts);
  if (own_exclusive) uses.add(r->exclusive, Reading::Counts);
  if (resume_parent && p->status == s) uses.add(p->exclusive, Reading::StartValues);
  if ((rc = korv::counter_read(s, false, uses.all())) != 0) {
    _korv_error_exit(locked, rc);
    return;
  }
  if (!s->flags.korv_does_timing) {
    _korv_update_time(r, KORV_INCLUSIVE_VECTOR, KORV_TIME_WALL,
                      t0 - window_stamp(r->inclusive, s));
    if (own_exclusive)
      _korv_update_time(r, KORV_EXCLUSIVE_VECTOR, KORV_TIME_WALL,
                        t0 - window_stamp(r->exclusive, s));
  }
  if (p != nullptr && p->active_num_children == 1) {
    p->active_num_children = 0;
    if (p->active) {
      if (p->status != s && (rc = korv_counter_start(p->status, p->exclusive)) != 0) {
        _korv_error_exit(locked, rc);
        return;
      }
      if (!p->status->flags.korv_does_timing)
        _korv_set_time(p, KORV_EXCLUSIVE_VECTOR, KORV_TIME_START, t0);
    }
  } else if (p != nullptr && p->active_num_children > 1) {
    --p->active_num_children;
  }
  _korv_update_time(r, KORV_BOTH_VECTORS, KORV_TIME_OVERHEAD, get_wclock_time() - t0);
  if ((rc = _korv_mutex_unlock(&locked)) != 0) _korv_error_exit(locked, rc);
}
