// Architecture table, processor detection from /proc/cpuinfo, clock rate, group-number
// check and counter naming.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "korv_arch.h"
#include "korv_errors.h"
#include "korv_log.h"

extern "C" {

// Rows 0 to 3 keep their places so that the codes of the supported rows stay as they are;
// nothing detects them. Their names are distinct so a lookup by name finds one row only.
const char *const korv_arch_descr[KORV_NUM_ARCH_NAMES] = {
    "Linux_Unsupported_Row0", "Linux_Unsupported_Row1", "Linux_Unsupported_Row2",
    "Linux_Unsupported_Row3", "Linux_X86_Nehalem",      "Linux_X86_Westmere",
    "Linux_X86_SandyBridge",  "Linux_X86_IvyBridge",    "ALL"};

// Each row holds the lowest, default and highest group number of an architecture, in the row order
// of korv_arch_descr. Row 6, for instance, accepts groups 0 to 79 and falls back to 1.
// korv_check_group_number relies on this column order.
const int korv_arch_group_defaults[KORV_NUM_ARCH_DEFAULTS][3] = {
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 1, 26}, {0, 1, 26}, {0, 1, 79}, {0, 1, 105}};

// Stays null until korv_counter_init has found an event list for the detected processor.
const event_name_list *korv_current_list = nullptr;

}  // extern "C"

namespace {

constexpr const char *kCpuinfo = "/proc/cpuinfo";
constexpr std::size_t kLineMax = 254;  // characters of a line that detection looks at

// The text two characters past the first ':' of the line, never beyond its end.
std::string_view line_value(std::string_view line) {
  const std::size_t colon = line.find(':');
  // substr throws when its start lies past the end, so a line that stops right at the colon gives
  // an empty value instead. For "model\t\t: 58" the colon is at 7 and the value starts at 9.
  if (colon == std::string_view::npos || colon + 2 > line.size()) return {};
  return line.substr(colon + 2);
}

// A "model name" line passes as well; its text normally starts with no listed number, so detection
// just moves on to the next line.
bool is_model_line(std::string_view line) {
  return line.starts_with("model\t") || line.starts_with("model ");
}

// Compares the first two characters only and returns 0 for an unlisted or shorter model, which
// makes detect_arch go on reading.
int arch_of_model(std::string_view model) {
  struct Model {
    const char *digits;
    int arch;
  };
  static constexpr Model kModels[] = {
      {"26", KORV_ARCH_NEHALEM},     {"30", KORV_ARCH_NEHALEM},     {"31", KORV_ARCH_NEHALEM},
      {"46", KORV_ARCH_NEHALEM},     {"37", KORV_ARCH_WESTMERE},    {"44", KORV_ARCH_WESTMERE},
      {"47", KORV_ARCH_WESTMERE},    {"42", KORV_ARCH_SANDYBRIDGE}, {"45", KORV_ARCH_SANDYBRIDGE},
      {"58", KORV_ARCH_IVYBRIDGE},   {"62", KORV_ARCH_IVYBRIDGE}};
  if (model.size() < 2) return 0;
  for (const Model &m : kModels) {
    if (model.substr(0, 2) == m.digits) return m.arch;
  }
  return 0;
}

// A forced value from the environment replaces the file's value; the first replacement of
// a detection is announced.
std::string_view forced(const char *var, const char *what, std::string_view value, bool &told) {
  // The returned view may point into the environment, so it must be used before the variable is
  // changed.
  const char *env = std::getenv(var);
  if (env == nullptr) return value;
  if (!told) {
    told = true;
    std::printf("get_cpu_id(), processor %s has been forced to %s \n", what, env);
    KLOG_INFO("get_cpu_id(), processor %s has been forced to %s", what, env);
  }
  return env;
}

// Gives the factor that turns a rate into seconds per cycle once divided by that rate, hence the
// negative powers; 0 means the word is no usable frequency unit.
double unit_scale(const char *unit) {
  if (std::strstr(unit, "Hz") == nullptr) return 0;
  switch (unit[0]) {
    case 'G': return 1e-9;
    case 'M': return 1e-6;
    case 'K': return 1e-3;
    case 'T': return 1e-12;
    default: return 0;
  }
}

}  // namespace

