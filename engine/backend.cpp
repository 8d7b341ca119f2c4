// Counter back end over perf_event_open: every counter of a group is its own raw event,
// opened disabled; enable, disable and read work per descriptor.
//
// Descriptor ownership: a record's descriptor table belongs to it unless it is the table of
// its parent (a child shares the parent's table until the back end gives it its own). Tables
// are never freed, only closed and reused, because child records may still point at them;
// every closed descriptor is set to -1, so it is closed exactly once.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "korv_arch.h"
#include "korv_backend.h"
#include "korv_errors.h"
#include "korv_log.h"

extern "C" {
cpu_status_type cpu_status = {nullptr, 0, nullptr};
}

namespace {

constexpr const char *kCpuinfo = "/proc/cpuinfo";
constexpr int kCounters = KORV_EVENT_GROUP_LENGTH;

int counters_per_group(const korv_stat *s) {
  return std::clamp(s->event_group_length, 0, kCounters);
}

bool is_shared_with_parent(const korv_stat *s) {
  return s->parent != nullptr && s->event_fd != nullptr && s->event_fd == s->parent->event_fd;
}

// Groups in a descriptor table: the pointer array ends with NULL.
int table_groups(int **table) {
  int n = 0;
  while (table != nullptr && table[n] != nullptr) ++n;
  return n;
}

void close_all(int *fds, int n) {
  for (int k = 0; k < n; ++k) {
    if (fds[k] != -1) {
      close(fds[k]);
      fds[k] = -1;
    }
  }
}

// One block: n + 1 pointers (the last NULL) followed by n rows of 4 descriptors, all -1.
int **new_table(int n) {
  const std::size_t bytes = sizeof(int *) * (n + 1) + sizeof(int) * kCounters * n;
  void *block = std::malloc(bytes);
  if (block == nullptr) return nullptr;
  int **table = static_cast<int **>(block);
  int *rows = reinterpret_cast<int *>(table + n + 1);
  for (int g = 0; g < n; ++g) {
    table[g] = rows + g * kCounters;
    std::fill_n(table[g], kCounters, -1);
  }
  table[n] = nullptr;
  return table;
}

// Gives the record a table of its own with n groups, all closed: its old table is closed
// and reused when it is big enough.
int prepare_table(korv_stat *s, int n) {
  if (s->event_fd != nullptr && !is_shared_with_parent(s)) {
    const int old = table_groups(s->event_fd);
    for (int g = 0; g < old; ++g) close_all(s->event_fd[g], kCounters);
    if (old >= n) return 0;
  }
  int **table = new_table(n);
  if (table == nullptr) return KORV_ERROR_CODE(KORV_ERR_OPTION_ALLOC, errno ? errno : ENOMEM);
  s->event_fd = table;
  return 0;
}

void close_cpu_counters() {
  for (int c = 0; c < cpu_status.num_cpus; ++c) {
    if (cpu_status.cpu_event_fd != nullptr) close_all(cpu_status.cpu_event_fd[c], kCounters);
  }
}

int prepare_cpu_status(int num_cpus) {
  close_cpu_counters();
  std::free(cpu_status.cpu_ok);
  std::free(cpu_status.cpu_event_fd);
  cpu_status = {nullptr, 0, nullptr};
  int *ok = static_cast<int *>(std::calloc(num_cpus, sizeof(int)));
  int **fds = new_table(num_cpus);
  if (ok == nullptr || fds == nullptr) {
    const int err = errno ? errno : ENOMEM;
    std::free(ok);
    std::free(fds);
    return KORV_ERROR_CODE(KORV_ERR_OPTION_ALLOC, err);
  }
  cpu_status = {ok, num_cpus, fds};
  return 0;
}

int ioctl_all(const int *fds, int n, unsigned long request, int error_class) {
  for (int k = 0; k < n; ++k) {
    if (ioctl(fds[k], request, 0) == -1) return KORV_ERROR_CODE(error_class, errno);
  }
  return 0;
}

int enable(const int *fds, int n) { return ioctl_all(fds, n, PERF_EVENT_IOC_ENABLE, KORV_ERR_ENABLE); }
int disable(const int *fds, int n) {
  return ioctl_all(fds, n, PERF_EVENT_IOC_DISABLE, KORV_ERR_DISABLE);
}

int read_counter(int fd, int64_t *value) {
  errno = 0;
  const ssize_t got = read(fd, value, sizeof *value);
  if (got == static_cast<ssize_t>(sizeof *value)) return 0;
  const int err = errno ? errno : EIO;  // a short read sets no errno of its own
  KLOG_ERROR("read of counter fd %d returned %zd, errno: %d", fd, got, err);
  return KORV_ERROR_CODE(KORV_ERR_READ_COUNT, err);
}

// Reads n counters into readings; 0 or class 93 at the first failing read.
int read_counters(const int *fds, int n, int64_t *readings) {
  for (int k = 0; k < n; ++k) {
    if (const int rc = read_counter(fds[k], &readings[k])) return rc;
  }
  return 0;
}

void set_start_value(korv_data_item &item, int k, int64_t reading) {
  if (k >= item.num_data) return;
  item.data[k].group_pos = k;
  item.data[k].start_value = reading;
}

void accumulate_value(korv_data_item &item, int k, int64_t reading) {
  if (k >= item.num_data) return;
  korv_event_info &e = item.data[k];
  e.group_pos = k;
  e.value += reading - e.start_value;
  e.start_value = reading;
}

using korv::Reading;
using korv::ReadingUse;
using Uses = std::span<const ReadingUse>;

void apply(const ReadingUse &u, int item, int k, int64_t reading) {
  if (u.as == Reading::StartValues)
    set_start_value(u.ev[item], k, reading);
  else
    accumulate_value(u.ev[item], k, reading);
}

// Sums the readings of every usable CPU per counter position.
int read_cpu_sums(int n, int64_t *sums) {
  std::fill_n(sums, kCounters, 0);
  for (int c = 0; c < cpu_status.num_cpus; ++c) {
    if (!cpu_status.cpu_ok[c]) continue;
    int64_t r[kCounters] = {};
    if (const int rc = read_counters(cpu_status.cpu_event_fd[c], n, r)) return rc;
    for (int k = 0; k < n; ++k) sums[k] += r[k];
  }
  return 0;
}

int for_each_cpu(int (*op)(const int *, int), int n) {
  for (int c = 0; c < cpu_status.num_cpus; ++c) {
    if (!cpu_status.cpu_ok[c]) continue;
    if (const int rc = op(cpu_status.cpu_event_fd[c], n)) return rc;
  }
  return 0;
}

bool is_multiplexed(int ctx) { return ctx >= KORV_THREAD_MX_CONTEXT && ctx <= KORV_GROUP_MX_CONTEXT; }
bool is_single(int ctx) { return ctx >= KORV_THREAD_CONTEXT && ctx <= KORV_GROUP_CONTEXT; }
bool is_system(int ctx) { return ctx == KORV_SYSTEM_CONTEXT || ctx == KORV_SYSTEM_MX_CONTEXT; }

enum class Switch { Enable, Keep, Disable };

// Groups of the window that have descriptors: none before the counters were set up or after
// a child record's shutdown.
int window_groups(const korv_stat *s) {
  return std::min(s->ev_vec_section_len, table_groups(s->event_fd));
}

// Switches the window's counters as asked and reads each of them once; every reading is
// applied to each use in turn, so vectors that follow the same counters get the same values
// for the cost of one read. A failing read stops at once; the counters read before it keep
// what they got. With multiplexed groups the back end keeps each group's times.
int transfer(korv_stat *s, Switch how, Uses uses) {
  const int ctx = s->context & KORV_CONTEXT_MASK;
  const int n = counters_per_group(s);
  const int first = s->ev_vec_start_inx;
  if ((is_single(ctx) || is_multiplexed(ctx)) && window_groups(s) < 1) {
    const int cls = how == Switch::Enable    ? KORV_ERR_ENABLE
                    : how == Switch::Disable ? KORV_ERR_DISABLE
                                             : KORV_ERR_READ_COUNT;
    return KORV_ERROR_CODE(cls, EBADF);
  }
  if (is_system(ctx)) {
    if (how == Switch::Enable)
      if (const int rc = for_each_cpu(enable, n)) return rc;
    if (how == Switch::Disable)
      if (const int rc = for_each_cpu(disable, n)) return rc;
    int64_t sums[kCounters] = {};
    if (const int rc = read_cpu_sums(n, sums)) return rc;
    for (const ReadingUse &u : uses)
      for (int k = 0; k < n; ++k) apply(u, first, k, sums[k]);
    return 0;
  }
  if (!is_single(ctx) && !is_multiplexed(ctx)) return 0;
  const int groups = is_single(ctx) ? 1 : window_groups(s);
  for (int g = 0; g < groups; ++g) {
    const int *fds = s->event_fd[g];
    if (how == Switch::Enable)
      if (const int rc = enable(fds, n)) return rc;
    if (how == Switch::Disable)
      if (const int rc = disable(fds, n)) return rc;
    for (int k = 0; k < n; ++k) {
      int64_t reading = 0;
      if (const int rc = read_counter(fds[k], &reading)) return rc;
      for (const ReadingUse &u : uses) apply(u, first + g, k, reading);
    }
    if (is_multiplexed(ctx) && s->flags.korv_does_timing) {
      const double t = get_wclock_time();
      for (const ReadingUse &u : uses) {
        double *times = u.ev[first + g].times;
        if (u.as == Reading::Counts) times[KORV_TIME_WALL] += (t - times[KORV_TIME_START]) / groups;
        times[KORV_TIME_START] = t;
      }
    }
  }
  return 0;
}

int open_system_wide(korv_stat *s, const int *codes) {
  errno = 0;
  const std::vector<int> cpus = korv::online_cpus(kCpuinfo);
  if (cpus.empty()) return KORV_ERROR_CODE(KORV_ERR_CPUINFO_OPEN, errno ? errno : ENOENT);
  const int num_cpus = *std::max_element(cpus.begin(), cpus.end()) + 1;
  if (const int rc = prepare_cpu_status(num_cpus)) return rc;
  s->flags.inherit = 0;
  const int n = counters_per_group(s);
  for (int cpu : cpus) {
    const int rc = define_group(s, 0, codes, -1, cpu);
    if (rc == 0) {
      // The descriptors move to the CPU's row; the record's row is left empty.
      std::copy_n(s->event_fd[0], n, cpu_status.cpu_event_fd[cpu]);
      std::fill_n(s->event_fd[0], kCounters, -1);
      cpu_status.cpu_ok[cpu] = 1;
    } else if (KORV_ERROR_DETAIL_OF(rc) == ENODEV) {
      close_all(s->event_fd[0], kCounters);  // the group's counters opened before the failure
      cpu_status.cpu_ok[cpu] = 0;
    } else {
      return rc;
    }
  }
  s->flags.now_counting = 0;
  return for_each_cpu(disable, n);
}

}  // namespace

