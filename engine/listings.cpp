// Listings of the current architecture's groups (-l, and -L with raw codes) and of its
// counters and events (-c), on standard output.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "korv_arch.h"
#include "korv_errors.h"

namespace {

// Prints the group and event tables of the architecture in the status record. Both functions look
// up its event list first and return a CPU-type error before printing anything when there is none.
// The name tables are flat, with a row of max_events entries per counter; the group table has a
// row per group.
constexpr const char *kNotAvailable = KORV_NOT_AVAILABLE;

}  // namespace

extern "C" int korv_counter_list_groups(korv_stat *status, int is_verbose) {
  const event_name_list *list = korv_event_list_of_arch(status->cur_arch);
  if (list == nullptr) return KORV_ERROR_CODE(KORV_ERR_CPU_TYPE, 0);
  // Column 2 holds the highest group number, not a count, hence the + 1 in the heading and the <=
  // in the loop.
  const int max_group = korv_arch_group_defaults[KORV_ARCH_ROW(status->cur_arch)][2];
  std::printf(getmsg_zeltk_korv(7), korv::arch_name(status->cur_arch), max_group + 1);
  std::printf("\n");
  const int counters = list->max_counters;
  for (int g = 0; g <= max_group; ++g) {
    std::printf(getmsg_zeltk_korv(8), g);
    std::size_t longest = 0;
    for (int c = 0; c < counters; ++c) {
      // The group table stores an event index per counter: with 6 counters, group 2 and counter 3
      // read entry 15. That index is valid only within the same counter's row of names.
      const int64_t e = list->korv_group_list[g * counters + c];
      longest = std::max(longest, std::strlen(list->korv_short_name_list[c * list->max_events + e]));
    }
    for (int c = 0; c < counters; ++c) {
      const int64_t e = list->korv_group_list[g * counters + c];
      const char *short_name = list->korv_short_name_list[c * list->max_events + e];
      std::printf(" %s ", short_name);
      // The <= gives even the longest name one dash: with a longest name of 10, a name of 7 gets
      // 4.
      for (std::size_t n = std::strlen(short_name); n <= longest; ++n) std::putchar('-');
      if (is_verbose) {
        std::printf(" (0x%08x)", static_cast<unsigned>(list->korv_MMCR_map[g * counters + c]));
      }
      std::printf(" %s\n", list->korv_long_name_list[c * list->max_events + e]);
    }
    std::printf("\n");
  }
  return 0;
}

extern "C" int korv_counter_list_events(korv_stat *status) {
  const event_name_list *list = korv_event_list_of_arch(status->cur_arch);
  if (list == nullptr) return KORV_ERROR_CODE(KORV_ERR_CPU_TYPE, 0);
  std::printf(getmsg_zeltk_korv(10), korv::arch_name(status->cur_arch), list->max_counters);
  std::printf("\n");
  for (int c = 1; c <= list->max_counters; ++c) {
    const char *const *shorts = list->korv_short_name_list + (c - 1) * list->max_events;
    const char *const *longs = list->korv_long_name_list + (c - 1) * list->max_events;
    const int count = static_cast<int>(
        std::count_if(shorts, shorts + list->max_events,
                      [](const char *s) { return std::strcmp(s, kNotAvailable) != 0; }));
    if (count == 0) continue;
    std::printf(getmsg_zeltk_korv(6), c, count);
    std::printf("\n");
    // Printing the first count entries requires each row to keep its available events ahead of the
    // placeholders.
    for (int i = 0; i < count; ++i) std::printf("  %d: %s <--> %s\n", i, shorts[i], longs[i]);
  }
  return 0;
}
