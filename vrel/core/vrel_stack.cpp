// Module lists for a file and the module stacks built from them: selection, parsing,
// linking, copying and clearing, and opening a stack from its top.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vrel_module.h"
#include "vrel_options_internal.h"

// Turns a file name into a module stack and opens it. _VREL_get_stack takes one list, from the
// policy server or from VREL_get_module_list, splits it at '|' and loads one entry per item;
// module -1 marks the end. When the last module is no base, ulvan is added below it, and then
// neighbours are linked. VRELVREL_open starts at the top entry, folds leading VREL_SLOT_VREL
// entries into the flags and mode, and calls the open of the module it reaches. Entries own their
// text and strs, so copying duplicates them and clearing frees them.
extern "C" void VREL_timestamp(FILE *stream) __attribute__((weak));

namespace {

FILE *stats() { return VREL_file != nullptr ? VREL_file : stderr; }

void copy_list(char *out, const std::string &list) {
  snprintf(out, VREL_LIST_MAX, "%s", list.c_str());
}

struct FilesEntry {
  std::vector<std::string> patterns;
  std::string list;
};

// Splits a VREL_FILES value into its entries pattern:pattern[list]. Blanks outside brace
// groups are dropped; escaped characters stay with their backslash.
std::vector<FilesEntry> parse_files(const char *value) {
  // An entry is stored only when its '[' is reached, so patterns with no list behind them are
  // dropped. For example, "a:b[x|y] c[z]" gives patterns a and b with list x|y, then pattern c
  // with list z.
  std::vector<FilesEntry> entries;
  FilesEntry current;
  std::string pattern;
  for (const char *p = value; *p != '\0';) {
    char c = *p;
    if (c == '\\' && p[1] != '\0') {
      pattern.append(p, 2);
      p += 2;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      ++p;
    } else if (c == ':') {
      if (!pattern.empty()) current.patterns.push_back(pattern);
      pattern.clear();
      ++p;
    } else if (c == '[') {
      if (!pattern.empty()) current.patterns.push_back(pattern);
      pattern.clear();
      ++p;
      int braces = 0;
      // A ']' inside braces is part of the list. Without a closing ']' the list runs to the end of
      // the value and the entry still counts.
      for (; *p != '\0' && !(*p == ']' && braces == 0); ++p) {
        // The pair is copied whole, so an escaped bracket or brace neither ends the list nor
        // changes the brace depth.
        if (*p == '\\' && p[1] != '\0') {
          current.list.append(p, 2);
          ++p;
          continue;
        }
        if (*p == '{') ++braces;
        if (*p == '}' && braces > 0) --braces;
        if (braces == 0 && (*p == ' ' || *p == '\t' || *p == '\n')) continue;
        current.list += *p;
      }
      if (*p == ']') ++p;
      entries.push_back(current);
      current = FilesEntry{};
    } else if (c == '{') {
      int level = 0;
      // Copies the group unread up to its matching brace, so a ':' or '[' inside it does not split
      // the pattern: "{a:b}c" stays one pattern.
      for (; *p != '\0'; ++p) {
        pattern += *p;
        if (*p == '{') ++level;
        if (*p == '}' && --level == 0) {
          ++p;
          break;
        }
      }
    } else {
      pattern += c;
      ++p;
    }
  }
  return entries;
}

bool try_pattern(const std::string &pattern, const char *name, const char *logical) {
  bool hit =
      VREL_file_match(name, pattern.c_str()) != 0 ||
      (logical != nullptr && *logical != '\0' && VREL_file_match(logical, pattern.c_str()) != 0);
  if (VREL_DEBUG_ON(VREL_DBG_MATCH))
    fprintf(stats(), hit ? "   ==%s\n" : "   !=%s\n", pattern.c_str());
  return hit;
}

void clear_entry(VREL_stack_entry &e) {
  // Freed pointers are set to null, so clearing an entry twice does no harm. The module number
  // stays, as it may be the end mark.
  for (char *&s : e.strs) {
    free(s);
    s = nullptr;
  }
  free(e.text);
  e.text = nullptr;
}

}  // namespace

extern "C" int VREL_get_module_list(const char *name, const char *logical_name, char *list_out,
                                    vrel_extra *extra) {
  // The first source that yields a list wins: VREL_FILES, then extra->modules, then plain ulvan.
  // The result (1, 2 or 3) also indexes the labels in _VREL_get_stack, where 4 stands for the
  // server.
  if (extra == nullptr || !(extra->flags & VREL_EXTRA_IGNORE_FILES)) {
    if (const char *files = getenv_vrel_included(&files_env, 1)) {
      for (const FilesEntry &entry : parse_files(files)) {
        for (const std::string &pattern : entry.patterns) {
          if (!try_pattern(pattern, name, logical_name)) continue;
          if (entry.list.empty()) break;  // an empty bracket does not end the search
          copy_list(list_out, entry.list);
          return 1;
        }
      }
    }
  }
  if (extra != nullptr && extra->modules != nullptr && *extra->modules != '\0') {
    copy_list(list_out, extra->modules);
    return 2;
  }
  copy_list(list_out, "ulvan");
  return 3;
}

