// Status record and event vectors, including what happens when memory runs out.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korv_alloc.h"
#include "korv_errors.h"
#include "korv_status.h"

namespace {

// Allocation failure injection through the engine's hook: after n more engine allocations
// succeed, the next one fails; -1 ends the injection.
int fail_after = -1;
// The sign test comes first, so a negative counter is never decremented. Starting at 1, the first
// call sees 1 and leaves 0, the second sees 0, returns true and leaves -1: one allocation fails
// and those after it succeed again.
bool should_fail() { return fail_after >= 0 && fail_after-- == 0; }
// A negative n also takes the hook out of the engine. The hook is global and outlives a test, so
// each test that injects a failure has to end with -1.
void fail_after_allocations(int n) {
  fail_after = n;
  korv::alloc_should_fail = n < 0 ? nullptr : should_fail;
}

// Clears the variables both before and after a test, so neither the caller's shell nor an earlier
// test can change the result. It has to be constructed before the first fresh(), because
// initialize_status() takes some start values from the environment.
class Env {
 public:
  Env() { clear(); }
  ~Env() { clear(); }

 private:
  static void clear() {
    for (const char *v : {"KORV_COUNTING_MODE", "KORV_USE_PTHREAD_MUTEX", "KORV_EXCLUSIVE_VALUES",
                          "MP_I_WORLD_ID", "MP_I_WORLD_RANK", "MP_CHILD", "TRELL_JOB_KEY",
                          "ZELT_DATA_MODE"})
      unsetenv(v);
  }
};

// The 0xA5 fill makes a field that initialize_status() forgets show up as garbage instead of a
// lucky zero. The context is stored after the fill and before the call, since the start flags
// depend on it.
korv_stat fresh(int context) {
  korv_stat s;
  std::memset(&s, 0xA5, sizeof s);
  s.context = context;
  initialize_status(&s);
  return s;
}

TEST(Status, StartValuesFollowTheTool) {
  Env env;
  struct {
    int context;
    unsigned no_stdout, count_user, count_system;
  } cases[] = {{0x804, 0, 1, 1}, {0xC02, 1, 1, 0}, {0x403, 0, 1, 0}, {0, 0, 1, 0}};
  for (const auto &c : cases) {
    const korv_stat s = fresh(c.context);
    EXPECT_EQ(s.context, c.context);
    EXPECT_EQ(s.flags.no_stdout, c.no_stdout) << std::hex << c.context;
    EXPECT_EQ(s.flags.count_user, c.count_user);
    EXPECT_EQ(s.flags.count_system, c.count_system);
    EXPECT_EQ(s.flags.count_hyper, 0u);
    EXPECT_EQ(s.flags.use_mutex, 1u);
    EXPECT_EQ(s.flags.is_initialized, 0u);
    EXPECT_EQ(s.flags.reserved, 0u);
    EXPECT_EQ(s.my_pid, getpid());
    EXPECT_TRUE(pthread_equal(s.my_tid, pthread_self()));
    EXPECT_EQ(s.parent, nullptr);
    EXPECT_EQ(s.children, nullptr);
    EXPECT_EQ(s.event_fd, nullptr);
    EXPECT_EQ(s.ev_vec_section_len, 1);
    EXPECT_EQ(s.data_mode, 0u);
    // With the rank variable and MP_CHILD both cleared by Env, the rank falls back to the process
    // id.
    EXPECT_EQ(s.world_rank, static_cast<uint32_t>(getpid()));
  }
}

TEST(Status, TaskIdentityDataModeAndSwitches) {
  Env env;
  setenv("MP_I_WORLD_ID", "2", 1);
  setenv("MP_CHILD", "3", 1);
  korv_stat s = fresh(0xC02);
  EXPECT_EQ(s.world_id, 0u);  // the rank variable is missing: MP_CHILD decides
  EXPECT_EQ(s.world_rank, 3u);
  // Now that the rank variable exists, the pair of world variables wins over MP_CHILD, which is
  // still set to 3.
  setenv("MP_I_WORLD_RANK", "5", 1);
  s = fresh(0xC02);
  EXPECT_EQ(s.world_id, 2u);
  EXPECT_EQ(s.world_rank, 5u);

  // The job key stays set for both checks, so only the data mode value makes the difference: extra
  // text after "dyrn" is accepted, the shorter "DYR" is not.
  setenv("TRELL_JOB_KEY", "1", 1);
  setenv("ZELT_DATA_MODE", "dyrnX", 1);
  EXPECT_EQ(fresh(0xC02).data_mode, 1u);
  setenv("ZELT_DATA_MODE", "DYR", 1);
  EXPECT_EQ(fresh(0xC02).data_mode, 0u);

  // The mutex flag starts at 1, so only "no" can prove that its variable is read. The second round
  // swaps both switches, which also shows that "0" turns one off.
  setenv("KORV_USE_PTHREAD_MUTEX", "no", 1);
  setenv("KORV_EXCLUSIVE_VALUES", "yes", 1);
  s = fresh(0xC02);
  EXPECT_EQ(s.flags.use_mutex, 0u);
  EXPECT_EQ(s.flags.exclusive_vals, 1u);
  setenv("KORV_USE_PTHREAD_MUTEX", "yes", 1);
  setenv("KORV_EXCLUSIVE_VALUES", "0", 1);
  s = fresh(0xC02);
  EXPECT_EQ(s.flags.use_mutex, 1u);
  EXPECT_EQ(s.flags.exclusive_vals, 0u);
}

TEST(Status, CountingMode) {
  Env env;
  struct {
    const char *value;
    bool ok;
    unsigned user, system, hyper;
  } cases[] = {
      {"user, kernel", true, 1, 1, 0}, {"Kernel", true, 0, 1, 0},
      {"HYPERVISOR\tuser", true, 1, 0, 1}, {"user,bogus", false, 1, 1, 1},
      {",", false, 1, 1, 1}, {"", false, 1, 1, 1}, {"users", false, 1, 1, 1},
  };
  for (const auto &c : cases) {
    korv_stat s = fresh(0x403);
    // Starting with all three flags set makes both outcomes visible. A valid value replaces the
    // whole set, so "Kernel" clears user and hypervisor; a rejected one changes nothing, so
    // "user,bogus" leaves 1, 1, 1 even though its first word is valid.
    s.flags.count_user = s.flags.count_system = s.flags.count_hyper = 1;
    setenv("KORV_COUNTING_MODE", c.value, 1);
    const int rc = handle_korv_counting_mode(&s);
    EXPECT_EQ(rc, c.ok ? 0 : KORV_ERROR_CODE(KORV_ERR_COUNTING_MODE, 0)) << c.value;
    EXPECT_EQ(s.flags.count_user, c.user) << c.value;
    EXPECT_EQ(s.flags.count_system, c.system) << c.value;
    EXPECT_EQ(s.flags.count_hyper, c.hyper) << c.value;
    // The measured command inherits the variable as the user wrote it.
    EXPECT_STREQ(getenv("KORV_COUNTING_MODE"), c.value);
  }
  // An unset variable is no error: the start flags of the context stay, here with system counting
  // on.
  unsetenv("KORV_COUNTING_MODE");
  korv_stat s = fresh(0x804);
  EXPECT_EQ(handle_korv_counting_mode(&s), 0);
  EXPECT_EQ(s.flags.count_system, 1u);
}

TEST(Status, ChildBirth) {
  Env env;
  korv_stat parent = fresh(0xC02);
  // The rows live on the stack and the child only receives the same pointer, so no descriptor
  // table is released at the end.
  int fds[1][4] = {{3, 4, 5, 6}};
  int *rows[1] = {fds[0]};
  parent.event_fd = rows;
  parent.child_pid = 77;
  parent.cur_arch = 7168;
  korv_stat *a = korv_status_child_birth(&parent);
  korv_stat *b = korv_status_child_birth(&parent);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(parent.num_children, 2);
  EXPECT_EQ(parent.children[0], a);
  EXPECT_EQ(parent.children[1], b);
  EXPECT_EQ(a->parent, &parent);
  EXPECT_EQ(a->event_fd, parent.event_fd);
  // The pid and the child list describe the parent's own descendants and start empty in the copy,
  // while settings such as the architecture carry over.
  EXPECT_EQ(a->child_pid, 0);
  EXPECT_EQ(a->cur_arch, 7168);
  EXPECT_EQ(a->children, nullptr);
  EXPECT_EQ(a->num_children, 0);

  // Either allocation failing leaves the parent's list as it was.
  for (int nth : {0, 1}) {
    // With nth 1 the first allocation succeeds and may already have moved the array, so its
    // address is compared only for nth 0. Count and entries must hold in both cases.
    korv_stat_ptr *before = parent.children;
    fail_after_allocations(nth);
    EXPECT_EQ(korv_status_child_birth(&parent), nullptr) << nth;
    fail_after_allocations(-1);
    EXPECT_EQ(parent.num_children, 2);
    if (nth == 0) {
      EXPECT_EQ(parent.children, before);
    }
    EXPECT_EQ(parent.children[1], b);
  }
  // Each child is its own allocation and the pointer array is another; the parent itself is a
  // local variable.
  free(a);
  free(b);
  free(parent.children);
}

TEST(EventVector, ItemsPerGroupOfTheList) {
  korv_event_vector ev = nullptr;
  int len = 0;
  ASSERT_EQ(initialize_event_vector(&ev, &len, 0, 4, "1,5,7"), 0);
  ASSERT_EQ(len, 3);
  const int groups[] = {1, 5, 7};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[i].num_data, 4);
    EXPECT_EQ(ev[i].instr_id, -1);
    EXPECT_EQ(ev[i].mpi_task_id, -1);
    EXPECT_EQ(ev[i].group_type, 0);
    EXPECT_EQ(ev[i].description, nullptr);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(ev[i].data[k].group_id, groups[i]);
      EXPECT_EQ(ev[i].data[k].group_pos, k);
      EXPECT_EQ(ev[i].data[k].value, 0);
      EXPECT_EQ(ev[i].data[k].name, nullptr);
    }
  }
  // Append after the existing items.
  ASSERT_EQ(initialize_event_vector(&ev, &len, KORV_INIT_KEEP_APPEND, 4, nullptr), 0);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(ev[3].data[0].group_id, KORV_GROUP_NOT_SET);
  // Growing the vector may move it, so the old first item is read again through the updated
  // pointer.
  EXPECT_EQ(ev[0].data[0].group_id, 1);
  free_event_vector(&ev, len);
  EXPECT_EQ(ev, nullptr);
  free_event_vector(&ev, 0);  // a NULL vector is left alone
}

