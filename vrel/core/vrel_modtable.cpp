// The process-wide module table, the vrel pseudo-module, user modules from
// VREL_USER_MODULES and the user defaults from VREL_DEFAULTS.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vrel_module.h"

// Built-in modules are compiled into the library beside the core; a module not built yet
// leaves its slot empty.
extern "C" {
extern VREL_module_table VREL_ulvan_table __attribute__((weak));
extern VREL_module_table VREL_trace_table __attribute__((weak));
extern VREL_module_table VREL_pf_table __attribute__((weak));
extern VREL_module_table VREL_recov_table __attribute__((weak));
extern VREL_module_table VREL_remote_table __attribute__((weak));
extern VREL_module_table VREL_scram_table __attribute__((weak));
extern VREL_module_table VREL_async_table __attribute__((weak));
}

namespace {

// load_options clears an entry's mask bits before it ORs in the set bits, so opposite flags share
// one mask and the later one wins: direct then nodirect gives 0x2, then (0x2 & ~0x6) | 0x4 = 0x4.
// Names are matched by prefix, so a new option whose name begins with an existing full name would
// make that name ambiguous.
VREL_option vrel_options[] = {
    {'I', ".set_oflags", 0, 0, 0, 0, 0x7fffffff, "0", nullptr},
    {'I', ".clear_oflags", 0, 0, 1, 0, 0x7fffffff, "0", nullptr},
    {'I', "mode", VREL_OPT_MODE, VREL_OPT_MODE, 2, 0, 07777, "0", "override the mode"},
    {'F', "nomode", 0, VREL_OPT_MODE, 0, 0, 0, nullptr, "Do not override the mode"},
    {'F', "direct", VREL_OPT_DIRECT, VREL_OPT_DIRECT | VREL_OPT_NODIRECT, 0, 0, 0, nullptr,
     "Set the O_DIRECT bit"},
    {'F', "nodirect", VREL_OPT_NODIRECT, VREL_OPT_DIRECT | VREL_OPT_NODIRECT, 0, 0, 0, nullptr,
     "Clear the O_DIRECT bit"},
    {'F', "osync", VREL_OPT_OSYNC, VREL_OPT_OSYNC | VREL_OPT_NOOSYNC, 0, 0, 0, nullptr,
     "Set the O_SYNC bit"},
    {'F', "noosync", VREL_OPT_NOOSYNC, VREL_OPT_OSYNC | VREL_OPT_NOOSYNC, 0, 0, 0, nullptr,
     "Clear the O_SYNC bit"},
    {'F', "unlink", VREL_OPT_UNLINK, VREL_OPT_UNLINK, 0, 0, 0, nullptr,
     "Flag the file to be unlinked at close"},
    {'F', "nounlink", 0, VREL_OPT_UNLINK, 0, 0, 0, nullptr,
     "Do not flag the file to be unlinked at close"},
    {'F', "traceback", VREL_OPT_TRACEBACK, VREL_OPT_TRACEBACK, 0, 0, 0, nullptr,
     "Call traceback when attempting open"},
};
// Keeps the array in step with the count 11 written by hand in vrel_definition, which bounds the
// option search.
static_assert(sizeof vrel_options / sizeof vrel_options[0] == 11);

FILE *stats() { return VREL_file != nullptr ? VREL_file : stderr; }

}  // namespace

extern "C" {
VREL_module_definition vrel_definition = {
    "vrel", 0, VREL_SLOT_VREL, "/set_oflags=0/clear_oflags=0/nomode", nullptr, 11, vrel_options};
VREL_module_table VREL_vrel_table = {nullptr, &vrel_definition};

// Positions must agree with the VREL_SLOT_ constants. The slots not listed are null, which is how
// _VREL_load_tables recognises a free one.
VREL_module_table *VREL_table[VREL_TABLE_SLOTS] = {
    &VREL_vrel_table,  &VREL_ulvan_table,  &VREL_trace_table, &VREL_pf_table,
    &VREL_recov_table, &VREL_remote_table, &VREL_scram_table, &VREL_async_table};
}