namespace korv {

// Model lines count only after a family value starting with 6 has been seen; that state then holds
// for the rest of the input. Returns the first listed model's code, or 0 at the end of the input.
int detect_arch(std::istream &cpuinfo) {
  bool family_match = false;
  bool told_family = false, told_model = false;
  std::string text;
  while (std::getline(cpuinfo, text)) {
    const std::string_view line = std::string_view(text).substr(0, kLineMax);
    if (line.starts_with("cpu family")) {
      const std::string_view family =
          forced("KORV_TEST_FAMILY", "family", line_value(line), told_family);
      if (!family.starts_with('6') && !family_match) continue;
    } else if (!family_match) {
      continue;
    }
    if (!is_model_line(line)) {
      family_match = true;
      continue;
    }
    const std::string_view model = forced("KORV_TEST_MODEL", "model", line_value(line), told_model);
    if (const int arch = arch_of_model(model)) return arch;
    family_match = true;
  }
  return 0;
}

// Scans word by word and writes cycle_time only on success, so a failure leaves the caller's old
// value in place.
int cycle_time_from(const char *path, double *cycle_time) {
  std::FILE *f = std::fopen(path, "r");
  if (f == nullptr) return KORV_ERROR_CODE(KORV_ERR_CPUINFO_OPEN, errno);
  char word[256], unit[256];
  double rate = 0;
  while (std::fscanf(f, "%255s", word) == 1) {
    double scale = 0;
    // Handles "cpu MHz : 2000", where the unit precedes the number: 1e-6 / 2000 gives 5e-10
    // seconds. "cpu family : 6" also gets here, but "family" has no scale and the scan continues.
    if (std::strstr(word, "cpu") != nullptr) {
      if (std::fscanf(f, "%255s : %lf", unit, &rate) == 2) scale = unit_scale(unit);
    } else if (std::strstr(word, "clock") != nullptr) {
      // Here the unit follows the number, as in "clock : 2000MHz".
      if (std::fscanf(f, " : %lf%255s", &rate, unit) == 2) scale = unit_scale(unit);
    }
    // A rate of zero or below is no rate: it would give an infinite cycle time.
    if (scale > 0 && rate > 0) {
      *cycle_time = scale / rate;
      std::fclose(f);
      return 0;
    }
  }
  // The stream state and errno must be taken before fclose, which ends the stream and may change
  // errno.
  const int code = std::ferror(f) ? KORV_ERROR_CODE(KORV_ERR_CPUINFO_READ, errno)
                                  : KORV_ERROR_CODE(KORV_ERR_CLOCK_RATE, 0);
  std::fclose(f);
  return code;
}

const char *arch_name(int arch_code) {
  if (arch_code < 1024) return nullptr;
  const int row = KORV_ARCH_ROW(arch_code);
  return row < KORV_NUM_ARCH_NAMES ? korv_arch_descr[row] : nullptr;
}

}  // namespace korv

// Returns 0 both when the file cannot be opened and when no listed model is found.
extern "C" int get_cpu_id(void) {
  std::ifstream in(kCpuinfo);
  if (!in) return 0;
  return korv::detect_arch(in);
}

// cur_arch is set even when the call fails; the other fields and korv_current_list change only
// once a list is found.
extern "C" int korv_counter_init(korv_stat *status) {
  status->cur_arch = get_cpu_id();
  const event_name_list *list = korv_event_list_of_arch(status->cur_arch);
  if (list == nullptr) return KORV_ERROR_CODE(KORV_ERR_CPU_TYPE, 0);
  // The release store lets a thread that loads the pointer with acquire order also see everything
  // written before it.
  __atomic_store_n(&korv_current_list, list, __ATOMIC_RELEASE);
  status->flags.is_initialized = 1;
  status->event_group_length = KORV_EVENT_GROUP_LENGTH;
  status->cycle_time_method = KORV_CYCLE_TIME_FROM_CPUINFO;
  return 0;
}

extern "C" int korv_get_current_clock_speed(korv_stat *status) {
  // With another method the call succeeds and leaves cycle_time as it was.
  if (status->cycle_time_method != KORV_CYCLE_TIME_FROM_CPUINFO) return 0;
  return korv::cycle_time_from(kCpuinfo, &status->cycle_time);
}

// Replaces an unset group by the default and returns 0 for one within the limits; an unknown
// architecture or a group outside them ends the process.
extern "C" int korv_check_group_number(korv_stat *status, int *group) {
  const int arch = status->cur_arch;
  const int row = arch >= 1024 ? KORV_ARCH_ROW(arch) : -1;
  if (row < 0 || row >= KORV_NUM_ARCH_DEFAULTS) {
    std::fputs(getmsg_zeltk_korv(86), stdout);
    std::exit(-1);
  }
  const int *limits = korv_arch_group_defaults[row];
  // Tested before the limits, so the marker for an unset group is never judged as a group number.
  if (*group == KORV_GROUP_NOT_SET) {
    *group = limits[1];
    return 0;
  }
  if (*group < limits[0]) {
    std::fputs(getmsg_zeltk_korv(82), stdout);
    // The message text itself is the format, so messages 105 and 106 must each take exactly one
    // int.
    std::printf(getmsg_zeltk_korv(105), limits[0]);
    std::exit(-1);
  }
  if (*group > limits[2]) {
    std::fputs(getmsg_zeltk_korv(83), stdout);
    std::printf(getmsg_zeltk_korv(106), limits[2]);
    std::exit(-1);
  }
  return 0;
}

extern "C" int korv_counter_get_names(korv_stat *status, korv_data_item *ev) {
  const event_name_list *list = korv_event_list_of_arch(status->cur_arch);
  if (list == nullptr) return KORV_ERROR_CODE(KORV_ERR_CPU_TYPE, 0);
  // Only the items of the record's current window are named; the rest of the vector is untouched.
  const int end = status->ev_vec_start_inx + status->ev_vec_section_len;
  for (int i = status->ev_vec_start_inx; i < end; ++i) {
    for (int k = 0; k < ev[i].num_data; ++k) {
      korv_event_info &ei = ev[i].data[k];
      // A counter outside the group table keeps its names; the table is never read past.
      if (ei.group_id < 0 || ei.group_id >= list->max_group || ei.group_pos < 0 ||
          ei.group_pos >= list->max_counters)
        continue;
      // The group table has one row of max_counters events per group: with 4 counters, group 2 at
      // position 3 is entry 11.
      const int event =
          static_cast<int>(list->korv_group_list[ei.group_id * list->max_counters + ei.group_pos]);
      // The name tables are laid out by counter position, with max_events names each: with 100
      // events, event 7 at position 3 is cell 307.
      const int cell = ei.group_pos * list->max_events + event;
      ei.event_id = event;
      ei.short_name = list->korv_short_name_list[cell];
      ei.name = list->korv_long_name_list[cell];
    }
  }
  return 0;
}
