// Section start and stop, the first-start set-up that picks a section's counting status and
// parent, and the set-up of its counters.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korv_arch.h"
#include "korv_backend.h"
#include "korv_errors.h"
#include "libzelt.h"
#include "libzelt_state.h"

namespace {

// Set once the back end has reported the counters free in this process.
bool counters_found_free = false;

int base_context(const korv_stat *s) { return s->context & ~KORV_MULTIPLEX_BIT; }

// Newly allocated copy of the first n characters of text (stopping early at a NUL).
char *copy_prefix(const char *text, int n) {
  const size_t len = text ? strnlen(text, n > 0 ? static_cast<size_t>(n) : 0) : 0;
  char *out = static_cast<char *>(std::malloc(len + 1));
  if (out == nullptr) return nullptr;
  if (len) std::memcpy(out, text, len);
  out[len] = '\0';
  return out;
}

// The record of id, read under the mutex when locking is on (the table may be moved by a
// growth in another thread). Returns with the mutex held only when the record requires it.
korv_instance_pointer lookup(int id, int &locked, int &rc) {
  rc = 0;
  if (master_status.flags.use_mutex && (rc = _korv_mutex_lock(&locked)) != 0) return nullptr;
  korv_instance_pointer r = id < korv_num_inst_points ? korv_hash_table[id] : nullptr;
  if (r == nullptr || !r->mutex_required) {
    if ((rc = _korv_mutex_unlock(&locked)) != 0) return nullptr;
  }
  return r;
}

// Contexts and thread of a start or stop: 0 or class 73 / 74.
int check_use(korv_instance_pointer r) {
  if (base_context(r->status) != r->context)
    return KORV_ERROR_CODE(KORV_ERR_SECTION_REUSED, 0);
  if ((r->context & KORV_CONTEXT_MASK) == KORV_THREAD_CONTEXT &&
      !pthread_equal(pthread_self(), r->my_tid))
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

// Reads the counters into v (one of rec's vectors) and, unless the back end keeps the times,
// adds the time since v's start stamp to its wall-clock times.
int take_counts(korv_instance_pointer rec, int which, korv_event_vector v, double t) {
  if (const int rc = korv_counter_get_values(rec->status, v)) return rc;
  if (!rec->status->flags.korv_does_timing)
    _korv_update_time(rec, which, KORV_TIME_WALL, t - window_stamp(v, rec->status));
  return 0;
}

// Starts counting into v anew: new start values and, unless the back end keeps the times,
// new start stamps.
int resume_counts(korv_instance_pointer rec, int which, korv_event_vector v, double t) {
  if (const int rc = korv_counter_start(rec->status, v)) return rc;
  if (!rec->status->flags.korv_does_timing) _korv_set_time(rec, which, KORV_TIME_START, t);
  return 0;
}

// A child's start pauses its parent's exclusive counting (when it is the first active
// child); the stop of the last active child resumes it.
int pause_or_resume_parent(korv_instance_pointer r, bool child_starts, double t) {
  korv_instance_pointer p = same_context_parent(r);
  if (p == nullptr) return 0;
  if (child_starts) {
    if (p->active_num_children++ == 0 && p->active)
      return take_counts(p, KORV_EXCLUSIVE_VECTOR, p->exclusive, t);
  } else if (p->active_num_children == 1) {
    p->active_num_children = 0;
    if (p->active) return resume_counts(p, KORV_EXCLUSIVE_VECTOR, p->exclusive, t);
  } else if (p->active_num_children > 1) {
    --p->active_num_children;
  }
  return 0;
}

}  // namespace

extern "C" int _korv_init_counter_environment(korv_instance_pointer record) {
  korv_stat *s = record->status;
  if (!record->retry && !s->flags.is_initialized) {
    if (const int rc = korv_counter_init(s)) return rc;
  }
  if (!counters_found_free) {
    korv_error_count = 0;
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
  int locked = 0;
  if (const int rc = _korv_mutex_lock(&locked)) return rc;
  int rc = 0;
  korv_instance_pointer r = inst_ID < korv_num_inst_points ? korv_hash_table[inst_ID] : nullptr;
  if (r == nullptr) {
    rc = _korv_add_list_element(inst_ID, &korv_num_inst_points, &korv_hash_table, &korv_history);
    if (rc == 0) r = korv_hash_table[inst_ID];
  }
  if (rc == 0 && !r->retry) {
    r->context = context;
    r->exclusive_on =
        parent_ID == KORV_INNERMOST_PARENT_EXCLUSIVE || master_status.flags.exclusive_vals;
    r->mutex_required = master_status.flags.use_mutex;
    korv_instance_pointer found = nullptr;
    _korv_search_list(KORV_SEARCH_OLDEST_FIRST, KORV_SEARCH_BY_TID, 1, 0, r, korv_history, &found);
    if (found != nullptr && found != r && found->status != nullptr) {
      r->status = found->status;
    } else if (r->first == r) {
      r->status = &master_status;
      master_status.flags.is_initialized = 0;
      master_status.flags.now_counting = 0;
      master_status.context = context;
    } else if ((r->status = korv_status_child_birth(&master_status)) == nullptr) {
      rc = KORV_ERROR_CODE(KORV_ERR_STATUS_ALLOC, errno ? errno : ENOMEM);
    } else {
      r->status->context = context;
      if ((context & KORV_CONTEXT_MASK) == KORV_THREAD_CONTEXT) r->status->flags.now_counting = 0;
    }
  }
  if (rc == 0) rc = _korv_init_counter_environment(r);
  if (rc == 0 && parent_ID != KORV_NO_PARENT) {
    korv_instance_pointer p = nullptr;
    if (parent_ID == KORV_INNERMOST_PARENT || parent_ID == KORV_INNERMOST_PARENT_EXCLUSIVE) {
      _korv_search_list(KORV_SEARCH_NEWEST_FIRST, KORV_SEARCH_BY_TID, 1, 1, r, korv_history, &p);
      if (p == r) p = nullptr;
    } else if (parent_ID >= 0 && parent_ID < korv_num_inst_points &&
               korv_hash_table[parent_ID] != nullptr &&
               korv_hash_table[parent_ID]->context == context) {
      p = korv_hash_table[parent_ID];
    } else {
      rc = KORV_ERROR_CODE(KORV_ERR_SECTION_ID, 0);
    }
    if (p != nullptr && p->exclusive_on) {
      r->parent = p;
      ++p->total_num_children;
    }
  }
  const int urc = _korv_mutex_unlock(&locked);
  return rc ? rc : urc;
}

extern "C" void _korv_start_(int inst_ID, int par_id, int line, const char *file,
                             const char *label, int sz_file, int sz_label, int count_context) {
  int locked = 0;
  if (inst_ID < 0) {
    _korv_error_exit(locked, KORV_ERROR_CODE(KORV_ERR_NEGATIVE_SECTION, 0));
    return;
  }
  if (!master_status_is_initialized || _korv_terminate_called) return;
  if (inst_ID >= korv_num_inst_points) {
    int rc = _korv_mutex_lock(&locked);
    if (rc == 0)
      rc = _korv_reallocate_hash_table(inst_ID + prealloc_num_inst_points, &korv_num_inst_points,
                                       &korv_hash_table);
    if (rc == 0) rc = _korv_mutex_unlock(&locked);
    if (rc) {
      _korv_error_exit(locked, rc);
      return;
    }
  }
  int rc = 0;
  korv_instance_pointer r = lookup(inst_ID, locked, rc);
  if (rc) {
    _korv_error_exit(locked, rc);
    return;
  }
  if (r == nullptr || r->retry) {
    _korv_mutex_unlock(&locked);
    const double t_init = get_wclock_time();
    const int context = KORV_TOOL_LIBZELT + count_context;
    if ((rc = _korv_parent(inst_ID, par_id, context)) != 0) {
      _korv_error_exit(locked, rc);
      return;
    }
    r = korv_hash_table[inst_ID];  // the table cannot shrink or move a record
    if (r->mutex_required && (rc = _korv_mutex_lock(&locked)) != 0) {
      _korv_error_exit(locked, rc);
      return;
    }
    r->start_line = line;
    r->stop_line = 0;
    char *f = copy_prefix(file, sz_file);
    char *l = copy_prefix(label, sz_label);
    if (f == nullptr || l == nullptr) {
      std::free(f);
      std::free(l);
      _korv_error_exit(locked, KORV_ERROR_CODE(KORV_ERR_PROGRAM_NAME, errno));
      return;
    }
    if (const char *slash = std::strrchr(f, '/')) std::memmove(f, slash + 1, std::strlen(slash));
    std::free(r->file);
    std::free(r->label);
    r->file = f;
    r->label = l;
    _korv_update_time(r, KORV_BOTH_VECTORS, KORV_TIME_INIT, get_wclock_time() - t_init);
  }
  const double t0 = get_wclock_time();
  if (r->mutex_required && !locked && (rc = _korv_mutex_lock(&locked)) != 0) {
    _korv_error_exit(locked, rc);
    return;
  }
  // An active section's second start is ignored; a section whose counter set-up failed
  // (reported then) has no counters to start.
  if (r->active || r->status == nullptr || r->inclusive == nullptr) {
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
  if ((rc = korv_counter_start(s, r->inclusive)) != 0) {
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
  }
  if (r->exclusive_on && r->active_num_children == 0 &&
      (rc = resume_counts(r, KORV_EXCLUSIVE_VECTOR, r->exclusive, t)) != 0) {
    _korv_error_exit(locked, rc);
    return;
  }
  if ((rc = pause_or_resume_parent(r, true, t)) != 0) {
    _korv_error_exit(locked, rc);
    return;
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
  if (!master_status_is_initialized) return;
  const double t0 = get_wclock_time();
  int rc = 0;
  korv_instance_pointer r = lookup(inst_ID, locked, rc);
  if (rc) {
    _korv_error_exit(locked, rc);
    return;
  }
  if (r == nullptr || !r->active || r->status == nullptr || r->inclusive == nullptr) {
    _korv_mutex_unlock(&locked);
    return;
  }
  if ((rc = check_use(r)) != 0) {
    _korv_error_exit(locked, rc);
    return;
  }
  r->stop_line = line != 0 ? line : r->start_line + 1;
  r->active = 0;
  rc = take_counts(r, KORV_INCLUSIVE_VECTOR, r->inclusive, t0);
  if (rc == 0 && r->exclusive_on && r->active_num_children == 0)
    rc = take_counts(r, KORV_EXCLUSIVE_VECTOR, r->exclusive, t0);
  if (rc) {
    _korv_error_exit(locked, rc);
    return;
  }
  if ((rc = pause_or_resume_parent(r, false, t0)) != 0) {
    _korv_error_exit(locked, rc);
    return;
  }
  _korv_update_time(r, KORV_BOTH_VECTORS, KORV_TIME_OVERHEAD, get_wclock_time() - t0);
  if ((rc = _korv_mutex_unlock(&locked)) != 0) _korv_error_exit(locked, rc);
}
