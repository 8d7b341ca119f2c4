// Opening and closing of the text and XML report files of a counting run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "korv_errors.h"
#include "korv_report.h"
#include "output_naming.h"

namespace {

// Decides which reports a run writes, opens them into the caller's stream slots and later closes
// them. A slot stays NULL when its report is not wanted, so writers must test it. Closing builds
// the name again from the same parts, only for the error message.
constexpr int kCannotOpenMessage = 154;
constexpr const char *kTypes[] = {"txt", "viz"};  // by stream slot

// Only the first character counts: "yes" and "10" switch on, while "true", "on" and an empty value
// switch off.
bool switched_on(const char *value) {
  return value != nullptr && (value[0] == '1' || value[0] == 'Y' || value[0] == 'y');
}

// Opens zeltk.korv.<file_name>.<type> (named by unique_fname) for writing. A name that cannot
// be made is an error code; a file that cannot be opened ends the process.
int open_report(const char *file_name, const char *type, FILE **stream) {
  std::unique_ptr<char, decltype(&std::free)> name(
      unique_fname("zeltk", "korv", file_name, type, 0), &std::free);
  if (!name) return KORV_ERROR_CODE(KORV_ERR_FILE_NAME, errno);
  *stream = mkdir_fopen(name.get(), "w");
  if (*stream == nullptr) {
    std::fprintf(stderr, getmsg_zeltk_korv(kCannotOpenMessage), name.get());
    std::exit(4);
  }
  return 0;
}

}  // namespace

extern "C" int open_korv_output_files(korv_stat *status, const char *file_name, FILE **streams) {
  // Clearing the slots first lets the caller close them after any return, including the one for a
  // missing file name.
  for (int i = 0; i < KORV_NUM_STREAMS; ++i) streams[i] = nullptr;
  if (file_name == nullptr || file_name[0] == '\0') return 0;

  const char *asc = std::getenv("KORV_ASC_OUTPUT");
  const char *viz = std::getenv("KORV_VIZ_OUTPUT");
  bool want_text = true;
  bool want_xml = status != nullptr && (status->context & KORV_TOOL_MASK) == KORV_TOOL_LIBZELT;
  // Setting either variable replaces both defaults: with only KORV_VIZ_OUTPUT=1, the text report
  // is off.
  if (asc != nullptr || viz != nullptr) {
    want_text = switched_on(asc);
    want_xml = switched_on(viz);
  }
  if (want_text) {
    if (int rc = open_report(file_name, kTypes[KORV_STREAM_TEXT], &streams[KORV_STREAM_TEXT]))
      return rc;
  }
  if (want_xml) {
    if (int rc = open_report(file_name, kTypes[KORV_STREAM_XML], &streams[KORV_STREAM_XML])) {
      // When the XML name cannot be made, the text report opened just before is closed too, so an
      // error leaves no stream open.
      if (streams[KORV_STREAM_TEXT] != nullptr) std::fclose(streams[KORV_STREAM_TEXT]);
      streams[KORV_STREAM_TEXT] = nullptr;
      return rc;
    }
  }
  return 0;
}

extern "C" int close_korv_output_files(const char *file_name, FILE **streams) {
  int failed = 0;
  for (int slot : {KORV_STREAM_TEXT, KORV_STREAM_XML}) {
    FILE *f = streams[slot];
    if (f == nullptr) continue;
    // The slot is emptied before the close, so a second call cannot close the same stream twice.
    streams[slot] = nullptr;
    std::unique_ptr<char, decltype(&std::free)> name(
        unique_fname("zeltk", "korv", file_name, kTypes[slot], 0), &std::free);
    if (fclose_output(f, name ? name.get() : kTypes[slot]) != 0) ++failed;
  }
  return failed;
}
