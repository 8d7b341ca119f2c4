// Usage texts of the counting tools, chosen by the tool bits of the context word.
#include <cstdio>

#include "korv_errors.h"
#include "plugin_loader.h"

namespace {
constexpr int kDefaultInterval = 10;  // seconds between start and stop of zeltstat
}

extern "C" void korv_usage(korv_stat *status, int /*days*/) {
  std::fputs("\n", stderr);
  switch (status ? status->context & KORV_TOOL_MASK : 0) {
    case KORV_TOOL_ZELTCOUNT: std::fputs(getmsg_zeltk_korv(14), stderr); break;
    case KORV_TOOL_ZELTSTAT: std::fprintf(stderr, getmsg_zeltk_korv(15), kDefaultInterval); break;
    default: std::fputs(getmsg_zeltk_korv(112), stderr); break;
  }
}
