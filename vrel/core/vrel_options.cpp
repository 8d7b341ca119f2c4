// Parsing of one module text ("name/option/option=value...") into a stack entry.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vrel_module.h"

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

namespace {

// How an option's value is used beyond being stored. The user's configuration may give any
// option; a module list that came as data (an answer of the module-policy server, a list a
// module marks as data) may not give those whose value is run, read again as configuration
// here, or handed to another program as its configuration. In the user's configuration,
// the values substituted into such an option from the file name are quoted for the shell
// (run) or escaped against the later expansion (configuration).
enum class ValueUse { stored, run, configuration, elsewhere };

struct OptionUse {
  const char *module;
  const char *option;
  ValueUse use;
};

constexpr OptionUse kOptionUses[] = {
    {"recov", "command", ValueUse::run},                // run with system() between retries
    {"recov", "open_command", ValueUse::run},           // run when an open is refused
    {"scram", "modules", ValueUse::configuration},      // partition stacks are built from it
    {"async", "modules", ValueUse::configuration},      // the child's module list
    {"remote", "modules", ValueUse::elsewhere},         // the server builds its stack from it
    {"remote", "environment", ValueUse::elsewhere},     // the server's environment
};

ValueUse use_of(const VREL_module_definition *def, const VREL_option *o) {
  for (const OptionUse &u : kOptionUses)
    if (strcmp(def->name, u.module) == 0 && strcmp(bare_name(*o), u.option) == 0) return u.use;
  return ValueUse::stored;
}

// The one option that `given` names as a prefix, or NULL (*ambiguous set when two do).
const VREL_option *find_option(const VREL_module_definition *def, const char *given,
                               const VREL_option **other) {
  const VREL_option *chosen = nullptr;
  *other = nullptr;
  const size_t n = strlen(given);
  for (int i = 0; i < def->noptions; ++i) {
    const VREL_option &o = def->options[i];
    if (strncmp(bare_name(o), given, n) != 0) continue;
    if (chosen != nullptr) {
      *other = &o;
      return chosen;
    }
    chosen = &o;
  }
  return chosen;
}

// The use of the option a token names before expansion (its text up to '=', without
// backslashes); stored when the name is not plain text or names no single option.
ValueUse use_before_expansion(const VREL_module_definition *def, const char *token) {
  std::string name;
  for (const char *p = token; *p != '\0' && *p != '='; ++p) {
    if (*p == '%' || *p == '$' || *p == '`') return ValueUse::stored;
    if (*p == '\\' && p[1] != '\0') ++p;
    name += *p;
  }
  const VREL_option *other;
  const VREL_option *o = find_option(def, name.c_str(), &other);
  return o != nullptr && other == nullptr ? use_of(def, o) : ValueUse::stored;
}

// Applies one slash-separated option text. `data`: the text came as data: no commands, and
// no option whose value is run or read again as configuration.
int load_options(VREL_stack_entry *entry, VREL_module_definition *def, const char *text,
                 VREL_env_var *table, bool data) {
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
    int flags = 0;
    if (data) {
      flags = VREL_EXP_NO_COMMANDS;
    } else {
      const ValueUse use = use_before_expansion(def, token);
      if (use == ValueUse::run) flags = VREL_EXP_QUOTE_DATA;
      if (use == ValueUse::configuration) flags = VREL_EXP_PROTECT;
    }
    _VREL_expand_text(token, sizeof token, table, flags);
    char *eq = strchr(token, '=');
    const char *value = "";
    if (eq != nullptr) {
      *eq = '\0';
      value = eq + 1;
    }
    const VREL_option *other;
    const VREL_option *chosen = find_option(def, token, &other);
    if (other != nullptr) {
      fprintf(stats(), "Nonunique option /%s/ specified /%s/ or /%s/\n", token,
              bare_name(*chosen), bare_name(*other));
      return -1;
    }
    if (chosen == nullptr) {
      fprintf(stats(), "Flag /%s/ not found for module %s\n", token, def->name);
      return -1;
    }
    if (data && use_of(def, chosen) != ValueUse::stored) {
      fprintf(stats(),
              "VREL: option /%s/ of module %s is refused in a module list that came as data "
              "(an answer of the module-policy server, or a file the library read): its value "
              "would be run or read as configuration\n",
              bare_name(*chosen), def->name);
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

}  // namespace

extern "C" int VREL_load_module_options(VREL_stack_entry *entry, VREL_module_definition *def,
                                        const char *text, VREL_env_var *table) {
  return load_options(entry, def, text, table, false);
}

extern "C" int VREL_load_module(VREL_stack_entry *entry, VREL_env_var *table,
                                int skip_user_defaults) {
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
  if (load_options(entry, def, def->code_defaults, table, false) < 0) {
    fprintf(stats(), "Unable to load module defaults string %s\n", def->code_defaults);
    return -2;
  }
  if (!skip_user_defaults && load_options(entry, def, def->user_defaults, table, false) < 0) {
    fprintf(stats(), "Unable to load module defaults string %s\n", def->user_defaults);
    return -3;
  }
  const bool data = (entry->flags & VREL_ENTRY_DATA) != 0;
  if (slash != nullptr && load_options(entry, def, slash, table, data) < 0) {
    VREL_print_error(VREL_ERR_PARSE, slash);
    return -4;
  }
  return 0;
}
