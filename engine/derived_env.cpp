// Translation of a derived-metric request (KORV_DERIVED_METRIC_STR by name or
// KORV_DERIVED_METRIC_NUM by number) into the counter groups stored in KORV_EVENT_SET.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "korv_arch.h"
#include "korv_errors.h"
#include "korv_metrics.h"

namespace {

constexpr int kMsgNumberOutOfBounds = 149;
constexpr int kMsgUnknownName = 150;
constexpr int kMsgOnlyOne = 151;
constexpr int kMsgNeedNumbers = 152;
constexpr int kMsgCpuType = 86;
constexpr int kMsgNoMemory = 153;
constexpr int kExitStatus = 4;

[[noreturn]] void fail(int message) {
  std::fputs(getmsg_zeltk_korv(message), stderr);
  std::exit(kExitStatus);
}

// The non-empty items of a list separated by any of seps.
std::vector<std::string_view> split(std::string_view text, std::string_view seps) {
  std::vector<std::string_view> items;
  while (!text.empty()) {
    const size_t end = text.find_first_of(seps);
    std::string_view item = text.substr(0, end);
    if (!item.empty()) items.push_back(item);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return items;
}

// Metrics that exist in the column, in table order.
std::vector<int> available_metrics(int column) {
  std::vector<int> metrics;
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m)
    if (korvdm_arch_group[m][column] != -1) metrics.push_back(m);
  return metrics;
}

// Group list without repeats, holding at most capacity groups.
class GroupList {
 public:
  explicit GroupList(int capacity) : capacity_(capacity) {}
  void add(int group) {
    for (int g : groups_)
      if (g == group) return;
    if (static_cast<int>(groups_.size()) < capacity_) groups_.push_back(group);
  }
  std::string text() const {
    std::string s;
    for (size_t i = 0; i < groups_.size(); ++i) {
      if (i) s += ',';
      s += std::to_string(groups_[i]);
    }
    return s;
  }

 private:
  int capacity_;
  std::vector<int> groups_;
};

void groups_by_name(std::string_view request, int column, GroupList &list) {
  const std::vector<std::string_view> names = split(request, ",");
  std::vector<int> metrics;
  for (std::string_view name : names) {
    int found = -1;
    for (int m : available_metrics(column))
      if (name == korvdm_text[m]) {
        found = m;
        break;
      }
    if (found < 0) fail(kMsgUnknownName);
    metrics.push_back(found);
  }
  for (int m : metrics) list.add(korvdm_arch_group[m][column]);
}

void groups_by_number(const char *request, int column, GroupList &list) {
  if (!is_number_or_commas(request)) fail(kMsgNeedNumbers);
  const std::vector<int> metrics = available_metrics(column);
  std::vector<int> picked;
  for (std::string_view item : split(request, ", \t")) {
    unsigned long long k = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), k);
    if (ec != std::errc() || end != item.data() + item.size() || k >= metrics.size())
      fail(kMsgNumberOutOfBounds);
    picked.push_back(metrics[k]);
  }
  for (int m : picked) list.add(korvdm_arch_group[m][column]);
}

}  // namespace

namespace {

void translate_request() {
  const char *event_set = std::getenv("KORV_EVENT_SET");
  const char *by_name = std::getenv("KORV_DERIVED_METRIC_STR");
  const char *by_number = std::getenv("KORV_DERIVED_METRIC_NUM");
  if (event_set != nullptr) {
    if (by_name != nullptr || by_number != nullptr) fail(kMsgOnlyOne);
    return;
  }
  if (by_name != nullptr && by_number != nullptr) fail(kMsgOnlyOne);
  if (by_name == nullptr && by_number == nullptr) return;

  // Without a supported processor there is no column to translate the request with.
  const int arch = get_cpu_id();
  const int column = korvdm_arch_column(arch);
  if (column < KORVDM_FIRST_X86_COLUMN) fail(kMsgCpuType);
  const int row = KORV_ARCH_ROW(arch);
  GroupList list(korv_arch_group_defaults[row][2]);

  if (by_name != nullptr)
    groups_by_name(by_name, column, list);
  else
    groups_by_number(by_number, column, list);

  if (setenv("KORV_EVENT_SET", list.text().c_str(), 1) != 0) {
    korv_error(KORV_ERROR_CODE(KORV_ERR_SETENV, errno));
    std::exit(kExitStatus);
  }
}

}  // namespace

// The request is translated once per process: a repeated start-up of the instrumentation
// library would otherwise find the KORV_EVENT_SET that the first translation wrote beside the
// request and take the pair for a conflict. Callers run it in their start-up, which is
// single-threaded or under their own lock.
extern "C" void handle_derived_metric_env_vars(void) {
  static bool translated = false;
  if (translated) return;
  try {
    translate_request();
  } catch (const std::bad_alloc &) {
    fail(kMsgNoMemory);
  }
  translated = true;
}
