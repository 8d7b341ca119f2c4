// Fuzz target: the I/O library's configuration texts as data and its file-name matcher. An
// input is a stream of records (see fuzz::Records); the first byte of each says what the
// rest is:
//   0  name=value, put into the private environment (taken out again at the input's end)
//   1  a text expanded as data (no commands) in the per-file table of the last name, with
//      the flags of the second byte
//   2  a file name the application passes (expanded as such); it becomes the last name
//   3  name NUL pattern: VREL_file_match, which must agree with the star-by-star reference
//      on short pairs of plain patterns
// No expansion here may start a command: every way to run one ends the run as a fault
// (command_trap.cpp).
#include <cstring>
#include <string>
#include <vector>

#include "common/file_match_reference.h"
#include "fuzz_support.h"
#include "vrel_config.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz::enter_work_dir("config", argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> put;
  std::string last_name = "/data/run/x.dat";
  VREL_env_var table[VREL_FILE_VARS + 1];
  vrel_per_file_table(table);
  _vrel_init_env(table, last_name.c_str());
  fuzz::Records records(data, size);
  for (std::span<const uint8_t> r; records.next(r);) {
    if (r.empty()) continue;
    const int kind = r[0] % 4;
    std::string text(reinterpret_cast<const char *>(r.data()) + 1, r.size() - 1);
    switch (kind) {
      case 0: {
        text.resize(strnlen(text.c_str(), text.size()));
        const size_t eq = text.find('=');
        if (eq == 0 || eq == std::string::npos) break;
        const std::string name = text.substr(0, eq);
        _vrel_putenv(name.c_str(), text.c_str() + eq + 1);
        put.push_back(name);
        break;
      }
      case 1: {
        if (text.empty()) break;
        const int flags = (static_cast<unsigned char>(text[0]) &
                           (VREL_EXP_DOLLAR | VREL_EXP_PROTECT | VREL_EXP_BRACE_ONLY |
                            VREL_EXP_QUOTE_DATA)) | VREL_EXP_NO_COMMANDS;
        char buf[VREL_VALUE_MAX];
        std::snprintf(buf, sizeof buf, "%s", text.c_str() + 1);
        _VREL_expand_text(buf, sizeof buf, table, flags);
        break;
      }
      case 2: {
        char buf[VREL_VALUE_MAX];
        std::snprintf(buf, sizeof buf, "%s", text.c_str());
        _VREL_expand_name(buf, sizeof buf, table);
        last_name = buf;
        _vrel_init_env(table, last_name.c_str());
        break;
      }
      default: {
        const size_t nul = text.find('\0');
        if (nul == std::string::npos) break;
        const std::string name = text.substr(0, nul);
        std::string pattern = text.substr(nul + 1);
        pattern.resize(strnlen(pattern.c_str(), pattern.size()));
        const int got = VREL_file_match(name.c_str(), pattern.c_str());
        // The reference tries every split: only short pairs are asked, and only patterns
        // that are their own expansion (no '%', no '\\').
        if (name.size() <= 16 && pattern.size() <= 12 &&
            pattern.find_first_of("%\\") == std::string::npos &&
            got != reference::file_match(name, pattern))
          fuzz::fault("VREL_file_match(\"%s\", \"%s\") = %d, the rules say %d", name.c_str(),
                      pattern.c_str(), got, 1 - got);
      }
    }
  }
  for (const std::string &name : put) _vrel_unputenv(name.c_str());
  return 0;
}