namespace korv {

std::vector<int> online_cpus(const char *path) {
  std::vector<int> cpus;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("processor")) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    char *end = nullptr;
    const long cpu = std::strtol(line.c_str() + colon + 1, &end, 10);
    if (end != line.c_str() + colon + 1 && cpu >= 0 && cpu < 1 << 20) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

}  // namespace korv

extern "C" int define_group(korv_stat *status, int group_index, const int *counters, pid_t pid,
                            int cpu) {
  if (status->event_fd == nullptr || group_index < 0 ||
      group_index >= table_groups(status->event_fd))
    return KORV_ERROR_CODE(KORV_ERR_PERF_OPEN, EINVAL);
  int *fds = status->event_fd[group_index];
  for (int k = 0; k < counters_per_group(status); ++k) {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_RAW;
    attr.size = PERF_ATTR_SIZE_VER0;
    attr.config = static_cast<uint64_t>(static_cast<int64_t>(counters[k]));
    attr.read_format = 0;
    attr.disabled = 1;
    attr.inherit = status->flags.inherit;
    attr.exclude_user = !status->flags.count_user;
    attr.exclude_kernel = !status->flags.count_system;
    attr.exclude_hv = !status->flags.count_hyper;
    const long fd = syscall(SYS_perf_event_open, &attr, pid, cpu, -1, 0UL);
    if (fd == -1) {
      const int err = errno;
      KLOG_ERROR("define_group() Define counter error for counter: 0x%x, fd[%d]: %d, errno: %d",
                 static_cast<unsigned>(counters[k]), k, -1, err);
      return KORV_ERROR_CODE(KORV_ERR_PERF_OPEN, err);
    }
    fds[k] = static_cast<int>(fd);
  }
  return 0;
}