extern "C" void VREL_link_parent_child(VREL_stack_entry *stack) {
  // Modules 7, 4, 2, -1 give entry 0 the child 4, entry 1 the parent 7 and child 2, and entry 2
  // the parent 4. The outer ends are not written.
  for (int i = 0; i + 1 < VREL_STACK_MAX && stack[i].module != -1; ++i) {
    if (stack[i + 1].module == -1) break;
    stack[i].child = stack[i + 1].module;
    stack[i + 1].parent = stack[i].module;
  }
}

extern "C" int _VREL_get_stack(const char *name, VREL_stack_entry *stack, vrel_extra *extra,
                               char **updated_name_out, int dollar) {
  // Comes before any return, so that a caller can pass the stack to _VREL_clear_stack even after a
  // failure.
  memset(stack, 0, sizeof(VREL_stack_entry) * VREL_STACK_MAX);
  stack[0].module = -1;
  if (updated_name_out != nullptr) *updated_name_out = nullptr;
  char message[VREL_LIST_MAX] = "";
  char *updated = nullptr;
  const char *server_list = VREL_check_vvrel(name, &updated, message, nullptr);
  const char *logical = extra != nullptr ? extra->logical_name : nullptr;
  bool open_lines = VREL_DEBUG_ON(VREL_DBG_OPEN);
  if (open_lines) {
    fputc('\n', stats());
    // The reference is weak: its address is null when nothing linked in defines the function.
    if (VREL_DEBUG_ON(VREL_DBG_TIMESTAMP) && VREL_timestamp != nullptr) VREL_timestamp(stats());
    fprintf(stats(), "Opening file \"%s\"", name);
    if (logical != nullptr && *logical != '\0') {
      fprintf(stats(), "   logical_name=%s\n", logical);
    } else {
      fputc('\n', stats());
    }
  }
  if (updated != nullptr && *updated != '\0') {
    fprintf(stats(), "   vvrel_server updated_name=%s\n", updated);
    // This points into the asking thread's answer buffer, which its next request to the server
    // overwrites; the caller must not free it. A new name can come without a list, and VREL_FILES
    // is then matched against the new name.
    if (updated_name_out != nullptr) *updated_name_out = updated;
    name = updated;
  }
  char list[VREL_LIST_MAX];
  int source;
  if (server_list != nullptr) {
    fprintf(stats(), "   vvrel_server message=%s\n", message);
    copy_list(list, server_list);
    source = 4;
  } else {
    source = VREL_get_module_list(name, logical, list, extra);
  }
  if (open_lines) {
    static const char *const labels[] = {"", "   modules", "   vrel_extra->modules",
                                         "   def_modules", "   vvrel_server modules"};
    fprintf(stats(), "%s[%d]=%s\n", labels[source], static_cast<int>(strlen(list)), list);
  }
  VREL_env_var table[VREL_FILE_VARS + 1];
  vrel_per_file_table(table);
  _vrel_init_env(table, name);
  // An answer of the policy server is data: no commands, and expanded only once (by the
  // option parser). Configuration lists are expanded here and again per option, so the
  // values substituted now are escaped against the second pass.
  int option_flags = 0;
  if (source == 4) {
    option_flags = VREL_EXP_NO_COMMANDS;
  } else {
    _VREL_expand_text(list, sizeof list, table, VREL_EXP_PROTECT | (dollar ? VREL_EXP_DOLLAR : 0));
  }
  bool skip_user = source == 4 || (extra != nullptr && (extra->flags & VREL_EXTRA_NO_DEFAULTS));
  char *cursor = list;
  char item[VREL_LIST_MAX];
  int count = 0;
  while (*cursor != '\0') {
    int n = VREL_get_next(item, sizeof item, &cursor, "|", nullptr);
    if (n < 0) return -1;
    if (n == 0) break;
    // The last slot is kept for the end mark, so a stack holds at most VREL_STACK_MAX - 1 modules.
    if (count >= VREL_STACK_MAX - 1) {
      VREL_print_error(VREL_ERR_PARSE, list);
      return -1;
    }
    VREL_stack_entry &e = stack[count];
    e.text = strdup(item);
    if (e.text == nullptr || vrel_load_module_ex(&e, table, skip_user, option_flags) < 0) {
      // The failed entry may already own its text, so the end mark goes behind it, where clearing
      // still reaches that entry.
      stack[count + 1].module = -1;
      return -1;
    }
    ++count;
    // The stack is closed after each load because the dump on the next line walks it while it is
    // still growing.
    stack[count].module = -1;
    VREL_dump_module_stack(stack, nullptr, 0, 0);
  }
  // An empty list also ends up here; testing count first keeps the index from going to -1. A list
  // a|b whose b is no base becomes a, b, ulvan, and 3 is returned.
  if (count == 0 || !stack[count - 1].is_base) {
    if (count >= VREL_STACK_MAX - 1) {
      VREL_print_error(VREL_ERR_PARSE, list);
      return -1;
    }
    VREL_stack_entry &e = stack[count];
    e.text = strdup("ulvan");
    if (e.text == nullptr || VREL_load_module(&e, table, 0) < 0) {
      stack[count + 1].module = -1;
      return -1;
    }
    ++count;
  }
  stack[count].module = -1;
  VREL_dump_module_stack(stack, nullptr, 0, 0);
  VREL_link_parent_child(stack);
  return count;
}