TEST(EventVector, ListEdges) {
  struct {
    // A trailing comma adds no item, while a gap between two commas counts as group 0: "1,,2"
    // gives 1, 0, 2. With a group length of 0 the list is not split at all, and "4,9" yields a
    // single item without counters.
    const char *list;
    int grp_length;
    std::vector<int> groups;  // group per item; -1: item without counters
  } cases[] = {
      {"2,7", 4, {2, 7}}, {"3,", 4, {3}}, {"1,,2", 4, {1, 0, 2}}, {nullptr, 4, {1025}},
      {"", 4, {1025}}, {"4,9", 0, {-1}},
  };
  for (const auto &c : cases) {
    korv_event_vector ev = nullptr;
    int len = 0;
    errno = ERANGE;  // stale errno from elsewhere must not count as a failed conversion
    ASSERT_EQ(initialize_event_vector(&ev, &len, 0, c.grp_length, c.list), 0)
        << (c.list ? c.list : "(null)");
    ASSERT_EQ(len, static_cast<int>(c.groups.size())) << (c.list ? c.list : "(null)");
    for (int i = 0; i < len; ++i) {
      if (c.groups[i] < 0) {
        EXPECT_EQ(ev[i].num_data, 0);
        EXPECT_EQ(ev[i].data, nullptr);
      } else {
        // Index 3 is the last counter of the group, which shows that the number reached the whole
        // group. It exists only because these cases use a group length of 4.
        EXPECT_EQ(ev[i].data[3].group_id, c.groups[i]);
      }
    }
    free_event_vector(&ev, len);
  }
}

