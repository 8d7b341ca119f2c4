// Printing of module stacks (MODULES) and of the module definitions (DEF).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output_naming.h"
#include "vrel_module.h"

namespace {

// Prints module stacks and module definitions for the debug output. The stack dump passes each
// entry to entry_text, which finds the definition through the entry's slot in VREL_table and turns
// flag bits back into option names; the definition dump walks the same table and goes through
// dump_definition to print_option. Each entry point returns -1 without printing while its debug
// flag is off, though the stack dump can be forced. Text goes to VREL_file, or to stderr while
// that is NULL; HTML goes to a file for each module.
FILE *stats() { return VREL_file != nullptr ? VREL_file : stderr; }

// Uses the largest unit that divides the value exactly, so nothing is rounded: 65536 gives 64k,
// 1572864 gives 1536k, and 1536 stays 1536. Zero skips the loop because every unit divides it, and
// it would come out as 0t.
std::string format_int(int64_t v) {
  static const struct {
    int shift;
    char suffix;
  } units[] = {{40, 't'}, {30, 'g'}, {20, 'm'}, {10, 'k'}};
  char buf[48];
  if (v != 0) {
    for (const auto &u : units) {
      int64_t unit = int64_t{1} << u.shift;
      if (v % unit == 0) {
        snprintf(buf, sizeof buf, "%lld%c", static_cast<long long>(v / unit), u.suffix);
        return buf;
      }
    }
  }
  snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  return buf;
}

std::string entry_text(const VREL_stack_entry &e) {
  VREL_module_table *t =
      e.module >= 0 && e.module < VREL_TABLE_SLOTS ? VREL_table[e.module] : nullptr;
  // An entry with a slot out of range or without a definition still gives a text, so the rest of
  // the stack is printed.
  if (t == nullptr || t->definition == nullptr) return "   ?";
  const VREL_module_definition &d = *t->definition;
  std::string out = "   ";
  out += d.name;
  bool hidden = VREL_DEBUG_ON(VREL_DBG_HIDDEN);
  for (int i = 0; i < d.noptions; ++i) {
    const VREL_option &o = d.options[i];
    bool is_hidden = o.name[0] == '.';
    if (is_hidden && !hidden) continue;
    // An option applies when the bits under its mask equal its set pattern: with mask 0x3 and set
    // 0x1, flags 0x5 match and flags 0x3 do not.
    if ((e.flags & o.mask) != o.set) continue;
    const char *name = is_hidden ? o.name + 1 : o.name;
    out += '/';
    out += name;
    if (o.type == 'I') {
      // The index is checked before the entry's arrays are read; one out of range prints as 0, or
      // as {} for a string.
      int64_t v = o.index >= 0 && o.index < VREL_MAX_INTS ? e.ints[o.index] : 0;
      out += '=';
      out += format_int(v);
    } else if (o.type == 'S') {
      const char *s = o.index >= 0 && o.index < VREL_MAX_STRS ? e.strs[o.index] : nullptr;
      out += "={";
      out += s != nullptr ? s : "";
      out += '}';
    }
  }
  return out;
}

// One option line of the definition dump.
void print_option(FILE *f, const VREL_option &o, const char *prefix, const char *suffix,
                  bool html) {
  fprintf(f, "%s%s", prefix, o.name);
  if (o.type == 'I') {
    fprintf(f, "=(%lld,%lld,%s)", static_cast<long long>(o.min), static_cast<long long>(o.max),
            o.default_text != nullptr ? o.default_text : "");
  } else if (o.type == 'S') {
    fprintf(f, "=%s", o.default_text != nullptr ? o.default_text : "");
  }
  fprintf(f, "%s\n", suffix);
  if (o.help == nullptr) return;
  // Remembers the last help character, so that a text ending in a newline gets no second line end
  // before the blank line.
  char last = '\0';
  if (*o.help != '\0') {
    fputs("          ", f);
    for (const char *p = o.help; *p != '\0'; ++p) {
      fputc(*p, f);
      if (*p == '\n') fputs("          ", f);
      last = *p;
    }
  }
  if (last != '\n') fprintf(f, "%s\n", html ? "</li>" : "");
  fputc('\n', f);
}

void dump_definition(const VREL_module_definition &d, int slot) {
  bool hidden = VREL_DEBUG_ON(VREL_DBG_HIDDEN);
  if (!VREL_DEBUG_ON(VREL_DBG_HTML)) {
    FILE *f = stats();
    fprintf(f, "\n%s module definition\n", d.name);
    fprintf(f, "%s module slot  =%d%s\n", "     ", slot, "");
    fprintf(f, "%s code_defaults=%s%s\n", "     ", d.code_defaults ? d.code_defaults : "", "");
    fprintf(f, "%s user defaults=%s%s\n", "     ", d.user_defaults ? d.user_defaults : "", "");
    for (int i = 0; i < d.noptions; ++i) {
      if (d.options[i].name[0] == '.' && !hidden) continue;
      print_option(f, d.options[i], "      ", "", false);
    }
    fprintf(f, "%s\n", "");
    return;
  }
  char *path = unique_fname("zeltk", "vrel", d.name, "html", 1);
  FILE *f = path != nullptr ? mkdir_fopen(path, "w") : nullptr;
  // Failing to open the HTML file ends the whole process with status 4, not just the dump.
  if (f == nullptr) {
    fprintf(stderr, getmsg_zeltk_vrel(45), path != nullptr ? path : d.name);
    exit(4);
  }
  fprintf(f, "<BODY BGCOLOR=%c#FFFFFF%c>\n", '"', '"');
  fprintf(f, "\n<title>%s module definition </title>\n", d.name);
  fprintf(f, "<H2>%s module definition </H2>\n", d.name);
  fprintf(f, "<ul>\n");
  fprintf(f, "%s code_defaults=%s%s\n", "<li><b>", d.code_defaults ? d.code_defaults : "",
          "</li></b>");
  fprintf(f, "</ul><h3>Options</h3><ul>\n");
  for (int i = 0; i < d.noptions; ++i) {
    if (d.options[i].name[0] == '.' && !hidden) continue;
    print_option(f, d.options[i], "<li><b>", "</b><br>", true);
  }
  fprintf(f, "%s\n", "</ul>");
  fclose_output(f, path);
  free(path);
}

}  // namespace

