// The resource-usage item: the getrusage fields of a process (or of its finished children) as
// the first item of an event vector.
#include <sys/resource.h>

#include <array>
#include <cerrno>

#include "korv_errors.h"
#include "korv_report.h"
#include "korv_tables.h"

namespace {

// The order of kFields becomes the order of the item's data entries. The member pointer lets one
// loop read every value out of a struct rusage without a case per field.
struct RusageField {
  const char *short_name;
  const char *line;  // text-report line; those with "%ld" are displayed
  long rusage::*field;
};

// clang-format off
constexpr std::array<RusageField, KORV_RUSAGE_ENTRIES> kFields = {{
    {"ru_maxrss",   " Maximum resident set size                    : n/a\n", &rusage::ru_maxrss},
    {"ru_ixrss",    " Average shared memory use in text segment    : n/a\n", &rusage::ru_ixrss},
    {"ru_idrss",    " Average unshared memory use in data segment  : n/a\n", &rusage::ru_idrss},
    {"ru_minflt",   " Number of page faults without I/O activity   : %ld\n", &rusage::ru_minflt},
    {"ru_majflt",   " Number of page faults with I/O activity      : %ld\n", &rusage::ru_majflt},
    {"ru_nswap",    " Number of times process was swapped out      : n/a\n", &rusage::ru_nswap},
    {"ru_inblock",  " Number of times file system performed INPUT  : n/a\n", &rusage::ru_inblock},
    {"ru_oublock",  " Number of times file system performed OUTPUT : n/a\n", &rusage::ru_oublock},
    {"ru_msgsnd",   " Number of IPC messages sent                  : n/a\n", &rusage::ru_msgsnd},
    {"ru_msgrcv",   " Number of IPC messages received              : n/a\n", &rusage::ru_msgrcv},
    {"ru_nsignals", " Number of signals delivered                  : n/a\n", &rusage::ru_nsignals},
    {"ru_nvcsw",    " Number of voluntary context switches         : %ld\n", &rusage::ru_nvcsw},
    {"ru_nivcsw",   " Number of involuntary context switches       : %ld\n", &rusage::ru_nivcsw},
}};
// clang-format on

constexpr const char *kDescription = " ########  Resource Usage Statistics  ########  ";
constexpr const char *kNoDescription = " ########  No Resource Usage Statistics  ########";
// The fragment starts inside an open tag and stops before the last ">" of the closing tag, so the
// code that prints it has to supply both ends.
constexpr const char *kXmlDescr =
    "label=\"rusage\" >\n  <extra_info>\n    rusage data for the master thread\n  </extra_info";

bool is_x86(int cur_arch) {
  return cur_arch == KORV_ARCH_NEHALEM || cur_arch == KORV_ARCH_WESTMERE ||
         cur_arch == KORV_ARCH_SANDYBRIDGE || cur_arch == KORV_ARCH_IVYBRIDGE;
}

// For example, tv_sec 2 with tv_usec 500000 gives 2.5.
double seconds(const timeval &tv) { return tv.tv_sec + tv.tv_usec * 1e-6; }

}  // namespace

// getrusage runs before the vector is touched, so a failure there leaves vector and length as they
// were. For an architecture that is_x86 rejects, the item is still added with its user and system
// times, but without data entries.
extern "C" int korv_getrusage(korv_event_vector *vector, int *length, int cur_arch, int who) {
  struct rusage usage {};
  if (getrusage(who, &usage) != 0) return KORV_ERROR_CODE(KORV_ERR_GETRUSAGE, errno);

  const bool known = is_x86(cur_arch);
  const int entries = known ? KORV_RUSAGE_ENTRIES : 0;
  if (int rc = initialize_event_vector(vector, length, KORV_INIT_KEEP_APPEND, entries, "0"))
    return rc;

  // Move the new last item to the front.
  korv_data_item *items = *vector;
  // This relies on the added item being the last one. The shift runs from the back so that each
  // item is copied before its slot is overwritten: A, B, N becomes A, B, B, then A, A, B, and
  // storing the saved N gives N, A, B.
  korv_data_item item = items[*length - 1];
  for (int i = *length - 1; i > 0; --i) items[i] = items[i - 1];
  items[0] = item;

  korv_data_item &ru = items[0];
  ru.group_type = KORV_GROUP_TYPE_RUSAGE;
  ru.instr_id = -1;
  ru.mpi_task_id = -1;
  ru.xml_element_id = 0;
  ru.count = 0;
  ru.times[KORV_TIME_RU_USER] = seconds(usage.ru_utime);
  ru.times[KORV_TIME_RU_SYSTEM] = seconds(usage.ru_stime);
  ru.description = known ? kDescription : kNoDescription;
  ru.xml_descr = known ? kXmlDescr : nullptr;
  // Lines that show "n/a" still get their number in value. The index selects the member to read: k
  // = 3 reads ru_minflt.
  for (int k = 0; k < entries; ++k) {
    ru.data[k].short_name = kFields[k].short_name;
    ru.data[k].name = kFields[k].line;
    ru.data[k].value = usage.*kFields[k].field;
  }
  return 0;
}
