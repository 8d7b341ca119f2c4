// Derived metrics of one architecture as text, key-value lines or formula descriptions.
#include "derived_listing.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "korv_arch.h"
#include "korv_errors.h"
#include "korv_metrics.h"

namespace {

constexpr int kArchRows = KORV_NUM_ARCH_DEFAULTS;  // rows 0 to 7; "ALL" is not one
bool version_printed = false;                      // key-value form: once per process

// An index below 0 or past the last formula gives an empty text instead of a read outside the
// table.
const char *formula_text(int formula) {
  return formula >= 0 && formula < KORVDM_NUM_FORMULAS ? korvdm_formula[formula] : "";
}

}  // namespace

extern "C" void update_arch_type(korv_stat *status, const char *arch_type) {
  for (int row = 0; row < kArchRows; ++row) {
    if (strcasecmp(korv_arch_descr[row], arch_type) == 0) {
      // The stored value is one-based in steps of 1024: row 0 becomes 1024, row 2 becomes 3072.
      // Whatever cur_arch held before is replaced in full.
      status->cur_arch = (row + 1) * 1024;
      return;
    }
  }
  std::puts("An invalid architecture was specified after the -p flag. Issue zeltlist -P to list "
            "valid architecture strings.");
  std::exit(4);
}

extern "C" void list_derived_metrics(korv_stat *status, int output_type, int verbose) {
  const int column = korvdm_arch_column(status->cur_arch);
  const char *name = korv::arch_name(status->cur_arch);
  // Without a column or a name nothing is printed, so version_printed stays unset and a later call
  // still writes the version line.
  if (column < 0 || name == nullptr) return;
  int count = 0;
  // Counted ahead of the listing because the text heading states the total before the first
  // metric; a group of -1 marks a metric this architecture lacks.
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m) count += korvdm_arch_group[m][column] != -1;

  std::string display;
  try {
    // The copy may run out of memory; the exception becomes a message and status 4 so that it does
    // not leave this C-linkage function.
    display = name;
  } catch (const std::bad_alloc &) {
    std::fputs(getmsg_zeltk_korv(153), stderr);
    std::exit(4);
  }
  std::replace(display.begin(), display.end(), '_', ' ');

  switch (output_type) {
    case KORV_LIST_KEY_VALUE:
      if (!version_printed) std::puts("version 1");
      version_printed = true;
      std::printf("arch %s\n", display.c_str());
      break;
    case KORV_LIST_DESCRIPTION: std::printf(" Derived Metrics Description for %s\n", display.c_str()); break;
    default:
      std::printf(" %s: number of derived metrics supported: %d\n", display.c_str(), count);
      break;
  }
  // k numbers the printed metrics, not the table rows: when rows 0 and 2 are supported and row 1
  // is not, they appear as 0 and 1.
  int k = 0;
  for (int m = 0; m < KORVDM_NUM_METRICS; ++m) {
    const int group = korvdm_arch_group[m][column];
    if (group == -1) continue;
    switch (output_type) {
      case KORV_LIST_KEY_VALUE: std::printf("metric %s\n", korvdm_text[m]); break;
      case KORV_LIST_DESCRIPTION:
        std::printf("   %s =\n", korvdm_text[m]);
        std::printf(" %s\n", formula_text(korvdm_arch_formula[m][column]));
        break;
      default:
        std::printf("  %3d: %s\n", k, korvdm_text[m]);
        if (verbose) {
          std::printf("     formula:%s\n", formula_text(korvdm_arch_formula[m][column]));
          std::printf("     group:%3d\n", group);
        }
        break;
    }
    ++k;
  }
}
