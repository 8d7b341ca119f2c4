// Fortran entry points: arguments by reference, character lengths as trailing hidden
// arguments; the _i8_ forms read 8-byte integers.
#include <cstddef>
#include <cstdint>

#include "libzelt.h"
#include "libzelt_state.h"

namespace {

// Hidden lengths arrive as size_t while the library takes int, so a length has to fit an int.
int len(size_t n) { return static_cast<int>(n); }
// The two overloads let the same template and macros serve both integer widths. The pointer is
// read unconditionally and must not be null.
int val(const int *p) { return *p; }
int val(const int64_t *p) { return static_cast<int>(*p); }

// Fortran strings carry no terminating NUL, so each pointer travels with its length. The parent
// comes as a plain int because some entries supply a constant instead of a caller's argument.
template <typename I>
void start(const I *id, int par, const I *line, const char *file, const char *label,
           size_t file_len, size_t label_len, int ctx) {
  _korv_start_(val(id), par, val(line), file, label, len(file_len), len(label_len), ctx);
}

}  // namespace

extern "C" {

// Fortran compilers differ in the underscores they append to external names, hence several
// spellings of one entry.
void f_korvinit(const int *id, const char *name, size_t n) { _korvInit_(*id, name, len(n)); }
void f_korvinit_(const int *id, const char *name, size_t n) { _korvInit_(*id, name, len(n)); }
void _f_korvinit_i8_(const int64_t *id, const char *name, size_t n) {
  _korvInit_(val(id), name, len(n));
}
void _f_korv_init_i8_(const int64_t *id, const char *name, size_t n) {
  _korvInit_(val(id), name, len(n));
}
// No name argument here: the program is called "main", and 4 is its length without the NUL.
void f_korv_init(const int *id) { _korvInit_(*id, "main", 4); }
void f_korv_init_(const int *id) { _korvInit_(*id, "main", 4); }
void f_korv_init__(const int *id) { _korvInit_(*id, "main", 4); }

// Hidden lengths follow all visible arguments in the order of the strings, file before label.
#define ZELT_START(name, I, ctx)                                                         \
  void name(const I *id, const I *line, const char *file, const char *label, size_t fl, \
            size_t ll) {                                                                 \
    start(id, KORV_INNERMOST_PARENT, line, file, label, fl, ll, ctx);                    \
  }
// The parent is passed on unchecked, so the special values -1 to -3 reach _korv_start_ as well.
#define ZELT_STARTX(name, I, ctx)                                                          \
  void name(const I *id, const I *par, const I *line, const char *file, const char *label, \
            size_t fl, size_t ll) {                                                        \
    start(id, val(par), line, file, label, fl, ll, ctx);                                   \
  }
// The context comes from the entry's name, so a section started through a tstart entry is stopped
// through a tstop one.
#define ZELT_STOP(name, I, ctx) \
  void name(const I *id, const I *line) { _korv_stop_(val(id), val(line), ctx); }
// The end of run ignores the id, yet it is still read through the pointer.
#define ZELT_TERMINATE(name, I) \
  void name(const I *id) { _korv_terminate_(val(id)); }

ZELT_START(f_korv_start_, int, KORV_COUNT_PROCESS)
ZELT_START(f_korv_start__, int, KORV_COUNT_PROCESS)
ZELT_START(f_korv_start_i8_, int64_t, KORV_COUNT_PROCESS)
ZELT_STARTX(f_korv_startx_, int, KORV_COUNT_PROCESS)
ZELT_STARTX(f_korv_startx__, int, KORV_COUNT_PROCESS)
ZELT_STARTX(f_korv_startx_i8_, int64_t, KORV_COUNT_PROCESS)
ZELT_START(f_korv_tstart_, int, KORV_COUNT_THREAD)
ZELT_START(f_korv_tstart__, int, KORV_COUNT_THREAD)
ZELT_START(_f_korv_tstart_i8_, int64_t, KORV_COUNT_THREAD)
ZELT_STARTX(f_korv_tstartx_, int, KORV_COUNT_THREAD)
ZELT_STARTX(f_korv_tstartx__, int, KORV_COUNT_THREAD)
ZELT_STARTX(f_korv_tstartx_i8_, int64_t, KORV_COUNT_THREAD)

ZELT_STOP(f_korv_stop_, int, KORV_COUNT_PROCESS)
ZELT_STOP(f_korv_stop__, int, KORV_COUNT_PROCESS)
ZELT_STOP(f_korv_stop_i8_, int64_t, KORV_COUNT_PROCESS)
ZELT_STOP(f_korv_tstop_, int, KORV_COUNT_THREAD)
ZELT_STOP(f_korv_tstop__, int, KORV_COUNT_THREAD)
ZELT_STOP(f_korv_tstop_i8_, int64_t, KORV_COUNT_THREAD)

ZELT_TERMINATE(f_korv_terminate, int)
ZELT_TERMINATE(f_korv_terminate_, int)
ZELT_TERMINATE(f_korv_terminate__, int)
ZELT_TERMINATE(f_korvterminate, int)
ZELT_TERMINATE(f_korvterminate_, int)
ZELT_TERMINATE(f_korvterminate__, int)
ZELT_TERMINATE(f_korv_terminate_i8_, int64_t)
ZELT_TERMINATE(f_korvterminate_i8_, int64_t)

}  // extern "C"
