// zeltlist: what the counter engine knows about processors, on standard output: counters
// and events, counter groups, the architectures, and derived metrics. It opens no counters.
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "derived_listing.h"
#include "korv_arch.h"
#include "korv_errors.h"
#include "korv_log.h"

namespace {

constexpr int kErrorExit = 4;
// The leading + makes getopt stop at the first word that is not an option, so in "-m x -v" both x
// and -v are left over and the run is refused.
constexpr const char *kOptions = "+hPp:t:lLmcv";
constexpr const char *kUsage =
    "usage:\n   zeltlist [-c] [-h] [-l] [-L] [-P]\n   zeltlist -m [-p <arch>] [-t <doc|txt|kvp>] "
    "[-v]\n\nwhere: \n  -c                 list counters and events\n  -h                 "
    "displays this help message\n  --help             displays this help message\n  -l        "
    "         list groups\n  -L                 list groups with counter event ids (Linux "
    "only)\n  -m                 list derived metrics\n  -p <arch>          specify arch for -m "
    "flag\n  -P                 list architectures\n  -t <doc|txt|kvp>   specify output type "
    "for -m flag\n  -v                 verbose output for -m\n";

[[noreturn]] void usage_exit(int exit_status) {
  std::fputs(kUsage, stdout);
  std::exit(exit_status);
}

[[noreturn]] void fail(int code) {
  korv_error(code);
  std::exit(kErrorExit);
}

// The first letter decides, in either case: "TXT" and "t" both give the text form. The cast keeps
// a negative char value out of tolower, where the result would be undefined.
int output_type_of(const char *value) {
  switch (std::tolower(static_cast<unsigned char>(value[0]))) {
    case 't': return KORV_LIST_TEXT;
    case 'k': return KORV_LIST_KEY_VALUE;
    case 'd': return KORV_LIST_DESCRIPTION;
    default:
      std::puts("An invalid output type was specified after the -t flag. Specify txt, doc or "
                "kvp after the -t flag.");
      std::exit(kErrorExit);
  }
}

void list_architectures(const korv_stat &status) {
  std::printf(" Number of architectures supported: %d\n", KORV_NUM_ARCH_DEFAULTS);
  const int current = KORV_ARCH_ROW(status.cur_arch);
  for (int row = 0; row < KORV_NUM_ARCH_NAMES; ++row)
    std::printf("%s%s\n", row == current ? " *" : "  ", korv_arch_descr[row]);
}

// Without a name the architecture already in status is listed. A given name goes through
// update_arch_type, which ends the run for an unknown one, so the listing starts from a matched
// row. "ALL" is caught before that and repeats both calls for each default row.
void list_metrics(korv_stat &status, const std::string *arch, int output_type, bool verbose) {
  if (arch == nullptr) {
    list_derived_metrics(&status, output_type, verbose);
  } else if (strcasecmp(arch->c_str(), "ALL") == 0) {
    for (int row = 0; row < KORV_NUM_ARCH_DEFAULTS; ++row) {
      update_arch_type(&status, korv_arch_descr[row]);
      list_derived_metrics(&status, output_type, verbose);
    }
  } else {
    update_arch_type(&status, arch->c_str());
    list_derived_metrics(&status, output_type, verbose);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (std::getenv("ZELTKLOG") != nullptr)
    log_setup(("zeltlist" + std::to_string(getpid())).c_str());
  korv_stat status{};
  initialize_status(&status);

  if (argc < 2) usage_exit(0);
  // Help is looked for before getopt runs, so it wins over a bad option ahead of it, and "--help"
  // is not taken apart as short options.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) usage_exit(0);
  }

  bool events = false, groups = false, raw_groups = false, metrics = false, archs = false;
  bool verbose = false;
  std::string arch;
  bool have_arch = false, have_type = false;
  int output_type = KORV_LIST_TEXT;
  int option;
  while ((option = getopt(argc, argv, kOptions)) != -1) {
    switch (option) {
      case 'c': events = true; break;
      case 'l': groups = true; break;
      case 'L': raw_groups = true; break;
      case 'm': metrics = true; break;
      case 'P': archs = true; break;
      case 'v': verbose = true; break;
      case 'p':
        try {
          arch = optarg;
        } catch (...) {
          std::fputs(getmsg_zeltk_korv(84), stderr);
          return kErrorExit;
        }
        have_arch = true;
        break;
      case 't':
        // A bad type ends the run here, before the check that -t comes with -m.
        output_type = output_type_of(optarg);
        have_type = true;
        break;
      // Reached by a bundled form such as -mh, which the exact comparison above does not match.
      case 'h': usage_exit(0);
      default: usage_exit(kErrorExit);
    }
  }
  if (optind < argc) usage_exit(kErrorExit);
  // have_type is needed because the default output_type looks the same as an explicit txt. A -v
  // without -m is let through and has no effect.
  if ((have_arch || have_type) && !metrics) {
    std::puts("The -p and -t flags are only valid with -m");
    return kErrorExit;
  }
  if (!(events || groups || raw_groups || metrics || archs)) return 0;

  if (const int rc = korv_counter_init(&status)) fail(rc);
  int rc = 0;
  // One listing per run, the first in this order whatever the order of the options: "-P -l" lists
  // the groups and leaves out the architectures.
  if (events)
    rc = korv_counter_list_events(&status);
  else if (groups)
    rc = korv_counter_list_groups(&status, 0);
  else if (raw_groups)
    rc = korv_counter_list_groups(&status, 1);
  else if (metrics)
    list_metrics(status, have_arch ? &arch : nullptr, output_type, verbose);
  else
    list_architectures(status);
  // Only the three counter listings set rc; an unknown architecture name has already ended the run
  // inside list_metrics.
  if (rc != 0) fail(rc);
  return 0;
}
