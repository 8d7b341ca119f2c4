// Exit processing of the I/O library: every open file is flushed and gets a forced dump
// (files stay open), the modules' process-wide summaries are written and the output streams
// released; in data-collection mode the second exit handler then sends the end-of-run
// records and ends the data collection.
#include <sys/resource.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vrel_runtime.h"

#if __has_include("../../libzelt/dyrn_loader.h")
#include "../../engine/dyrn_records.h"
#include "../../libzelt/dyrn_loader.h"
#define VREL_HAVE_DYRN_LOADER 1
#endif

namespace {

bool is_viz(const char *path) {
  size_t n = strlen(path);
  return n > 3 && strcmp(path + n - 4, ".viz") == 0;
}

bool tracked_open(FILE *stream) {
  for (const auto &slot : VREL_F_track)
    if (slot.file == stream) return true;
  return false;
}

}  // namespace

extern "C" {

void _VREL_cleanup(void) {
  for (int fd = 0; fd < VREL_max_fd && _G_VREL_info != nullptr; ++fd) {
    if (_G_VREL_info[fd] == nullptr) continue;
    if (VREL_file != nullptr) {
      fprintf(VREL_file, "   VREL_cleanup : VREL_flush(%d)\n", fd);
      fflush(VREL_file);
    }
    VREL_flush(fd);
    VREL_dump(fd, "\"atexit\"", 1);
    VREL_info *top = _G_VREL_info[fd];
    if (top == nullptr || top->marker != VREL_INFO_MARKER || !(top->flags & VREL_INFO_UNLINK_AT_CLOSE))
      continue;
    if (VREL_file != nullptr) fprintf(VREL_file, "VREL_cleanup : unlink(\"%s\")\n", top->name);
    // The notice goes to the module below the top one; a stack of one module gets it itself.
    VREL_info *target = top->child != nullptr ? top->child : top;
    VREL_packet p;
    VREL_packet_prepare(&p, VREL_CODE_FCNTL);
    p.cmd = VREL_FCNTL_UNLINK;
    p.arg = top->name;
    target->ep->fcntl(target, &p);
  }

  _pf_atexit_flushonexit();
  _pf_atexit_stats_out();
  _trace_global_stats_out("atexit");

  if (!data_mode) {
    for (auto &slot : VREL_F_track) {
      if (slot.file == nullptr) continue;
      if (slot.path != nullptr && is_viz(slot.path)) trace_xml_trailer_print(slot.file);
      slot.keep = 0;
      VREL_fclose(slot.file, 0);
    }
  }
  // Exit handlers of the application that run later must find a valid stream.
  if (VREL_file != nullptr && VREL_file != stdout && VREL_file != stderr &&
      !tracked_open(VREL_file))
    VREL_file = stderr;

  vrel_malloc_check("atexit ", 1);
}

#ifdef VREL_HAVE_DYRN_LOADER
static dyrn_metric_dataRecord metric_head(int32_t data_id, int32_t metric_id) {
  dyrn_metric_dataRecord r{};
  r.data_id = data_id;
  r.world_id = mp_i_world_id;
  r.task_id = mp_i_world_rank;
  r.agent_id = agent_id;
  r.tool_id = DYRN_TOOL_VREL;
  r.metric_id = metric_id;
  return r;
}
#endif

void atexit_handler(void) {
#ifdef VREL_HAVE_DYRN_LOADER
  auto send = [](void *record, int size) {
    void *bufs[1] = {record};
    int sizes[1] = {size};
    DYRN_Send_ptr(-1, bufs, sizes);
  };
  const down_filter_data *dfd = static_cast<const down_filter_data *>(DYRN_Get_param_ptr());
  if (dfd != nullptr && dfd->trace_store != REALTIME_STORE) {
    if (dfd->trace_store == FILE_STORE) {
      dyrn_short_record eof{};
      eof.data_id = DYRN_VREL_VIRTUAL_EOF;
      eof.world_id = mp_i_world_id;
      eof.task_id = mp_i_world_rank;
      send(&eof, sizeof eof);
    }
    dyrn_metric_dataRecord metric = metric_head(DYRN_VREL_TRACE_METRIC_DATA, dfd->exmetric);
    bool have_metric = true;
    if (dfd->exmetric == ELAPSED_TIME) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      double t1 = static_cast<double>(tm.tv_sec) * 1000000.0 + static_cast<double>(tm.tv_usec);
      double t2 = static_cast<double>(now.tv_sec) * 1000000.0 + static_cast<double>(now.tv_usec);
      metric.metric_value = (t2 - t1) / 1000000.0;
    } else if (dfd->exmetric == CPU_TIME) {
      struct rusage ru;
      if (getrusage(RUSAGE_SELF, &ru) != 0) {
        fprintf(stderr, getmsg_zeltk_vrel(42), "getrusage", errno);
        memset(&ru, 0, sizeof ru);  // the record still goes out, with 0 ms
      }
      long ms = ru.ru_stime.tv_usec / 1000 + ru.ru_utime.tv_usec / 1000 +
                (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000;
      metric.metric_value = static_cast<double>(ms);
    } else {
      have_metric = false;
    }
    if (have_metric) {
      DYRN_Header_output_ptr(DYRN_TOOL_VREL, 25);
      send(&metric, sizeof metric);
    }
    dyrn_metric_dataRecord end = metric_head(DYRN_VREL_TRACE_METRIC_END, -1);
    end.metric_value = -1.0;
    send(&end, sizeof end);
    DYRN_Poll_ptr(-1);
  }
  DYRN_Terminate_ptr();
#endif
}

}  // extern "C"
