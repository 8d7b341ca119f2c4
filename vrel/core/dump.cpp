// Statistics dump requests (per record, per descriptor, for every open file) and the dump
// signal, which only marks the open files; the application honours the mark with
// VREL_dump_master.
#include <csignal>
#include <cstdio>

#include "vrel_runtime.h"

extern "C" {

int VREL_dump_by_info(VREL_info *top, const char *label, int forced) {
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_FCNTL);
  p.cmd = VREL_FCNTL_DUMP_STATS;
  p.label = const_cast<char *>(label != nullptr ? label : "stats");
  p.mode = forced ? 1024 : 0;
  p.printed = -1;
  int r = top->ep->fcntl(top, &p);
  if (p.printed != -1) _vrel_print_separator(VREL_file);
  top->dump_requested = 0;
  return r;
}

int VREL_dump(int fd, const char *label, int forced) {
  if (_vrel_running() && VREL_DEBUG_ON(VREL_DBG_DEBUG) && VREL_file != nullptr)
    fprintf(VREL_file, "VREL_dump(%d,%s,%c)\n", fd, label != nullptr ? label : "",
            forced ? 'T' : 'F');
  VREL_info *top = _vrel_registered(fd);
  if (top == nullptr) {
    _vrel_set_error(VREL_ERR_UNOPENED_FD);
    return 0;
  }
  int taken = _vrel_fd_lock(top, "dump", fd);
  int r = VREL_dump_by_info(top, label, forced);
  _vrel_fd_unlock(top, taken);
  return r;
}

int VREL_dump_all(const char *label, int, int forced) {
  // Before the start-up there is no file table to walk.
  const int entries = _vrel_running() ? VREL_max_fd : 0;
  for (int fd = 0; fd < entries && _G_VREL_info != nullptr; ++fd)
    if (_G_VREL_info[fd] != nullptr) VREL_dump(fd, label, forced);
  _trace_global_stats_out(label);
  return 0;
}

void VREL_dump_master(VREL_info *top) {
  // Before the start-up no record is registered, and the start-up initialises the lock.
  if (top == nullptr || !_vrel_running()) return;
  _vrel_lock(&_VREL_signal_lock);
  bool registered = false;
  for (int fd = 0; fd < VREL_max_fd && _G_VREL_info != nullptr && !registered; ++fd)
    registered = _G_VREL_info[fd] == top && top->marker == VREL_INFO_MARKER;
  if (registered && top->dump_requested) VREL_dump_by_info(top, "signal", 0);
  _vrel_unlock(&_VREL_signal_lock);
}

int _VREL_signal_setup(int signal_number) {
  _vrel_mutex_init(&_VREL_signal_lock);
  signal(signal_number, VREL_signal_dump);
  return 0;
}

// Runs as a signal handler: sets flags only.
void VREL_signal_dump(int signal_number) {
  for (int fd = 0; fd < VREL_max_fd && _G_VREL_info != nullptr; ++fd) {
    VREL_info *top = _G_VREL_info[fd];
    if (top != nullptr && top->marker == VREL_INFO_MARKER) top->dump_requested = 1;
  }
  signal(signal_number, VREL_signal_dump);
}

}  // extern "C"
