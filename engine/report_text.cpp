// Text report of counter items and the resource-usage item.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "korv_metrics.h"
#include "korv_report.h"

namespace {

// Writes the text report piece by piece to a stream: a header, then the resource-usage item or the
// values and derived metrics of counter items. Each item printer returns 0 without output for a
// NULL item or one of the other kind, so a caller can pass every item to all of them. Columns are
// aligned by measuring the widest label first and padding in a second pass.
const char *tool_name(int context) {
  switch (context & KORV_TOOL_MASK) {
    case KORV_TOOL_ZELTSTAT: return "zeltstat";
    case KORV_TOOL_LIBZELT: return "libzelt";
    case KORV_TOOL_ZELTCOUNT: return "zeltcount";
    default: return "unknown";
  }
}

const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// Writes a resource-usage line, putting the value in place of its "%ld".
void print_rusage_line(FILE *stream, std::string_view line, long value) {
  // The line is copied as data and never used as a format, so its other percent signs stay as they
  // are. In "Swaps: %ld times" the mark is at 7 and the tail is 16 - 7 - 3 = 6 characters. No
  // newline is added; the line must bring its own.
  const size_t at = line.find("%ld");
  if (at == std::string_view::npos) {
    std::fwrite(line.data(), 1, line.size(), stream);
    return;
  }
  std::fprintf(stream, "%.*s%ld%.*s", static_cast<int>(at), line.data(), value,
               static_cast<int>(line.size() - at - 3), line.data() + at + 3);
}

void print_padding(FILE *stream, size_t n) {
  for (size_t i = 0; i < n; ++i) std::fputc(' ', stream);
}

}  // namespace

extern "C" int print_korv_header(korv_stat *status, korv_data_item *items, FILE *stream) {
  std::fprintf(stream, "\n %s (ZOV ZELT Toolkit for Quell Varn) ",
               tool_name(status != nullptr ? status->context : 0));
  // The items are not read here; the pointer only selects the ending of the title line.
  return std::fputs(items != nullptr ? "summary\n\n" : "\n", stream);
}

extern "C" int print_resource_utilization(korv_stat *, korv_data_item *item, FILE *stream) {
  if (item == nullptr || item->group_type != KORV_GROUP_TYPE_RUSAGE) return 0;
  std::fprintf(stream, "%s\n\n", text_or_empty(item->description));
  // An item without data still gets its description, but neither times nor the closing line.
  if (item->num_data <= 0 || item->data == nullptr) return 0;
  std::fprintf(stream, " Total amount of time in user mode            : %f seconds\n",
               item->times[KORV_TIME_RU_USER]);
  std::fprintf(stream, " Total amount of time in system mode          : %f seconds\n",
               item->times[KORV_TIME_RU_SYSTEM]);
  for (int k = 0; k < item->num_data; ++k) {
    std::string_view line = text_or_empty(item->data[k].name);
    // The "%ld" in an entry's name marks it for the text report; entries without it are left out.
    if (line.find("%ld") != std::string_view::npos)
      print_rusage_line(stream, line, static_cast<long>(item->data[k].value));
  }
  return std::fputs("\n #######  End of Resource Statistics  ########\n\n", stream);
}

extern "C" int print_counter_values(korv_stat *, korv_data_item *item, FILE *stream) {
  if (item == nullptr || item->group_type == KORV_GROUP_TYPE_RUSAGE) return 0;
  // Times that are zero or negative are not printed. When wall time and overhead are both zero,
  // their ratio is NaN, which compares false, so the warning below stays away.
  const double *t = item->times;
  if (item->description != nullptr) std::fprintf(stream, "%s\n", item->description);
  if (t[KORV_TIME_WALL] > 0)
    std::fprintf(stream, " Execution time (wall clock time)     : %.15g seconds\n",
                 t[KORV_TIME_WALL]);
  if (t[KORV_TIME_INIT] > 0)
    std::fprintf(stream, " Initialization time (wall clock time): %.15g seconds\n",
                 t[KORV_TIME_INIT]);
  if (t[KORV_TIME_OVERHEAD] > 0)
    std::fprintf(stream, " Overhead time (wall clock time)      : %.15g seconds\n",
                 t[KORV_TIME_OVERHEAD]);
  // A zero wall time with a positive overhead gives +inf and warns too.
  if (t[KORV_TIME_OVERHEAD] / t[KORV_TIME_WALL] > 0.2)
    std::fputs("\n  ** Warning ** Overhead within 20% of wall clock time.\n"
               "  ** Values can be unusable !\n\n",
               stream);
  if (item->count > 0)
    std::fprintf(stream, " Number of entries to this section    : %15d\n", item->count);
  std::fputs("\n", stream);

  size_t widest = 0;
  for (int k = 0; k < item->num_data; ++k) {
    // The + 1 is in the padding formula too and cancels out. "CYC" with "Cycles" measures 3 + 6 +
    // 1 = 10, so a widest entry of 20 gives it 10 spaces.
    const size_t w = std::strlen(text_or_empty(item->data[k].name)) +
                     std::strlen(text_or_empty(item->data[k].short_name)) + 1;
    if (w > widest) widest = w;
  }
  for (int k = 0; k < item->num_data; ++k) {
    const char *name = text_or_empty(item->data[k].name);
    const char *short_name = text_or_empty(item->data[k].short_name);
    std::fprintf(stream, "  %s (%s) ", short_name, name);
    // This must measure an entry exactly as the first pass did: the type is unsigned, and a result
    // below zero would wrap to an enormous number of spaces.
    print_padding(stream, widest - (std::strlen(short_name) + std::strlen(name) + 1));
    std::fprintf(stream, ": %15lld\n", static_cast<long long>(item->data[k].value));
  }
  return std::fputs("\n", stream);
}

extern "C" int print_derived_metrics(korv_stat *status, korv_data_item *item, FILE *stream) {
  if (item == nullptr || item->group_type == KORV_GROUP_TYPE_RUSAGE) return 0;
  double value[KORVDM_NUM_METRICS];
  int formula[KORVDM_NUM_METRICS];
  // Fills both arrays by metric number. A formula number of 0 means the metric has no value for
  // this item, and it is skipped from here on.
  compute_derived_metrics(status, item, value, formula);

  size_t widest = 0;
  // Only metrics that will be printed are measured, so a long label that is skipped does not widen
  // the column.
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m)
    if (formula[m] != 0) widest = std::max(widest, std::strlen(korvdm_text[m]));

  // Being set is enough, even to an empty value.
  const bool show_arch = std::getenv("_KORV_KORVDM_ARCH") != nullptr;
  const bool show_formula = status != nullptr && status->flags.print_formula;
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m) {
    if (formula[m] == 0) continue;
    std::fprintf(stream, "  %s", korvdm_text[m]);
    print_padding(stream, widest - std::strlen(korvdm_text[m]));
    std::fprintf(stream, " : %15.3f %s\n", value[m], korvdm_unit[m]);
    // The range check protects the lookup in korvdm_formula; a metric whose formula number is
    // outside it still has its value printed, without the formula text.
    if (show_formula && formula[m] > 0 && formula[m] < KORVDM_NUM_FORMULAS)
      std::fprintf(stream, "%s\n\n", korvdm_formula[formula[m]]);
    // The group number comes from the first counter, or is -1 when the item has none.
    if (show_arch)
      std::fprintf(stream, "DERIVED_METRIC_I:%d:TEXT:%s:GROUP:%d:FORMULA_I:%d\n", m,
                   korvdm_text[m], item->num_data > 0 ? item->data[0].group_id : -1,
                   formula[m]);
  }
  return std::fputs("\n", stream);
}
