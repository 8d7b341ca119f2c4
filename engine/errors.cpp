// korv_error: reports an engine error code as its class message and a detail line.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include "korv_errors.h"

namespace {

int error_count = 0;

enum class Detail { WholeCode, ExitCode, Signal, MinGroup, MaxGroup, TooMany, Loader, User,
                    Perror, None, Counter };

// Catalog message of an error class.
int class_message(int cls) {
  if (cls <= 85) return cls + 16;
  if (cls <= 95) return 122 + (cls - 86);
  return cls == 96 ? 147 : 148;
}

Detail detail_kind(int cls) {
  switch (cls) {
    case 0: case 85: return Detail::WholeCode;
    case 2: return Detail::ExitCode;
    case 3: return Detail::Signal;
    case 66: return Detail::MinGroup;
    case 67: return Detail::MaxGroup;
    case 82: return Detail::TooMany;
    case 75: case 76: case 77: return Detail::Loader;
    case 78: case 79: return Detail::User;
    case 1: case 25: case 36: case 38: case 40: case 42: case 43: case 44: case 45: case 46:
    case 48: case 50: case 52: case 55: case 60: case 63: case 64: case 65: case 68: case 69:
    case 70: case 80: case 81: case 83: case 84:
      return Detail::Perror;
    case 53: case 54: case 56: case 57: case 58: case 59: case 86: case 96: return Detail::None;
    default: return Detail::Counter;
  }
}

// Catalog texts are formats with one numbered int argument at most.
void print_with_number(int msg, int value) {
  std::fprintf(stderr, getmsg_zeltk_korv(msg), value);
}

void print_errno(int detail) {
  errno = detail;
  std::perror(getmsg_zeltk_korv(111));
}

// Detail line of the classes without one of their own (the counter back end's rule).
void print_counter_detail(int detail) {
  if (detail == 0) return;
  errno = detail;
  std::perror("errno");
}

}  // namespace

extern "C" void korv_error(int code) {
  const int c = std::max(code, 0);
  int cls = c / KORV_ERROR_CLASS_SIZE;
  if (cls > KORV_MAX_ERROR_CLASS) cls = 0;
  // The class message is printed as plain text: a '%' in a catalog text reads nothing.
  std::fputs(getmsg_zeltk_korv(class_message(cls)), stderr);
  if (++error_count >= KORV_MAX_ERROR_REPORTS) std::exit(1);

  const int detail = (c & (KORV_ERROR_CLASS_SIZE - 1)) - KORV_ERROR_DETAIL_BASE;
  switch (detail_kind(cls)) {
    case Detail::WholeCode: print_with_number(102, c); break;
    case Detail::ExitCode: print_with_number(103, detail); break;
    case Detail::Signal: print_with_number(104, detail); break;
    case Detail::MinGroup: print_with_number(105, detail); break;
    case Detail::MaxGroup: print_with_number(106, detail); break;
    case Detail::TooMany: print_with_number(107, detail); break;
    case Detail::Loader: {
      const char *text = dlerror();
      std::fprintf(stderr, "%s\n", text ? text : "no dynamic loader error text available");
      break;
    }
    case Detail::User:
      if (detail == 0) {
        std::fputs(getmsg_zeltk_korv(108), stderr);
        break;
      }
      print_errno(detail);
      break;
    case Detail::Perror: print_errno(detail); break;
    case Detail::None: break;
    case Detail::Counter: print_counter_detail(detail); break;
  }
}
