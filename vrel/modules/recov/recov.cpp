// The retry module recov: sits above other modules and repairs failed transfers. A read or
// write that comes back short, when the failure is one it handles, is issued again, with a
// user command run between further attempts; an open refused by a connection is retried
// after another user command. Its messages go to the library's statistics stream.
//
// Decisions of this module:
// - Commands and names are held as whole strings: nothing the user configured is cut.
// - The values pasted into a command line from data (the file name, the module stack) are
//   quoted for the shell as single-quoted words, so that each reaches the command as one
//   word whatever characters it holds.
// - After a retried transfer at the current position the module below is moved to where
//   the transfer ended (the re-issues are positioned and do not move it), so that the next
//   transfer at the current position lands after the data just written or read.
// - A successful truncation sets the module's idea of the file size, which bounds the
//   position after reads.
// - Positioned reads and writes (slots 14 to 17) go to the child's read and write with the
//   same retries as other transfers and leave the position alone; list requests go to the
//   child's list slot. A request the module cannot take (a bad whence, an unknown code)
//   fails with EINVAL: nothing a caller sends ends the program.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_call.h"
#include "vrel_runtime.h"

namespace {

constexpr const char *kStem = "recov";

// Bits of the stack entry's flags.
constexpr int64_t kOptStats = 0x1;
constexpr int64_t kOptCommand = 0x2;
constexpr int64_t kOptFullwrite = 0x4;

// Bits of recov_file::flags.
constexpr uint8_t kStats = 0x1;
constexpr uint8_t kFullwrite = 0x2;

struct recov_file {
  uint8_t flags = 0;
  std::string command;
  std::string open_command;
  std::string name;
  int64_t position = 0;
  int64_t size = 0;
  int retry = 0;
};

recov_file *priv_of(VREL_info *info) { return static_cast<recov_file *>(info->priv); }

FILE *stats() { return VREL_file != nullptr ? VREL_file : stderr; }

// The value as one single-quoted shell word.
std::string shell_word(const std::string &value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// Writes the command line to the statistics stream under `label` and runs it.
void run_command(const char *label, const std::string &line) {
  if (VREL_DEBUG_ON(VREL_DBG_TIMESTAMP)) VREL_timestamp(stats());
  fprintf(stats(), " recov : %s=%s\n", label, line.c_str());
  fflush(stats());
  fflush(stdout);
  fflush(stderr);
  int status = system(line.c_str());
  (void)status;  // the command's own status is not examined
}

VREL_info *recov_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                      vrel_extra *extra);
int recov_rw(VREL_info *info, VREL_packet *p);
int64_t recov_seek(VREL_info *info, VREL_packet *p);
int recov_noop(VREL_info *info, VREL_packet *p);
int recov_close(VREL_info *info, VREL_packet *p);
int recov_arw(VREL_info *info, VREL_packet *p);
int recov_suspend64(VREL_info *info, VREL_packet *p);

}  // namespace

extern "C" VREL_ep recov_ep;

