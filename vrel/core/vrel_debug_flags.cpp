// The VREL_DEBUG keywords and their flag bits.
#include <cstring>

#include "vrel_module.h"

extern "C" {
unsigned char VREL_debug[3];

// Listing order of the statistics file.
const VREL_debug_keyword VREL_debug_keywords[18] = {
    {"HEADING", 0, 0x01}, {"OPEN", 0, 0x04},       {"MATCH", 0, 0x08},     {"MODULES", 0, 0x10},
    {"DEF", 0, 0x20},     {"ENV", 1, 0x02},        {"TIMESTAMP", 0, 0x80}, {"DISABLE", 1, 0x01},
    {"UNLINK", 1, 0x08},  {"STAT64", 2, 0x02},     {"INCLUDE", 1, 0x10},   {"GLOBAL_LOCK", 1, 0x40},
    {"FD_LOCK", 1, 0x80}, {"CHILD_LOCK", 2, 0x01}, {"CLOSE", 2, 0x04},     {"HTML", 1, 0x04},
    {"HIDDEN", 0, 0x02},  {"DEBUG", 0, 0x40},
};
}

namespace {
// Keywords ALL switches on; the rest of the first group stays off with ALL.
const char *const all_keywords[] = {"HEADING",   "OPEN", "MATCH",  "MODULES", "DEF",
                                    "TIMESTAMP", "ENV",  "UNLINK", "INCLUDE", "STAT64"};
// Keywords examined whatever ALL says.
const char *const always_examined[] = {"HTML", "HIDDEN", "DEBUG"};

void set_keyword(const char *name) {
  for (const auto &k : VREL_debug_keywords) {
    if (strcmp(k.name, name) == 0) VREL_debug[k.byte] |= k.bit;
  }
}
}  // namespace

extern "C" void VREL_set_debug_flags(const char *value) {
  memset(VREL_debug, 0, sizeof VREL_debug);
  if (value == nullptr) return;
  if (strstr(value, "ALL") != nullptr) {
    for (const char *k : all_keywords) set_keyword(k);
  } else {
    for (const auto &k : VREL_debug_keywords) {
      bool examined_later = false;
      for (const char *a : always_examined) examined_later |= strcmp(a, k.name) == 0;
      if (!examined_later && strstr(value, k.name) != nullptr) VREL_debug[k.byte] |= k.bit;
    }
  }
  for (const char *k : always_examined) {
    if (strstr(value, k) != nullptr) set_keyword(k);
  }
}
