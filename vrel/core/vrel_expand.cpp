// Expansion of percent-brace (and dollar-brace) variables, back-quoted commands and brace
// groups in configuration texts and file names.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vrel_module.h"

namespace {

constexpr size_t kWorkSize = 2056;  // the expanded text, NUL included
constexpr int kMaxDepth = 16;       // nested references and commands
constexpr int kShellQuote = 0x100;  // internal: values pasted into a command

// Characters a substituted value must not bring in as syntax of a later stage.
constexpr std::string_view kEscaped = "\\%$`{}|/:[],=^<>&*? \t\n";

int depth = 0;

struct Expander {
  VREL_env_var *table;
  int flags;
  std::string_view whole;  // the text being expanded, for messages
  int ok = 1;

  // Position just past the '}' that closes the '{' at open, or npos when unbalanced.
  static size_t close_brace(std::string_view s, size_t open) {
    const char *q = _vrel_matching_brace(s.data() + open);  // s is NUL-terminated
    return q != nullptr ? static_cast<size_t>(q - s.data()) + 1 : std::string_view::npos;
  }

  // Whether value is the table's own value of a per-file name (FN, FFN, FD or FS), which
  // comes from the file name the application gave.
  bool from_file_name(const char *value) const {
    if (table == nullptr) return false;
    for (const VREL_env_var *v = table; v->name != nullptr; ++v) {
      if (value != v->value) continue;
      for (const char *n : {"FN", "FFN", "FD", "FS"})
        if (strcmp(v->name, n) == 0) return true;
      return false;
    }
    return false;
  }

  void paste(std::string &out, const char *value) {
    if ((flags & kShellQuote) || ((flags & VREL_EXP_QUOTE_DATA) && from_file_name(value))) {
      // One single-quoted word; a quote inside is closed, given in double quotes and
      // reopened, so that no backslash is needed (the outermost pass drops backslashes).
      out += '\'';
      for (const char *p = value; *p != '\0'; ++p) {
        if (*p == '\'') {
          out += "'\"'\"'";
        } else {
          out += *p;
        }
      }
      out += '\'';
    } else if (flags & VREL_EXP_PROTECT) {
      for (const char *p = value; *p != '\0'; ++p) {
        if (kEscaped.find(*p) != std::string_view::npos) out += '\\';
        out += *p;
      }
    } else {
      out += value;
    }
  }

  // A name or a command expanded on its own before use: its values are not escaped (a
  // command's are quoted, extra_flags kShellQuote).
  std::string nested(std::string_view text, int extra_flags) {
    std::string copy(text);
    Expander inner{table, (flags | extra_flags) & ~(VREL_EXP_PROTECT | VREL_EXP_QUOTE_DATA),
                   whole};
    std::string result = inner.run(copy);
    if (!inner.ok) ok = 0;
    return result;
  }

  void reference(std::string &out, std::string_view s, size_t &i) {
    char intro = s[i];
    std::string name;
    size_t next;
    if (i + 1 < s.size() && s[i + 1] == '{') {
      size_t end = close_brace(s, i + 1);
      if (end == std::string_view::npos) end = s.size() + 1;  // unbalanced: to the end
      name = std::string(s.substr(i + 2, end - 1 - (i + 2)));
      next = end > s.size() ? s.size() : end;
    } else if (flags & VREL_EXP_BRACE_ONLY) {
      out += intro;  // only %{ starts a reference in a file name
      ++i;
      return;
    } else {
      name = std::string(s.substr(i + 1));
      next = s.size();
    }
    if (name.find_first_of("{`") != std::string::npos) name = nested(name, 0);
    const char *value = _vrel_getenv(name.c_str(), table);
    if (value == nullptr) {
      ok = 0;
      std::string whole_text(whole);
      if (VREL_error_buffer != nullptr) {
        _vrel_message("VREL: Environment variable %s is not set {%s}\n", name.c_str(),
                      whole_text.c_str());
      } else {
        fprintf(stderr, getmsg_zeltk_vrel(18), name.c_str(), whole_text.c_str());
      }
    } else {
      if (VREL_DEBUG_ON(VREL_DBG_ENV) && (VREL_file != nullptr || VREL_error_buffer)) {
        _vrel_message("\nVREL env %c{%s}=%s\n", intro, name.c_str(), value);
      }
      paste(out, value);
    }
    i = next;
  }