extern "C" int korv_counter_set_events(korv_stat *status, korv_data_item *ev) {
  const int n = status->ev_vec_section_len;
  if (n < 2) {
    status->context &= ~KORV_MULTIPLEX_BIT;
    status->flags.now_multiplex = 0;
    status->flags.korv_does_timing = 0;
  } else {
    status->context |= KORV_MULTIPLEX_BIT;
    status->flags.now_multiplex = 1;
    status->flags.korv_does_timing = 1;
  }
  if (n < 1) return 0;
  if (const int rc = prepare_table(status, n)) return rc;

  std::vector<int> codes;
  try {
    codes.resize(static_cast<std::size_t>(n) * kCounters);
  } catch (const std::bad_alloc &) {
    return KORV_ERROR_CODE(KORV_ERR_OPTION_ALLOC, ENOMEM);
  }
  for (int g = 0; g < n; ++g) {
    korv_data_item &item = ev[status->ev_vec_start_inx + g];
    item.num_data = kCounters;
    const int group = item.data[0].group_id;
    if (group == KORV_GROUP_NOT_SET) return KORV_ERROR_CODE(KORV_ERR_GROUP_NOT_SET, 0);
    const event_name_list *list = korv_event_list_of_arch(status->cur_arch);
    if (list == nullptr) return KORV_ERROR_CODE(KORV_ERR_CPU_TYPE, 0);
    // The group check ends the process on a bad group; never read outside the table here.
    if (group < 0) return KORV_ERROR_CODE(KORV_ERR_GROUP_TOO_SMALL, 0);
    if (group >= list->max_group) return KORV_ERROR_CODE(KORV_ERR_GROUP_TOO_BIG, list->max_group - 1);
    for (int k = 0; k < kCounters; ++k) {
      codes[g * kCounters + k] = static_cast<int>(list->korv_MMCR_map[group * list->max_counters + k]);
    }
  }

  const int ctx = status->context & KORV_CONTEXT_MASK;
  if (is_system(ctx)) return open_system_wide(status, codes.data());
  if (!is_single(ctx) && !is_multiplexed(ctx)) return 0;
  // Thread context counts the calling thread only; process and group context follow the
  // calling process and are inherited by the children it creates afterwards.
  const int base = ctx & ~KORV_MULTIPLEX_BIT;
  status->flags.inherit = base == KORV_THREAD_CONTEXT ? 0 : 1;
  const int cpg = counters_per_group(status);
  for (int g = 0; g < n; ++g) {
    if (const int rc = define_group(status, g, codes.data() + g * kCounters, 0, -1)) return rc;
    status->flags.now_counting = 0;
    if (const int rc = disable(status->event_fd[g], cpg)) return rc;
  }
  return 0;
}