// The lowest slot wins when two modules share a name, so a user module cannot replace a built-in
// one that is present.
extern "C" VREL_module_definition *VREL_get_module_definition(const char *name) {
  if (name == nullptr) return nullptr;
  for (int slot = 0; slot < VREL_TABLE_SLOTS; ++slot) {
    VREL_module_table *t = VREL_table[slot];
    if (t != nullptr && t->definition != nullptr && strcmp(t->definition->name, name) == 0) {
      // The position in the table decides the slot number; VREL_load_module copies it from here
      // into the stack entry.
      t->definition->slot = slot;
      return t->definition;
    }
  }
  return nullptr;
}

extern "C" void _VREL_load_tables(void) {
  const char *value = _vrel_getenv("VREL_USER_MODULES", nullptr);
  if (value == nullptr || *value == '\0') return;
  fprintf(stats(), "VREL_USER_MODULES=%s\n", value);
  std::string list(value);
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    start = end + 1;
    // The last colon separates the symbol, so the path may contain colons: "/a:b/m.so:tab" gives
    // "/a:b/m.so" and "tab". An item without a colon ends the whole list, whereas a library that
    // fails to load only skips its own item.
    size_t colon = item.rfind(':');
    if (colon == std::string::npos) break;
    std::string library = item.substr(0, colon);
    std::string symbol = item.substr(colon + 1);
    // The handle stays open because VREL_table will point into the library's memory.
    void *handle = dlopen(library.c_str(), RTLD_NOW);
    if (handle == nullptr) {
      // Saved first, since later calls may change errno.
      int err = errno;
      const char *why = dlerror();
      fprintf(stderr, getmsg_zeltk_vrel(27), "_VREL_load_tables", library.c_str(), err,
              why != nullptr ? why : "");
      continue;
    }
    // The symbol must name the VREL_module_table object itself, not a pointer to it.
    auto *table = static_cast<VREL_module_table *>(dlsym(handle, symbol.c_str()));
    if (table == nullptr || table->definition == nullptr) continue;
    for (int slot = VREL_FIRST_USER_SLOT; slot < VREL_TABLE_SLOTS; ++slot) {
      if (VREL_table[slot] == nullptr) {
        VREL_table[slot] = table;
        table->definition->slot = slot;
        fprintf(stats(), "Successful load of module =\"%s\" from library %s\n",
                table->definition->name, library.c_str());
        break;
      }
    }
  }
}

// Modules are looked up through VREL_table, so user modules must be loaded before this runs or
// their defaults are skipped.
extern "C" void _VREL_init_user_defaults(void) {
  const char *value = getenv_vrel_included(&defaults_env, 0);
  if (value == nullptr) return;
  std::string text(value);
  char *cursor = text.data();
  char item[VREL_LIST_MAX];
  while (*cursor != '\0') {
    int n = VREL_get_next(item, sizeof item, &cursor, ",|", nullptr);
    if (n < 0) break;
    if (n == 0) continue;
    char *slash = strchr(item, '/');
    std::string name(item, slash != nullptr ? static_cast<size_t>(slash - item) : strlen(item));
    VREL_module_definition *def = VREL_get_module_definition(name.c_str());
    if (def == nullptr || slash == nullptr) continue;
    // Repeated items for one module accumulate: "pf/a,pf/b" becomes "/a/b", and options are
    // applied left to right.
    std::string joined = def->user_defaults != nullptr ? def->user_defaults : "";
    joined += slash;
    // Copied before the old text is freed, so a failed allocation keeps the earlier defaults. The
    // old pointer must be null or come from malloc.
    char *copy = strdup(joined.c_str());
    if (copy == nullptr) continue;
    free(def->user_defaults);
    def->user_defaults = copy;
  }
}
