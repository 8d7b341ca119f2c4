// Computation of the derived metrics of one counter item from its raw counts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "korv_errors.h"
#include "korv_metrics.h"
#include "korv_tables.h"
#include "tables/derived_formulas.h"

namespace {

// Second candidate of the user-time fallback; no x86 architecture has it.
constexpr int kFallbackCycleEvent = 572;
constexpr double kX86CacheLine = 64.0;
constexpr double kOtherCacheLine = 128.0;
constexpr int kMemLatencyMessage = 119;
constexpr int kMemLatencyMax = std::numeric_limits<int>::max();

// Count of one basic event in the item; false when the item does not measure it.
bool event_count(korv_stat *status, korv_data_item *item, int basic_event, double *count) {
  int pos = basic_event;
  if (!ingredients_are_available(1, &pos, status, item)) return false;
  *count = static_cast<double>(item->data[pos].value);
  return true;
}

// Raises the user time of an item that has (almost) none: first to its cycle count times the
// cycle time, then to the wall-clock time.
void apply_user_time_fallback(korv_stat *status, korv_data_item *item) {
  const double threshold = 100.0 * status->cycle_time;
  double &user = item->times[KORV_TIME_USER];
  double count = 0.0;
  if (user < threshold && event_count(status, item, korvdm::be::PM_CYC, &count))
    user = count * status->cycle_time;
  if (user < threshold && event_count(status, item, kFallbackCycleEvent, &count))
    user = count * status->cycle_time;
  if (user < threshold) user = item->times[KORV_TIME_WALL];
}

// KORV_MEM_LATENCY in cycles; false when unset (silently) or malformed (with message 119).
bool mem_latency(double *latency) {
  const char *env = std::getenv("KORV_MEM_LATENCY");
  if (env == nullptr) return false;
  std::string_view text(env);
  bool ok = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  long long value = 0;
  for (char ch : text) {
    if (!ok) break;
    value = value * 10 + (ch - '0');
    if (value > kMemLatencyMax) ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, getmsg_zeltk_korv(kMemLatencyMessage),
                 "KORV_MEM_LATENCY environment variable", 0, kMemLatencyMax);
    return false;
  }
  *latency = static_cast<double>(value);
  return true;
}

}  // namespace

extern "C" int korvdm_arch_column(int cur_arch) {
  if (cur_arch < 1024) return -1;
  const int column = cur_arch / 1024 - 1;
  return column < KORVDM_NUM_ARCH_COLUMNS ? column : -1;
}

extern "C" int ingredients_are_available(int num_ingredients, int *ingredients,
                                         korv_stat *status, korv_data_item *item) {
  if (num_ingredients <= 0) return 1;
  if (item == nullptr || item->num_data <= 0 || item->data == nullptr || status == nullptr)
    return 0;
  for (int i = 0; i < num_ingredients; ++i) {
    // Bounded lookup: an undetected processor (no table row) or an identifier out of range
    // yields "NOT_AVAILABLE", which no counter can supply.
    const char *name = korv_basic_event_name(status->cur_arch, ingredients[i]);
    if (name == nullptr || std::strcmp(name, KORV_NOT_AVAILABLE) == 0) return 0;
    int found = -1;
    for (int k = 0; k < item->num_data; ++k) {
      const char *short_name = item->data[k].short_name;
      if (short_name != nullptr && std::strcmp(short_name, name) == 0) found = k;
    }
    if (found < 0) return 0;
    ingredients[i] = found;
  }
  return 1;
}

extern "C" void compute_derived_metrics(korv_stat *status, korv_data_item *item,
                                        double *metric_value, int *metric_value_calculated) {
  if (metric_value_calculated == nullptr) return;
  std::memset(metric_value_calculated, 0, sizeof(int) * KORVDM_NUM_METRICS);
  if (status == nullptr || item == nullptr || metric_value == nullptr) return;
  const int column = korvdm_arch_column(status->cur_arch);
  if (column < 0) return;  // no processor detected: nothing can be computed

  apply_user_time_fallback(status, item);

  korvdm::Quantities q{};
  q.wall = item->times[KORV_TIME_WALL];
  q.user = item->times[KORV_TIME_USER];
  q.cycle_time = status->cycle_time;
  q.L = column >= KORVDM_FIRST_X86_COLUMN ? kX86CacheLine : kOtherCacheLine;

  for (const korvdm::Formula &f : korvdm::x86_formulas()) {
    const int formula = korvdm_arch_formula[f.metric][column];
    if (formula < 0) continue;
    int positions[KORVDM_MAX_INGREDIENTS] = {};
    for (int i = 0; i < f.num_ingredients; ++i) positions[i] = f.ingredients[i];
    if (!ingredients_are_available(f.num_ingredients, positions, status, item)) continue;
    if (f.metric == KORVDM_MEM_LATENCY_METRIC && !mem_latency(&q.latency)) continue;
    korvdm::Terms counts{};
    for (int i = 0; i < f.num_ingredients; ++i)
      counts[i] = static_cast<double>(item->data[positions[i]].value);
    metric_value[f.metric] = f.value(counts, q);
    metric_value_calculated[f.metric] = formula;
  }
}