extern "C" int VREL_dump_module_stack(VREL_stack_entry *stack, char *buffer, int size, int forced) {
  if (!forced && !VREL_DEBUG_ON(VREL_DBG_MODULES)) return -1;
  if (stack == nullptr) return -1;
  // Dumping changes the caller's stack: the first entry's parent becomes VREL_TABLE_SLOTS, one
  // past the last valid slot.
  stack[0].parent = VREL_TABLE_SLOTS;
  std::string out;
  // The size test comes first, so a full stack needs no closing -1 entry.
  for (int i = 0; i < VREL_STACK_MAX && stack[i].module != -1; ++i) {
    std::string line = entry_text(stack[i]);
    if (buffer != nullptr) {
      if (i > 0) out += " | ";
      out += line;
    } else {
      fprintf(stats(), "%s   \n", line.c_str());
    }
  }
  if (buffer != nullptr && size > 0) {
    // The text is appended, so the buffer must hold a string on entry. With size 10 and "abc"
    // inside, 7 bytes remain: 6 characters and the NUL. Longer text is cut, and the result is
    // still 0.
    size_t used = strnlen(buffer, static_cast<size_t>(size));
    if (used >= static_cast<size_t>(size)) used = static_cast<size_t>(size) - 1;
    snprintf(buffer + used, static_cast<size_t>(size) - used, "%s", out.c_str());
  }
  return 0;
}

extern "C" int VREL_dump_module_definition(void) {
  if (!VREL_DEBUG_ON(VREL_DBG_DEF)) return -1;
  for (int slot = 0; slot < VREL_TABLE_SLOTS; ++slot) {
    VREL_module_table *t = VREL_table[slot];
    if (t != nullptr && t->definition != nullptr) dump_definition(*t->definition, slot);
  }
  return 0;
}
