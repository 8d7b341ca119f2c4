// Counting status record: start values, child records, counting mode and small checks.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "korv_alloc.h"
#include "korv_errors.h"
#include "korv_log.h"
#include "korv_status.h"
#include "output_naming.h"

// Starts as null, so no hook is set until some code assigns one.
korv::alloc_fail_hook korv::alloc_should_fail = nullptr;

namespace {

// Null and empty values match nothing, so an unset or empty variable keeps the default. Only the
// first character counts: "No" matches the set "0Nn", "yes" does not.
bool first_char_in(const char *value, std::string_view set) {
  return value != nullptr && *value != '\0' && set.find(*value) != std::string_view::npos;
}

}  // namespace

// The caller must set context beforehand, since it is the one field that survives the memset and
// it selects the tool defaults. A children list already held by the record is overwritten without
// being freed, so the record must not own one yet.
extern "C" void initialize_status(korv_stat *status) {
  const int context = status->context;
  std::memset(status, 0, sizeof *status);
  status->context = context;

  const int tool = context & KORV_TOOL_MASK;
  status->flags.use_mutex = 1;
  status->flags.no_stdout = tool == KORV_TOOL_LIBZELT;
  status->flags.count_user = 1;
  status->flags.count_system = tool == KORV_TOOL_ZELTSTAT;

  status->my_tid = pthread_self();
  status->my_pid = getpid();
  status->my_gid = getgid();
  status->child_pid = 0;

  const char *mode = std::getenv("ZELT_DATA_MODE");
  // Both variables must be set, and only the first four characters are compared, ignoring case, so
  // "dyrn2" also turns the mode on.
  status->data_mode = std::getenv("TRELL_JOB_KEY") != nullptr && mode != nullptr &&
                      strncasecmp(mode, "DYRN", 4) == 0;

  int world = 0, rank = 0;
  zeltk_task_identity(&world, &rank);
  status->world_id = static_cast<uint32_t>(world);
  status->world_rank = static_cast<uint32_t>(rank);
  KLOG_INFO("initialize_status(), world_id: %d, world_rank: %d\n", world, rank);

  status->parent = nullptr;
  status->children = nullptr;
  status->num_children = 0;
  status->cur_arch = 0;
  status->num_event_groups = 0;
  status->ev_vector_length = 0;
  status->ev_vec_start_inx = 0;
  status->ev_vec_section_len = 1;

  // The environment is read last because it overrides defaults set above. Each variable works in
  // one direction only: the first can just clear use_mutex, the second can just set
  // exclusive_vals.
  if (first_char_in(std::getenv("KORV_USE_PTHREAD_MUTEX"), "0Nn")) status->flags.use_mutex = 0;
  if (first_char_in(std::getenv("KORV_EXCLUSIVE_VALUES"), "1Yy"))
    status->flags.exclusive_vals = 1;
}

extern "C" korv_stat *korv_status_child_birth(korv_stat *parent) {
  // The child is made first, so a failure leaves no empty slot in the parent's list.
  auto *child = static_cast<korv_stat *>(korv::alloc(sizeof(korv_stat)));
  if (child == nullptr) return nullptr;
  auto *slots = static_cast<korv_stat_ptr *>(
      korv::resize(parent->children, sizeof(korv_stat_ptr) * (parent->num_children + 1)));
  if (slots == nullptr) {
    std::free(child);
    return nullptr;
  }
  parent->children = slots;

  *child = *parent;
  // The copy above also brought over the parent's identity and links. If children and num_children
  // were not reset, both records would claim the same list. Fields not assigned here, such as the
  // flags, keep the parent's values.
  child->child_pid = 0;
  child->event_fd = parent->event_fd;
  child->my_tid = pthread_self();
  child->my_pid = getpid();
  child->my_gid = getgid();
  child->parent = parent;
  child->children = nullptr;
  child->num_children = 0;

  // The count grows only once the child is complete, so the failure exits above leave it
  // unchanged. With two children, the new one goes to index 2 and the count becomes 3.
  parent->children[parent->num_children++] = child;
  return child;
}

// The flags are written only after the whole list has parsed, so an error leaves them unchanged,
// as does an unset variable. A valid list replaces all three: "user, kernel" sets count_user and
// count_system and clears count_hyper.
extern "C" int handle_korv_counting_mode(korv_stat *status) {
  const char *value = std::getenv("KORV_COUNTING_MODE");
  if (value == nullptr) return 0;
  // Work on a copy: the environment the measured command inherits stays as it was.
  std::string text;
  try {
    text = value;
  } catch (...) {
    return KORV_ERROR_CODE(KORV_ERR_COUNTING_MODE, 0);
  }
  for (char &ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  bool user = false, kernel = false, hyper = false, any = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(", \t\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(", \t\n");
    // For the last token end is npos, which substr accepts as "up to the end". The next line
    // therefore advances by the token's size and not by end.
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(token.size());
    if (token == "USER")
      user = true;
    else if (token == "KERNEL")
      kernel = true;
    else if (token == "HYPERVISOR")
      hyper = true;
    else
      return KORV_ERROR_CODE(KORV_ERR_COUNTING_MODE, 0);
    any = true;
  }
  // A value that is empty or holds only separators is an error, not a request to count nothing.
  if (!any) return KORV_ERROR_CODE(KORV_ERR_COUNTING_MODE, 0);
  status->flags.count_user = user;
  status->flags.count_system = kernel;
  status->flags.count_hyper = hyper;
  return 0;
}

// Signs, blanks and decimal points are rejected, so "-5" and "1.5" give 0. The length is not
// limited, so a 1 does not mean that the value fits an int.
extern "C" int is_number(const char *s) {
  if (s == nullptr || *s == '\0') return 0;
  for (; *s; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return 0;
  return 1;
}

// The first character must be a digit, so ",1" fails; after it digits and commas may come in any
// order, so "0,2" and "1,,2" pass.
extern "C" int is_number_or_commas(const char *s) {
  if (s == nullptr || !std::isdigit(static_cast<unsigned char>(*s))) return 0;
  for (; *s; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s)) && *s != ',') return 0;
  return 1;
}

// Directories count as existing, and a symbolic link is followed to its target. Any stat failure
// gives 0, including a denied search permission on the way.
extern "C" int korv_fileExists(const char *path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

// The mask drops the other bits of context, such as the tool bits that initialize_status reads.
// The result is a string literal and must not be freed.
extern "C" const char *get_context_name(int context) {
  switch (context & KORV_CONTEXT_MASK) {
    case KORV_THREAD_CONTEXT: return "KORVTHREAD_CONTEXT";
    case KORV_PROCESS_CONTEXT: return "KORVPROCESS_CONTEXT";
    case KORV_GROUP_CONTEXT: return "KORVGROUP_CONTEXT";
    case KORV_SYSTEM_CONTEXT: return "KORVSYSTEM_CONTEXT";
    case KORV_THREAD_MX_CONTEXT: return "KORVTHREAD_MX_CONTEXT";
    case KORV_PROCESS_MX_CONTEXT: return "KORVPROCESS_MX_CONTEXT";
    case KORV_GROUP_MX_CONTEXT: return "KORVGROUP_MX_CONTEXT";
    case KORV_SYSTEM_MX_CONTEXT: return "KORVSYSTEM_MX_CONTEXT";
    default: return "unknown context";
  }
}
