// The resource-usage item: contents from a real child's getrusage, position in the vector, and
// its text and XML blocks.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "korv_errors.h"
#include "korv_item_fixture.h"
#include "korv_report.h"
#include "korv_tables.h"

namespace {

// With 4096 bytes each these pages make 16 MiB, large enough to stand out from what a small
// process uses anyway.
constexpr int kPages = 4096;
constexpr int kSleeps = 20;

// In the order of the item's entries, which the tests below address by number: 0 is ru_maxrss, 3
// ru_minflt, 11 ru_nvcsw and 12 ru_nivcsw.
const char *const kFieldNames[] = {"ru_maxrss", "ru_ixrss",  "ru_idrss",    "ru_minflt", "ru_majflt",
                                   "ru_nswap",  "ru_inblock", "ru_oublock", "ru_msgsnd", "ru_msgrcv",
                                   "ru_nsignals", "ru_nvcsw", "ru_nivcsw"};

// A child that faults in kPages fresh pages and sleeps kSleeps times, then ends.
void run_known_child() {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const size_t len = static_cast<size_t>(kPages) * 4096;
    auto *p = static_cast<char *>(
        mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test program.
    if (p == MAP_FAILED) _exit(2);
    // An anonymous mapping has no memory behind it until it is touched. One write per page causes
    // the minor faults the test counts.
    for (size_t i = 0; i < len; i += 4096) p[i] = 1;
    // Each sleep gives up the processor, which counts as a voluntary context switch.
    for (int i = 0; i < kSleeps; ++i) usleep(1000);
    _exit(0);
  }
  int status = 0;
  // RUSAGE_CHILDREN covers only children that have ended and been waited for, so without this wait
  // the child's figures would be missing.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Frees the event vector at the end of the scope, also when an ASSERT leaves the test early. The
// length is read at that moment, so it must be kept in step with the pointer; the tests pass both
// to the calls that grow the vector.
struct Vector {
  korv_event_vector v = nullptr;
  int len = 0;
  ~Vector() { free_event_vector(&v, len); }
};

TEST(KorvGetrusage, ChildUsageOfKnownWork) {
  run_known_child();
  Vector vec;
  ASSERT_EQ(korv_getrusage(&vec.v, &vec.len, KORV_ARCH_SANDYBRIDGE, RUSAGE_CHILDREN), 0);
  struct rusage ru {};
  // No further child ends between the two queries, so the figures must agree exactly.
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);

  ASSERT_EQ(vec.len, 1);
  const korv_data_item &item = vec.v[0];
  ASSERT_EQ(item.num_data, KORV_RUSAGE_ENTRIES);
  for (int k = 0; k < KORV_RUSAGE_ENTRIES; ++k) EXPECT_STREQ(item.data[k].short_name, kFieldNames[k]);
  // The same figures getrusage gives, and within what the child's work explains.
  EXPECT_EQ(item.data[0].value, ru.ru_maxrss);
  EXPECT_EQ(item.data[3].value, ru.ru_minflt);
  EXPECT_EQ(item.data[11].value, ru.ru_nvcsw);
  EXPECT_EQ(item.data[12].value, ru.ru_nivcsw);
  // At least one fault for each page touched. The upper bound is loose because starting a child
  // causes faults of its own and RUSAGE_CHILDREN adds up all children waited for so far.
  EXPECT_GE(item.data[3].value, kPages);
  EXPECT_LT(item.data[3].value, kPages + 20000);
  // 4096 pages of 4 kilobytes are 16384 kilobytes, which were all resident at once.
  EXPECT_GE(item.data[0].value, kPages * 4);  // kilobytes
  EXPECT_GE(item.data[11].value, kSleeps);
  EXPECT_LT(item.data[11].value, kSleeps + 10000);
  EXPECT_DOUBLE_EQ(item.times[2], ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6);
  EXPECT_DOUBLE_EQ(item.times[3], ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6);
  EXPECT_GT(item.times[2] + item.times[3], 0.0);
}

TEST(KorvGetrusage, ItemGoesInFrontOfTheVector) {
  Vector vec;
  // The list "1,5" gives two items, one for each group. After the call they are expected one place
  // further back, with their group numbers and element ids unchanged.
  ASSERT_EQ(initialize_event_vector(&vec.v, &vec.len, KORV_INIT_NEW, 4, "1,5"), 0);
  vec.v[0].xml_element_id = 1;
  vec.v[1].xml_element_id = 2;
  ASSERT_EQ(korv_getrusage(&vec.v, &vec.len, KORV_ARCH_NEHALEM, RUSAGE_SELF), 0);
  ASSERT_EQ(vec.len, 3);
  // Taken after the call, since korv_getrusage receives the address of the vector pointer and may
  // replace the array.
  const korv_data_item &ru = vec.v[0];
  EXPECT_EQ(ru.group_type, KORV_GROUP_TYPE_RUSAGE);
  EXPECT_EQ(ru.instr_id, -1);
  EXPECT_EQ(ru.mpi_task_id, -1);
  EXPECT_EQ(ru.xml_element_id, 0);
  EXPECT_EQ(ru.count, 0);
  EXPECT_STREQ(ru.description, " ########  Resource Usage Statistics  ########  ");
  EXPECT_STREQ(ru.xml_descr,
               "label=\"rusage\" >\n  <extra_info>\n    rusage data for the master thread\n"
               "  </extra_info");
  EXPECT_EQ(vec.v[1].data[0].group_id, 1);
  EXPECT_EQ(vec.v[1].xml_element_id, 1);
  EXPECT_EQ(vec.v[2].data[3].group_id, 5);
  EXPECT_EQ(vec.v[2].xml_element_id, 2);
}

TEST(KorvGetrusage, NoProcessorGivesAnItemWithoutEntries) {
  Vector vec;
  // An architecture of 0 is not an error: an item is still added, but with no entries and another
  // description, so callers find the resource-usage item in front here too.
  ASSERT_EQ(korv_getrusage(&vec.v, &vec.len, 0, RUSAGE_SELF), 0);
  ASSERT_EQ(vec.len, 1);
  EXPECT_EQ(vec.v[0].num_data, 0);
  EXPECT_EQ(vec.v[0].xml_descr, nullptr);
  EXPECT_STREQ(vec.v[0].description, " ########  No Resource Usage Statistics  ########");
}

TEST(KorvGetrusage, FailureLeavesTheVectorAlone) {
  Vector vec;
  ASSERT_EQ(initialize_event_vector(&vec.v, &vec.len, KORV_INIT_NEW, 4, "2"), 0);
  // 12345 is no valid target for getrusage, which fails with EINVAL. That errno is expected as the
  // second part of the returned code.
  const int rc = korv_getrusage(&vec.v, &vec.len, KORV_ARCH_NEHALEM, 12345);
  EXPECT_EQ(rc, KORV_ERROR_CODE(KORV_ERR_GETRUSAGE, EINVAL));
  EXPECT_EQ(vec.len, 1);
  EXPECT_EQ(vec.v[0].data[0].group_id, 2);
}

TEST(ResourceUsageReports, TextBlockShowsTimesAndTheFourCountedFields) {
  Vector vec;
  ASSERT_EQ(korv_getrusage(&vec.v, &vec.len, KORV_ARCH_IVYBRIDGE, RUSAGE_SELF), 0);
  korv_data_item &ru = vec.v[0];
  ru.times[2] = 1.5;
  ru.times[3] = 0.25;
  // The four printed fields get the distinct values 11 to 14 and all others 9, so a printer that
  // picks the wrong index shows a 9 or a swapped number.
  const int64_t values[] = {9, 9, 9, 11, 12, 9, 9, 9, 9, 9, 9, 13, 14};
  for (int k = 0; k < KORV_RUSAGE_ENTRIES; ++k) ru.data[k].value = values[k];
  korv_stat st = make_status(KORV_ARCH_IVYBRIDGE);
  const std::string text = capture([&](FILE *f) {
    print_resource_utilization(&st, &ru, f);
    print_counter_values(&st, &ru, f);  // nothing for this item
    print_derived_metrics(&st, &ru, f);
  });
  EXPECT_EQ(text,
            " ########  Resource Usage Statistics  ########  \n\n"
            " Total amount of time in user mode            : 1.500000 seconds\n"
            " Total amount of time in system mode          : 0.250000 seconds\n"
            " Number of page faults without I/O activity   : 11\n"
            " Number of page faults with I/O activity      : 12\n"
            " Number of voluntary context switches         : 13\n"
            " Number of involuntary context switches       : 14\n"
            "\n #######  End of Resource Statistics  ########\n\n");

  korv_print_XML_control ctl{};
  ASSERT_EQ(korv_print_XML_control_init(&ru, &ctl), 0);
  const std::string xml = capture([&](FILE *f) {
    print_rusage_values_xml(&st, &ru, f, &ctl);
    print_counter_values_xml(&st, &ru, f, &ctl);  // nothing for this item
  });
  auto count = [&](const std::string &what) {
    int n = 0;
    for (size_t at = xml.find(what); at != std::string::npos; at = xml.find(what, at + 1)) ++n;
    return n;
  };
  // Two times and thirteen fields make fifteen definitions, and below just as many values.
  EXPECT_EQ(count("<datadef "), 2 + KORV_RUSAGE_ENTRIES);
  // Thirteen fields less the four shown in the text report. The other nine are still written but
  // marked as hidden.
  EXPECT_EQ(count("display=\"false\""), 9);
  EXPECT_EQ(count("<d id="), 2 + KORV_RUSAGE_ENTRIES);
  EXPECT_NE(xml.find("<datadef label=\"User time\" id=\"0\" listDisplay=\"true\" />"),
            std::string::npos);
  // The times take the ids 0 and 1 and the fields 2 to 14, so the last field has 14. That its
  // value is 14 as well comes from the numbers chosen above.
  EXPECT_NE(xml.find("<datadef label=\"ru_nivcsw\" id=\"14\" display=\"true\" />"),
            std::string::npos);
  EXPECT_NE(xml.find("<d id=\"1\" v=\"          0.250\" />"), std::string::npos);
  EXPECT_NE(xml.find("<d id=\"14\" v=\"             14\" />"), std::string::npos);
  EXPECT_NE(xml.find("label=\"rusage\" >\n  <extra_info>"), std::string::npos);
  korv_print_XML_control_free(&ctl);
}

TEST(ResourceUsageReports, NoProcessorPrintsOnlyItsDescription) {
  Vector vec;
  ASSERT_EQ(korv_getrusage(&vec.v, &vec.len, 0, RUSAGE_SELF), 0);
  korv_data_item &ru = vec.v[0];
  // User time is set and system time is zero. The text block shows neither without entries, while
  // the XML block defines the non-zero one and leaves out the other.
  ru.times[2] = 1.0;
  ru.times[3] = 0.0;
  korv_stat st = make_status(0);
  EXPECT_EQ(capture([&](FILE *f) { print_resource_utilization(&st, &ru, f); }),
            " ########  No Resource Usage Statistics  ########\n\n");
  korv_print_XML_control ctl{};
  ASSERT_EQ(korv_print_XML_control_init(&ru, &ctl), 0);
  // The item has no xml_descr, so the writer supplies the label "rusage" itself and there is no
  // extra_info part.
  EXPECT_EQ(capture([&](FILE *f) { print_rusage_values_xml(&st, &ru, f, &ctl); }),
            "  <ipdef>\n"
            "    <datadef label=\"User time\" id=\"0\" listDisplay=\"true\" />\n"
            "  </ipdef>\n"
            "  <ip task=\"0\" thread=\"0\" label=\"rusage\" >\n"
            "    <d id=\"0\" v=\"          1.000\" />\n"
            "  </ip>\n");
  korv_print_XML_control_free(&ctl);
}

}  // namespace
