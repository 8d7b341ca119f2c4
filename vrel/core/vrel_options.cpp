// Parsing of one module text ("name/option/option=value...") into a stack entry.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vrel_module.h"
#include "vrel_options_internal.h"

namespace {

FILE *stats() { return VREL_file != nullptr ? VREL_file : stderr; }

const char *bare_name(const VREL_option &o) { return o.name[0] == '.' ? o.name + 1 : o.name; }

}  // namespace

extern "C" int strip_curly_braces(char *token) {
  std::string out;
  bool removed = false;
  for (const char *p = token; *p != '\0';) {
    char c = *p;
    if (c == '\\' && p[1] != '\0') {
      out.append(p, 2);
      p += 2;
    } else if ((c == '%' || c == '$') && p[1] == '{') {
      const char *close = strchr(p, '}');
      size_t len = close != nullptr ? static_cast<size_t>(close - p) + 1 : strlen(p);
      out.append(p, len);
      p += len;
    } else if (c == '{') {
      const char *q = _vrel_matching_brace(p);
      removed = true;
      if (q == nullptr) {  // unmatched: drop the brace alone
        ++p;
        continue;
      }
      out.append(p + 1, static_cast<size_t>(q - p - 1));
      p = q + 1;
    } else {
      out += c;
      ++p;
    }
  }
  memcpy(token, out.c_str(), out.size() + 1);  // never longer than the token
  return removed ? 1 : 0;
}

extern "C" int vrel_load_module_options_ex(VREL_stack_entry *entry, VREL_module_definition *def,
                                           const char *text, VREL_env_var *table,
                                           int expand_flags) {
  if (text == nullptr) return 0;
  if (*text == '/') ++text;
  std::string work(text);
  char *cursor = work.data();
  char token[VREL_VALUE_MAX];
  int applied = 0;
  while (*cursor != '\0') {
    int n = VREL_get_next(token, sizeof token, &cursor, "/", nullptr);
    if (n < 0) return -1;
    if (n == 0) break;
    strip_curly_braces(token);
    _VREL_expand_text(token, sizeof token, table, expand_flags & ~VREL_EXP_DOLLAR);
    char *eq = strchr(token, '=');
    const char *value = "";
    if (eq != nullptr) {
      *eq = '\0';
      value = eq + 1;
    }
    const VREL_option *chosen = nullptr;
    size_t given = strlen(token);
    for (int i = 0; i < def->noptions; ++i) {
      const VREL_option &o = def->options[i];
      if (strncmp(bare_name(o), token, given) != 0) continue;
      if (chosen != nullptr) {
        fprintf(stats(), "Nonunique option /%s/ specified /%s/ or /%s/\n", token,
                bare_name(*chosen), bare_name(o));
        return -1;
      }
      chosen = &o;
    }
    if (chosen == nullptr) {
      fprintf(stats(), "Flag /%s/ not found for module %s\n", token, def->name);
      return -1;
    }
    entry->flags = (entry->flags & ~chosen->mask) | chosen->set;
    int64_t index = chosen->index;
    if (chosen->type == 'I') {
      long v;
      if (!_vrel_str_to_long_checked(value, &v)) return -1;
      if (index >= 0 && index < VREL_MAX_INTS) entry->ints[index] = v;
    } else if (chosen->type == 'S') {
      if (*value != '\0' && index >= 0 && index < VREL_MAX_STRS) {
        char *copy = strdup(value);
        if (copy == nullptr) return -1;
        free(entry->strs[index]);
        entry->strs[index] = copy;
      }
    } else if (eq != nullptr) {
      size_t vlen = strlen(value);
      fprintf(stats(), "VREL WARNING : %s/%s/ takes no value[%d]=%s string[%d]=%s\n", def->name,
              chosen->name, static_cast<int>(vlen), value, static_cast<int>(strlen(text)), text);
    }
    ++applied;
  }
  return applied;
}

extern "C" int VREL_load_module_options(VREL_stack_entry *entry, VREL_module_definition *def,
                                        const char *text, VREL_env_var *table) {
  return vrel_load_module_options_ex(entry, def, text, table, 0);
}

extern "C" int vrel_load_module_ex(VREL_stack_entry *entry, VREL_env_var *table,
                                   int skip_user_defaults, int expand_flags) {
  const char *text = entry->text != nullptr ? entry->text : "";
  const char *slash = strchr(text, '/');
  std::string name;
  for (const char *p = text; *p != '\0' && p != slash; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n') name += *p;
  }
  VREL_module_definition *def = VREL_get_module_definition(name.c_str());
  if (def == nullptr) {
    fprintf(stats(), "Unable to find module %s\n", name.c_str());
    return -1;
  }
  entry->module = def->slot;
  entry->is_base = def->is_base;
  // Built-in defaults and VREL_DEFAULTS are the user's configuration: commands allowed.
  if (vrel_load_module_options_ex(entry, def, def->code_defaults, table, 0) < 0) {
    fprintf(stats(), "Unable to load module defaults string %s\n", def->code_defaults);
    return -2;
  }
  if (!skip_user_defaults &&
      vrel_load_module_options_ex(entry, def, def->user_defaults, table, 0) < 0) {
    fprintf(stats(), "Unable to load module defaults string %s\n", def->user_defaults);
    return -3;
  }
  if (slash != nullptr && vrel_load_module_options_ex(entry, def, slash, table, expand_flags) < 0) {
    VREL_print_error(VREL_ERR_PARSE, slash);
    return -4;
  }
  return 0;
}

extern "C" int VREL_load_module(VREL_stack_entry *entry, VREL_env_var *table,
                                int skip_user_defaults) {
  return vrel_load_module_ex(entry, table, skip_user_defaults, 0);
}