  void command(std::string &out, std::string_view s, size_t &i) {
    size_t end = s.find('`', i + 1);
    std::string cmd(
        s.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
    i = end == std::string_view::npos ? s.size() : end + 1;
    if (cmd.find('{') != std::string::npos) cmd = nested(cmd, kShellQuote);
    char line[2048];
    if (_vrel_popen(cmd.c_str(), line, sizeof line) == nullptr) {
      ok = 0;
      if (VREL_error_buffer != nullptr) {
        _vrel_message("Command %s failed\n", cmd.c_str());
      } else {
        fprintf(VREL_file != nullptr ? VREL_file : stderr, getmsg_zeltk_vrel(13), cmd.c_str());
      }
      return;
    }
    if (VREL_DEBUG_ON(VREL_DBG_ENV) && VREL_file != nullptr) {
      fprintf(VREL_file, "\nVREL cmd `%s`=%s\n", cmd.c_str(), line);
    }
    paste(out, line);
  }

  std::string run(std::string_view s) {
    std::string out;
    if (++depth > kMaxDepth) {
      --depth;
      ok = 0;
      return out;
    }
    for (size_t i = 0; i < s.size();) {
      char c = s[i];
      if (c == '%' || (c == '$' && (flags & VREL_EXP_DOLLAR))) {
        reference(out, s, i);
      } else if (c == '`' && !(flags & VREL_EXP_NO_COMMANDS)) {
        command(out, s, i);
      } else if (c == '{') {
        size_t end = close_brace(s, i);
        if (end == std::string_view::npos) end = s.size();
        out.append(s.substr(i, end - i));
        i = end;
      } else if (c == '\\' && i + 1 < s.size()) {
        out.append(s.substr(i, 2));
        i += 2;
      } else {
        out += c;
        ++i;
      }
      if (out.size() >= kWorkSize) {
        out.resize(kWorkSize - 1);
        break;
      }
    }
    --depth;
    return out;
  }
};

// Copies s back into text (size bytes), dropping backslashes unless kept.
void copy_back(char *text, size_t size, const std::string &s, bool drop_backslashes) {
  size_t o = 0;
  for (size_t i = 0; i < s.size() && o + 1 < size; ++i) {
    if (drop_backslashes && s[i] == '\\' && i + 1 < s.size()) ++i;
    text[o++] = s[i];
  }
  text[o] = '\0';
}

}  // namespace

extern "C" int _VREL_expand_text(char *text, size_t size, VREL_env_var *table, int flags) {
  if (text == nullptr || size == 0) return 1;
  std::string original(text, strnlen(text, size - 1));
  Expander e{table, flags & ~kShellQuote, original};
  std::string result = e.run(original);
  copy_back(text, size, result, !(flags & VREL_EXP_PROTECT));
  return e.ok;
}

extern "C" int _VREL_expand_string(char *text, size_t size, VREL_env_var *table, int dollar) {
  return _VREL_expand_text(text, size, table, dollar ? VREL_EXP_DOLLAR : 0);
}

extern "C" int _VREL_expand_name(char *name, size_t size, VREL_env_var *table) {
  return _VREL_expand_text(name, size, table, VREL_EXP_NO_COMMANDS | VREL_EXP_BRACE_ONLY);
}

extern "C" char *module_expand_string(const char *text) {
  if (text == nullptr) return nullptr;
  size_t size = strlen(text) + kWorkSize;
  char *copy = static_cast<char *>(malloc(size));
  if (copy == nullptr) return nullptr;
  strcpy(copy, text);
  _VREL_expand_text(copy, size, nullptr, VREL_EXP_DOLLAR);
  return copy;
}

extern "C" char *_vrel_popen(const char *command, char *buffer, int length) {
  if (length < 1) return nullptr;
  VREL_kio_table *kio = &_VREL_kio_ptr;
  if (kio->popen_owner != nullptr) *kio->popen_owner = static_cast<int>(_vrel_thread_id());
  FILE *pipe = popen(command, "r");
  if (pipe == nullptr) {
    if (kio->popen_owner != nullptr) *kio->popen_owner = 0;
    return nullptr;
  }
  size_t got = fread(buffer, 1, static_cast<size_t>(length - 1), pipe);
  // Drain the rest so that the command is not killed by a closed pipe.
  char sink[512];
  while (fread(sink, 1, sizeof sink, pipe) > 0) {
  }
  int status = pclose(pipe);
  if (kio->popen_owner != nullptr) *kio->popen_owner = 0;
  buffer[got] = '\0';
  if (char *nl = static_cast<char *>(memchr(buffer, '\n', got))) *nl = '\0';
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  return buffer;
}