namespace korv {

int counter_read(korv_stat *status, bool enable, std::span<const ReadingUse> uses) {
  if (enable) status->flags.now_counting = 1;
  return transfer(status, enable ? Switch::Enable : Switch::Keep, uses);
}

}  // namespace korv

extern "C" int korv_counter_start(korv_stat *status, korv_data_item *ev) {
  const ReadingUse use{ev, Reading::StartValues};
  return korv::counter_read(status, true, {&use, 1});
}

extern "C" int korv_counter_stop_and_get_values(korv_stat *status, korv_data_item *ev) {
  status->flags.now_counting = 0;
  const ReadingUse use{ev, Reading::Counts};
  return transfer(status, Switch::Disable, {&use, 1});
}

extern "C" int korv_counter_get_values(korv_stat *status, korv_data_item *ev) {
  const ReadingUse use{ev, Reading::Counts};
  return korv::counter_read(status, false, {&use, 1});
}

extern "C" int korv_counter_is_closed(const korv_stat *status) {
  // Opened once (the record has a descriptor table) and shut down since.
  return status->event_fd != nullptr && status->event_fd[0] != nullptr &&
         status->event_fd[0][0] == -1;
}

extern "C" void korv_counter_shutdown(korv_stat *status) {
  if (is_shared_with_parent(status)) {
    status->event_fd = nullptr;  // the parent's counters stay open
  } else if (status->event_fd != nullptr) {
    const int groups = table_groups(status->event_fd);
    for (int g = 0; g < groups; ++g) close_all(status->event_fd[g], kCounters);
  }
  if (is_system(status->context & KORV_CONTEXT_MASK)) close_cpu_counters();
}

extern "C" int get_cpu_count(void) {
  std::FILE *f = std::fopen(kCpuinfo, "r");
  if (f == nullptr) return -1;
  char word[256];
  int count = 0;
  bool after_processor = false;
  while (std::fscanf(f, "%255s", word) == 1) {
    if (after_processor && std::strchr(word, ':') != nullptr) ++count;
    after_processor = std::strstr(word, "processor") != nullptr;
  }
  std::fclose(f);
  return count;
}

extern "C" double get_wclock_time(void) {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

extern "C" void korv_counter_error(int detail) {
  if (detail == 0) return;
  errno = detail;
  std::perror("errno");
}

extern "C" int korv_counter_in_use(void) { return 0; }
extern "C" int korv_fork_and_stop(void) { return 0; }
extern "C" int korv_restart_forked(void) { return 0; }
