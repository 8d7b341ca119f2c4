// Pieces shared by the fuzz targets: the framing of an input into records, a private
// working directory per process, and the report of a fault a target found.
#ifndef ZELTK_FUZZ_SUPPORT_H
#define ZELTK_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fuzz {

// An input as records: each a little-endian 16-bit length and that many bytes; a last
// record cut short keeps the bytes there are.
class Records {
 public:
  Records(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  bool next(std::span<const uint8_t> &record);

 private:
  const uint8_t *p_, *end_;
};

// Makes a fresh directory under $TMPDIR (or /tmp) for this process and enters it; every
// file a target's code writes lands there. The program's path arguments (corpus folders,
// inputs, artifact places) are made absolute first, so they still name what they named.
const std::string &enter_work_dir(const char *target, int *argc, char ***argv);
// Removes everything below the working directory.
void empty_work_dir();

// Ends the run as a fault of the code under test: the message on standard error, then
// abort(), which libFuzzer reports with the input that caused it.
[[noreturn]] void fault(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Ends a target that cannot run on this machine, with the reason and status 77.
[[noreturn]] void cannot_run(const char *why);

}  // namespace fuzz

#endif