TEST(EventVector, StopsAtTheEndOfTheList) {
  // Text after the terminating NUL must never be read as a further group.
  const char buffer[] = {'5', '\0', '9', ',', '8', '\0'};
  korv_event_vector ev = nullptr;
  int len = 0;
  ASSERT_EQ(initialize_event_vector(&ev, &len, 0, 4, buffer), 0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(ev[0].data[0].group_id, 5);
  free_event_vector(&ev, len);

  const char *list = buffer;
  korv_event_info *ei = nullptr;
  int n = 0;
  ASSERT_EQ(initialize_event_info(&ei, &n, 0, 4, &list), 0);
  // The call moves the caller's list pointer past what it has read. After "5" it rests on the NUL
  // rather than behind it, otherwise a following call would pick up the 9.
  EXPECT_EQ(list, buffer + 1);
  free(ei);
}

TEST(EventVector, UnconvertibleGroupNumber) {
  korv_event_vector ev = nullptr;
  int len = 0;
  // 99999999999 is beyond the range of a 32-bit int, so the scan error carries ERANGE. The 3
  // before it has already been built and is kept.
  EXPECT_EQ(initialize_event_vector(&ev, &len, 0, 4, "3,99999999999"),
            KORV_ERROR_CODE(KORV_ERR_GROUP_SCAN, ERANGE));
  // The vector describes what was built: the first item, and the second without counters.
  ASSERT_EQ(len, 2);
  EXPECT_EQ(ev[0].num_data, 4);
  EXPECT_EQ(ev[1].num_data, 0);
  free_event_vector(&ev, len);
}

TEST(EventVector, KeepWithoutAppendReusesFromTheStart) {
  korv_event_vector ev = nullptr;
  int len = 0;
  ASSERT_EQ(initialize_event_vector(&ev, &len, 0, 4, "1,2"), 0);
  // Keeping without appending writes new counter pointers over the old ones and frees nothing.
  // Both blocks must be remembered here, or they could not be released afterwards.
  korv_event_info *first_data = ev[0].data;
  korv_event_info *second_data = ev[1].data;
  korv_event_vector same = ev;
  ASSERT_EQ(initialize_event_vector(&ev, &len, KORV_INIT_KEEP, 4, "6"), 0);
  // The array is reused in place and only the length shrinks, from 2 to 1.
  EXPECT_EQ(ev, same);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(ev[0].data[0].group_id, 6);
  free(first_data);  // overwritten items are the caller's to release
  free(second_data);
  free_event_vector(&ev, len);
}

TEST(EventVector, AllocationFailureKeepsTheVectorConsistent) {
  korv_event_vector ev = nullptr;
  int len = 0;
  ASSERT_EQ(initialize_event_vector(&ev, &len, 0, 4, "1"), 0);
  fail_after_allocations(0);  // the next item cannot be added
  EXPECT_EQ(initialize_event_vector(&ev, &len, KORV_INIT_KEEP_APPEND, 4, "2"),
            KORV_ERROR_CODE(KORV_ERR_VECTOR_ALLOC, ENOMEM));
  EXPECT_EQ(len, 1);
  fail_after_allocations(1);  // the item is added, its counters are not
  EXPECT_EQ(initialize_event_vector(&ev, &len, KORV_INIT_KEEP_APPEND, 4, "2"),
            KORV_ERROR_CODE(KORV_ERR_VECTOR_ALLOC, ENOMEM));
  // The injection ends before the ASSERT below, which could leave the test early with the hook
  // still installed.
  fail_after_allocations(-1);
  ASSERT_EQ(len, 2);
  EXPECT_EQ(ev[1].num_data, 0);
  EXPECT_EQ(ev[1].data, nullptr);
  free_event_vector(&ev, len);
}

TEST(EventVector, CloneSharesTextsAndOwnsCounters) {
  korv_event_vector src = nullptr;
  int src_len = 0;
  ASSERT_EQ(initialize_event_vector(&src, &src_len, 0, 4, "2,7"), 0);
  // The clone copies only the pointers to these texts, so they must outlive both vectors; the
  // checks below compare addresses, not characters.
  static const char desc[] = "section one", xml[] = "id=\"1\"";
  src[1].description = desc;
  src[1].xml_descr = xml;
  src[1].times[0] = 1.5;
  src[1].times[7] = 0.25;
  src[1].count = 3;
  src[1].instr_id = 12;
  src[1].xml_element_id = 4;
  src[1].is_exclusive = 1;
  src[1].data[2] = {17, 7, 2, "LONG", "SHORT", 1234, 99};

  korv_event_vector copy = nullptr;
  int copy_len = 0;
  ASSERT_EQ(clone_event_vector(&copy, &copy_len, 0, src, src_len), 0);
  ASSERT_EQ(copy_len, 2);
  EXPECT_EQ(copy[1].description, desc);
  EXPECT_EQ(copy[1].xml_descr, xml);
  EXPECT_EQ(copy[1].times[0], 1.5);
  EXPECT_EQ(copy[1].times[7], 0.25);
  EXPECT_EQ(copy[1].count, 3);
  EXPECT_EQ(copy[1].instr_id, 12);
  EXPECT_EQ(copy[1].xml_element_id, 4);
  EXPECT_EQ(copy[1].is_exclusive, 1);
  // Separate counter blocks are what allows each vector to be freed on its own.
  EXPECT_NE(copy[1].data, src[1].data);
  const korv_event_info &c = copy[1].data[2];
  EXPECT_EQ(c.event_id, 17);
  EXPECT_EQ(c.group_id, 7);
  EXPECT_EQ(c.group_pos, 2);
  EXPECT_STREQ(c.name, "LONG");
  EXPECT_STREQ(c.short_name, "SHORT");
  EXPECT_EQ(c.value, 1234);
  EXPECT_EQ(c.start_value, 99);

  // Appending a clone, then freeing the copy, leaves the source intact.
  ASSERT_EQ(clone_event_vector(&copy, &copy_len, KORV_INIT_KEEP_APPEND, src, 1), 0);
  EXPECT_EQ(copy_len, 3);
  // Cloning zero items succeeds and leaves the length at 3.
  EXPECT_EQ(clone_event_vector(&copy, &copy_len, KORV_INIT_KEEP_APPEND, src, 0), 0);
  EXPECT_EQ(copy_len, 3);
  free_event_vector(&copy, copy_len);
  EXPECT_EQ(src[1].data[2].value, 1234);
  EXPECT_EQ(src[0].data[3].group_id, 2);

  // A failed counter copy leaves the items reached counted, the failed one without counters.
  fail_after_allocations(1);
  EXPECT_EQ(clone_event_vector(&copy, &copy_len, 0, src, src_len),
            KORV_ERROR_CODE(KORV_ERR_VECTOR_ALLOC, ENOMEM));
  fail_after_allocations(-1);
  EXPECT_EQ(copy_len, 1);
  EXPECT_EQ(copy[0].data, nullptr);
  free_event_vector(&copy, copy_len);
  free_event_vector(&src, src_len);
}

TEST(StatusHelpers, NumbersFilesAndContexts) {
  struct {
    const char *s;
    // Signs and blanks are refused by both functions. The comma variant needs a leading digit but
    // lets a doubled comma through, matching the list parser, which reads the gap as group 0.
    int number, number_or_commas;
  } texts[] = {{"", 0, 0}, {"12a", 0, 0}, {"42", 1, 1}, {",1", 0, 0}, {"1,2", 0, 1},
               {"1,,2", 0, 1}, {"7 ", 0, 0}, {"-1", 0, 0}};
  for (const auto &t : texts) {
    EXPECT_EQ(is_number(t.s), t.number) << '"' << t.s << '"';
    EXPECT_EQ(is_number_or_commas(t.s), t.number_or_commas) << '"' << t.s << '"';
  }
  // This path leads to a directory, so existence is enough; it need not be a regular file.
  EXPECT_EQ(korv_fileExists("/proc/self"), 1);
  EXPECT_EQ(korv_fileExists("/nonexistent/zeltk"), 0);

  struct {
    // Only the low bits choose the name: 0x403 reads as 3. Adding 8 to 1 through 4 gives the MX
    // names, but 8 alone has none.
    int context;
    const char *name;
  } names[] = {{1, "KORVTHREAD_CONTEXT"},     {2, "KORVPROCESS_CONTEXT"},
               {3, "KORVGROUP_CONTEXT"},      {4, "KORVSYSTEM_CONTEXT"},
               {9, "KORVTHREAD_MX_CONTEXT"},  {10, "KORVPROCESS_MX_CONTEXT"},
               {11, "KORVGROUP_MX_CONTEXT"},  {12, "KORVSYSTEM_MX_CONTEXT"},
               {0x403, "KORVGROUP_CONTEXT"},  {0, "unknown context"},
               {5, "unknown context"},        {8, "unknown context"}};
  for (const auto &n : names) EXPECT_STREQ(get_context_name(n.context), n.name) << n.context;
}

TEST(StatusLayout, FlagBitsInOrder) {
  korv_flags f;
  std::memset(&f, 0, sizeof f);
  f.is_initialized = 1;
  f.use_mutex = 1;
  f.inherit = 1;
  uint32_t word;
  // Copying the bytes reads the bit-fields as one word without an aliasing violation. Bits 0, 7
  // and 12 give 1 + 128 + 4096 = 0x1081, so inserting or moving a flag before any of them changes
  // the word.
  std::memcpy(&word, &f, sizeof word);
  EXPECT_EQ(word, (1u << 0) | (1u << 7) | (1u << 12));
}

}  // namespace