extern "C" void _VREL_copy_stack(VREL_stack_entry *dst, const VREL_stack_entry *src, int n) {
  for (int i = 0; i < n; ++i) {
    // The assignment copies the source's pointers, and the lines below replace them with
    // duplicates, so both stacks can be cleared independently. What dst owned before is not freed.
    // The end mark is copied too, if it lies within n.
    dst[i] = src[i];
    dst[i].text = src[i].text != nullptr ? strdup(src[i].text) : nullptr;
    for (int k = 0; k < VREL_MAX_STRS; ++k) {
      dst[i].strs[k] = src[i].strs[k] != nullptr ? strdup(src[i].strs[k]) : nullptr;
    }
    if (src[i].module == -1) break;
  }
}

extern "C" void _VREL_clear_stack(VREL_stack_entry *stack, int n) {
  for (int i = 0; i < n; ++i) {
    // The end entry is cleared as well, since a load that failed can leave text in an entry whose
    // module is still -1.
    bool last = stack[i].module == -1;
    clear_entry(stack[i]);
    if (last) break;
  }
}

extern "C" int _vrel_reload_stack(VREL_stack_entry *stack, const char *new_name) {
  VREL_env_var table[VREL_FILE_VARS + 1];
  vrel_per_file_table(table);
  _vrel_init_env(table, new_name);
  int i = 0;
  for (; i < VREL_STACK_MAX - 1 && stack[i].module != -1 && stack[i].text != nullptr; ++i) {
    VREL_stack_entry &e = stack[i];
    char *text = e.text;
    // The text is detached first so that clear_entry does not free it: it is the source the entry
    // is loaded from again, now with the variables of the new name.
    e.text = nullptr;
    clear_entry(e);
    memset(&e, 0, sizeof e);
    e.text = text;
    int r = VREL_load_module(&e, table, 0);
    if (r < 0) {
      fprintf(stats(), "vrel_reload_stack() error : string=%s\n", text);
      stack[i + 1].module = -1;
      return r;
    }
  }
  // The loop also stops at an entry without text, which is emptied here and becomes the end.
  if (i < VREL_STACK_MAX) {
    clear_entry(stack[i]);
    stack[i].module = -1;
  }
  // Needed again because the memset wiped each reloaded entry's parent and child.
  VREL_link_parent_child(stack);
  return 0;
}

extern "C" VREL_info *VRELVREL_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                                    vrel_extra *extra) {
  vrel_extra local{VREL_EXTRA_MARKER, 0, 1, nullptr, nullptr, 0, 0};
  // From here on extra is never null; a caller that passed null does not see the error code.
  if (extra == nullptr) extra = &local;
  bool traceback = false;
  while (entry->module == VREL_SLOT_VREL) {
    // Bits are cleared before others are set, so a bit in both masks ends up set: flags 0x402 with
    // ints[1] 0x400 and ints[0] 0x200 become 0x202. Entries apply from the top down, so a later
    // one overrides an earlier one.
    flags = (flags & ~static_cast<int>(entry->ints[1])) | static_cast<int>(entry->ints[0]);
    if (entry->flags & VREL_OPT_MODE) mode = static_cast<int>(entry->ints[2]);
    if (entry->flags & VREL_OPT_DIRECT) flags |= O_DIRECT;
    if (entry->flags & VREL_OPT_NODIRECT) flags &= ~O_DIRECT;
    if (entry->flags & VREL_OPT_OSYNC) flags |= O_SYNC;
    if (entry->flags & VREL_OPT_NOOSYNC) flags &= ~O_SYNC;
    if (entry->flags & VREL_OPT_TRACEBACK) traceback = true;
    ++entry;
  }
  if (traceback) _vrel_traceback(stats());
  if (extra->flags & VREL_EXTRA_STAT_OPEN) {
    while (entry->module == VREL_SLOT_RECOV || entry->module == VREL_SLOT_ASYNC) ++entry;
  }
  // The range test keeps the end mark -1 and other numbers outside the table from being used as an
  // index; they fail with EINVAL.
  VREL_module_table *t =
      entry->module >= 0 && entry->module < VREL_TABLE_SLOTS ? VREL_table[entry->module] : nullptr;
  if (t == nullptr || t->ep == nullptr || t->ep->open == nullptr) {
    extra->error = EINVAL;
    return nullptr;
  }
  VREL_info *info = t->ep->open(entry, name, flags, mode, extra);
  // Set after the module's open has returned, so the entry's number replaces whatever that open
  // stored.
  if (info != nullptr) info->module = entry->module;
  return info;
}