namespace {

VREL_info *recov_open(VREL_stack_entry *entry, const char *name, int flags, int mode,
                      vrel_extra *extra) {
  auto *info = static_cast<VREL_info *>(calloc(1, sizeof(VREL_info)));
  auto *r = new (std::nothrow) recov_file;
  if (info == nullptr || r == nullptr) {
    free(info);
    delete r;
    if (extra != nullptr) extra->error = ENOMEM;
    errno = ENOMEM;
    return nullptr;
  }
  info->ep = &recov_ep;
  info->priv = r;
  r->name = name;
  if (entry->strs[1] != nullptr) r->command = entry->strs[1];
  if (entry->strs[2] != nullptr) r->open_command = entry->strs[2];
  r->retry = static_cast<int>(entry->ints[0]);

  VREL_info *child = nullptr;
  for (int commands_run = 0;; ++commands_run) {
    if (extra != nullptr) extra->error = 0;
    child = VRELVREL_open(entry + 1, name, flags, mode, extra);
    if (child != nullptr) break;
    const int err = extra != nullptr && extra->error != 0 ? extra->error : errno;
    if (err != ECONNREFUSED || commands_run >= r->retry) {
      delete r;
      free(info);
      errno = err;
      return nullptr;
    }
    char modules[1024] = "";
    VREL_dump_module_stack(entry + 1, modules, sizeof modules, 1);
    std::string line = r->open_command + " file=" + shell_word(r->name) +
                       " errno=" + std::to_string(err) + " try=" + std::to_string(commands_run) +
                       " modules=" + shell_word(modules) + "\n";
    run_command("open_command", line);
  }

  info->child = child;
  child->parent = info;
  if (entry->flags & kOptStats) r->flags |= kStats;
  if (entry->flags & kOptFullwrite) r->flags |= kFullwrite;
  struct stat64 st;
  VREL_packet p;
  VREL_packet_prepare(&p, VREL_CODE_FSTAT64);
  p.stat_buf = &st;
  if (vrel_child_call(child, &VREL_ep::fstat64, &p, kStem, __LINE__) == 0) r->size = st.st_size;
  r->position = 0;
  return info;
}

// Retries a transfer whose result differs from its count; returns the result to report.
int recov_doit(recov_file *r, VREL_packet *p, VREL_info *child, int result) {
  const bool is_write = (p->code & 1) != 0;
  if (!(p->aio_errno == ENOSPC || (is_write && (r->flags & kFullwrite)))) return result;
  if (r->retry < 0) return result;
  const int64_t start_position = r->position;
  for (int tries = -1;;) {
    VREL_packet again;
    VREL_packet_prepare(&again, is_write ? VREL_CODE_WRITE : VREL_CODE_READ);
    again.acb->aio_buf = p->acb->aio_buf;
    again.acb->aio_nbytes = p->acb->aio_nbytes;
    again.acb->aio_offset = p->acb->aio_offset;
    again.aio_whence = 0;
    errno = 0;
    int new_ret = is_write ? vrel_child_call(child, &VREL_ep::write, &again, kStem, __LINE__)
                           : vrel_child_call(child, &VREL_ep::read, &again, kStem, __LINE__);
    const int err = again.aio_errno != 0 ? again.aio_errno : errno;
    if (new_ret >= 0 && static_cast<size_t>(new_ret) == p->acb->aio_nbytes) {
      p->aio_return = new_ret;
      p->aio_errno = 0;
      fprintf(stats(), " recov : success : new_ret=%d\n", new_ret);
      result = new_ret;
      break;
    }
    fprintf(stats(), " recov : failure : new_ret=%d\n", new_ret);
    if (++tries >= r->retry) break;
    std::string line = r->command + " file=" + shell_word(r->name) +
                       " errno=" + std::to_string(err) + " try=" + std::to_string(tries + 1);
    run_command("command", line);
  }
  if (p->code & 2) {
    VREL_packet seek;
    VREL_packet_prepare(&seek, VREL_CODE_SEEK);
    seek.acb->aio_offset = start_position;
    seek.aio_whence = 0;
    vrel_child_call(child, &VREL_ep::lseek64, &seek, kStem, __LINE__);
  }
  return result;
}

int recov_rw(VREL_info *info, VREL_packet *p) {
  recov_file *r = priv_of(info);
  const bool is_write = (p->code & 1) != 0;
  const bool at_position = p->aio_whence == -1;
  // A positioned call (pread, pwrite) leaves the position alone; any other request at a
  // place of its own moves the position there first.
  const bool positioned = p->cmd == 1 && p->aio_whence == 0;
  if (at_position) p->acb->aio_offset = r->position;
  if (!at_position && !positioned && p->aio_whence == 0) r->position = p->acb->aio_offset;
  int result = is_write ? vrel_child_call(info->child, &VREL_ep::write, p, kStem, __LINE__)
                        : vrel_child_call(info->child, &VREL_ep::read, p, kStem, __LINE__);
  if (result < 0 || static_cast<size_t>(result) != p->acb->aio_nbytes) {
    const int first = result;
    result = recov_doit(r, p, info->child, result);
    if (at_position && result != first) {
      // The re-issue was positioned: move the child to the end of the transfer.
      VREL_packet seek;
      VREL_packet_prepare(&seek, VREL_CODE_SEEK);
      seek.acb->aio_offset = p->acb->aio_offset + (result > 0 ? result : 0);
      seek.aio_whence = 0;
      vrel_child_call(info->child, &VREL_ep::lseek64, &seek, kStem, __LINE__);
    }
  }
  if (result > 0 && positioned) {
    if (is_write && r->size < p->acb->aio_offset + result) r->size = p->acb->aio_offset + result;
  } else if (result > 0) {
    r->position += result;
    if (!is_write && r->position > r->size) r->position = r->size;
    if (is_write && r->size < r->position) r->size = r->position;
  }
  return result;
}

// A request the module cannot take: -1 with EINVAL, the program goes on.
int refuse(VREL_packet *p, const char *format, int value) {
  fprintf(stats(), format, value);
  fflush(stats());
  p->aio_return = -1;
  p->aio_errno = EINVAL;
  errno = EINVAL;
  return -1;
}

int recov_arw(VREL_info *info, VREL_packet *p) {
  recov_file *r = priv_of(info);
  const bool is_write = (p->code & 1) != 0;
  switch (p->aio_whence) {
    case -1: p->acb->aio_offset = r->position; break;
    case 0: r->position = p->acb->aio_offset; break;
    case 1: r->position = p->acb->aio_offset + r->position; break;
    case 2: r->position = p->acb->aio_offset + r->size; break;
    default:
      return refuse(p, "Trouble in recov_arw : bad aio_whence=%d\n", p->aio_whence);
  }
  int result = is_write ? vrel_child_call(info->child, &VREL_ep::awrite, p, kStem, __LINE__)
                        : vrel_child_call(info->child, &VREL_ep::aread, p, kStem, __LINE__);
  if (result >= 0) {
    r->position += static_cast<int64_t>(p->acb->aio_nbytes);
    if (!is_write && r->position > r->size) r->position = r->size;
    if (is_write && r->size < r->position) r->size = r->position;
  }
  return result;
}

int recov_suspend64(VREL_info *info, VREL_packet *p) {
  recov_file *r = priv_of(info);
  int result = vrel_child_call(info->child, &VREL_ep::suspend, p, kStem, __LINE__);
  VREL_packet *done = (p->list != nullptr && p->cmd > 0) ? p->list[0] : nullptr;
  if (done != nullptr &&
      (done->aio_return < 0 || static_cast<size_t>(done->aio_return) != done->acb->aio_nbytes))
    recov_doit(r, done, info->child, done->aio_return);
  return result;
}

int64_t recov_seek(VREL_info *info, VREL_packet *p) {
  recov_file *r = priv_of(info);
  int64_t result = vrel_child_call(info->child, &VREL_ep::lseek64, p, kStem, __LINE__);
  if (result >= 0) r->position = result;
  return result;
}

int recov_noop(VREL_info *info, VREL_packet *p) {
  VREL_info *child = info->child;
  switch (p->code) {
    case VREL_CODE_FFINFO: return vrel_child_call(child, &VREL_ep::ffinfo, p, kStem, __LINE__);
    case VREL_CODE_TRUNC: {
      int result = vrel_child_call(child, &VREL_ep::trunc, p, kStem, __LINE__);
      if (result == 0) priv_of(info)->size = p->acb->aio_offset;
      return result;
    }
    case VREL_CODE_FSTAT64:
    case VREL_CODE_FSTAT: return vrel_child_call(child, &VREL_ep::fstat64, p, kStem, __LINE__);
    case VREL_CODE_SYNC: return vrel_child_call(child, &VREL_ep::sync, p, kStem, __LINE__);
    case VREL_CODE_FCNTL: return vrel_child_call(child, &VREL_ep::fcntl, p, kStem, __LINE__);
    case VREL_CODE_FLUSH: return vrel_child_call(child, &VREL_ep::flush, p, kStem, __LINE__);
    case VREL_CODE_LISTIO: return vrel_child_call(child, &VREL_ep::listio, p, kStem, __LINE__);
    // Positioned reads and writes come through slots 14 to 17 with these codes.
    case VREL_CODE_READ:
    case VREL_CODE_WRITE: return recov_rw(info, p);
    default: return refuse(p, "recov.noop : packet->code =%d\n", p->code);
  }
}

int recov_close(VREL_info *info, VREL_packet *p) {
  int result = vrel_child_close(info->child, p, kStem, __LINE__);
  delete priv_of(info);
  info->priv = nullptr;
  if (info->lock != nullptr) _vrel_unlock(info->lock);
  free(info);
  return result;
}

VREL_option recov_options[] = {
    {'F', "fullwrite", kOptFullwrite, kOptFullwrite, 0, 0, 0, "stats_env",
     "All writes are expected to be full"},
    {'F', "partialwrite", 0, kOptFullwrite, 0, 0, 0, nullptr,
     "All writes are not expected to be full"},
    {'S', "stats", kOptStats, kOptStats, 0, 0, 0, "stats_env",
     "Output file stream for recov messages"},
    {'F', "nostats", 0, kOptStats, 0, 0, 0, nullptr, "No output file stream for recov messages"},
    {'S', "command", kOptCommand, kOptCommand, 1, 0, 0, "{ls -l}",
     "command to be issued on write error"},
    {'S', "open_command", 0, 0, 2, 0, 0, "{echo connection refused}",
     "command to be issued on open error resulting from a connection refused"},
    {'I', "retry", 0, 0, 0, 0, 100, "1", "Number of times to retry"},
};

}  // namespace

extern "C" {

VREL_ep recov_ep = {
    recov_open, recov_rw,   recov_rw,   recov_seek, recov_noop,      recov_close, recov_noop,
    recov_noop, recov_noop, recov_noop, recov_arw,  recov_arw,       recov_suspend64,
    recov_noop, recov_rw,   recov_rw,   recov_rw,   recov_rw,        recov_noop,
};

VREL_module_definition recov_definition = {
    "recov", 0, VREL_SLOT_RECOV,
    "/stats=stats_env/command={ls -l}/open_command={echo connection refused}/fullwrite/retry=1",
    nullptr, static_cast<int>(sizeof(recov_options) / sizeof(recov_options[0])), recov_options,
};

VREL_module_table VREL_recov_table = {&recov_ep, &recov_definition};

}  // extern "C"
