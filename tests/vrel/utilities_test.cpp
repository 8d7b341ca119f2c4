// Integer parser, message set 8, guarded allocator, data patterns, system-call table and
// thread-function binding of libzeltvrel.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <regex>

#include "vrel_module.h"
#include "vrel_test_util.h"

using vrel_test::capture_stderr;

// Each row goes through both parsers: the checked one returns 1 or 0 and stores through the
// pointer, the other returns only the value. Suffixes are binary multiples applied after the base
// prefix and sign are read, so "-0x10k" is -(16 * 1024) = -16384.
TEST(StrToLong, ValuesAndErrors) {
  struct Case {
    const char *text;
    long value;
    bool ok;
  } cases[] = {
      {"4k", 4096, true},
      {"1m", 1048576, true},
      {"2gb", 1L << 31, true},
      {"-0x10k", -16384, true},
      {"010", 8, true},
      {"0", 0, true},
      {"64K", 65536, true},
      {"1kb", 1024, true},
      {"1KB", 1024, true},
      {"+5", 5, true},
      {"-", 0, true},
      {"", 0, true},
      {"8t", 1L << 43, true},
      {"0x7fffffffffffffff", LONG_MAX, true},
      {"-0x8000000000000000", LONG_MIN, true},
      {"0xFF", 0, false},
      {"1.5m", 0, false},
      {"1b", 0, false},
      {"12x", 0, false},
      {"0x8000000000000000", 0, false},  // one past the largest value
      {"16777216t", 0, false},           // 2^64
      {"99999999999999999999", 0, false},
      {"09", 0, false},  // 9 is no octal digit
  };
  vrel_test::StatsCapture stats;
  for (const Case &c : cases) {
    // The start value -7 appears in no row, so a parser that left v untouched would fail even
    // where 0 is expected. A rejected text must store 0.
    long v = -7;
    EXPECT_EQ(_vrel_str_to_long_checked(c.text, &v), c.ok ? 1 : 0) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(VREL_str_to_long(c.text), c.value) << c.text;
  }
  EXPECT_NE(stats.text().find("VREL Error : bad integer value 1.5m\n"), std::string::npos);
  // A lone sign and an empty text count as a valid 0, so they must leave no complaint in the
  // stream.
  EXPECT_EQ(stats.text().find("bad integer value -\n"), std::string::npos);
}

TEST(StrToLong, BadValueGoesToStandardErrorWithoutStatisticsStream) {
  FILE *saved = VREL_file;
  // Without a statistics stream the message has to fall back to standard error. The saved pointer
  // is put back because VREL_file is shared with the other tests.
  VREL_file = nullptr;
  std::string err = capture_stderr([] { EXPECT_EQ(VREL_str_to_long("0xFF"), 0); });
  VREL_file = saved;
  EXPECT_EQ(err, "7316-859 VREL Error : bad integer value 0xFF\n");
}

TEST(StrToLong, Vector) {
  long v[4];
  EXPECT_EQ(VREL_str_to_long_vector("-1:0x7fffffffffffffff", v, 2), 2);
  EXPECT_EQ(v[0], -1);
  EXPECT_EQ(v[1], LONG_MAX);
  // An empty field between colons is an element of value 0, so this list has three. Nothing in
  // this test has set v[3] before, so the 0 expected there must come from this call, which clears
  // the unused tail.
  EXPECT_EQ(VREL_str_to_long_vector("1::3", v, 4), 3);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[2], 3);
  EXPECT_EQ(v[3], 0);
  // A colon at the end opens no further element, unlike the empty field in the middle of "1::3".
  EXPECT_EQ(VREL_str_to_long_vector("1:2:", v, 4), 2);
  EXPECT_EQ(VREL_str_to_long_vector("1:2:3:4:5:6", v, 4), 4);  // the array bounds the list
  EXPECT_EQ(v[3], 4);
  EXPECT_EQ(VREL_str_to_long_vector(nullptr, v, 4), 0);
  EXPECT_EQ(VREL_str_to_long_vector("", v, 4), 0);
}

TEST(Messages, BuiltInTexts) {
  EXPECT_STREQ(getmsg_zeltk_vrel(16), "7316-859 VREL Error : bad integer value %1$s\n");
  EXPECT_STREQ(getmsg_zeltk_vrel(1), "SCK_Finalize : after  close(%1$d)\n");
  // Numbers 3 and 26 are in range but have no text, so they give an empty string, while 0 and 58
  // lie outside the range and give a text naming the bad index.
  EXPECT_STREQ(getmsg_zeltk_vrel(3), "");
  EXPECT_STREQ(getmsg_zeltk_vrel(26), "");
  EXPECT_STREQ(getmsg_zeltk_vrel(57), "7316-900 Unused");
  EXPECT_STREQ(getmsg_zeltk_vrel(58),
               "getmsg_zeltk_vrel: Bad msg index(58) for msg cat zeltk set vrel.");
  EXPECT_STREQ(getmsg_zeltk_vrel(0),
               "getmsg_zeltk_vrel: Bad msg index(0) for msg cat zeltk set vrel.");
  // Every numbered text carries 7316- and 843 + n.
  for (int n = 8; n <= 57; ++n) {
    if (n == 26) continue;
    char prefix[16];
    // For n = 57 this gives "7316-900 ", nine characters with the blank, which is the length
    // compared below.
    snprintf(prefix, sizeof prefix, "7316-%03d ", 843 + n);
    EXPECT_EQ(strncmp(getmsg_zeltk_vrel(n), prefix, 9), 0) << n;
  }
}

TEST(Messages, SourceFileHoldsTheBuiltInTexts) {
  // The catalog source and the built-in table must not drift apart.
  std::string msg = vrel_test::read_file(VREL_MSG_FILE);
  std::regex line("^([0-9]+) \"(.*)\"$");
  std::map<int, std::string> texts;
  std::istringstream in(msg);
  std::string l;
  bool in_set = false;
  while (std::getline(in, l)) {
    // The flag is never cleared, so numbered lines from here to the end of the file are taken as
    // set 8.
    if (l == "$set 8") in_set = true;
    std::smatch m;
    if (in_set && std::regex_match(l, m, line)) {
      // The source spells a newline as backslash and n, while the built-in texts hold the real
      // character, so the two are converted before comparing.
      std::string t = std::regex_replace(m[2].str(), std::regex("\\\\n"), "\n");
      texts[std::stoi(m[1])] = t;
    }
  }
  ASSERT_EQ(texts.size(), 55u);  // 57 texts, 3 and 26 have none
  for (const auto &[n, t] : texts) EXPECT_EQ(t, getmsg_zeltk_vrel(n)) << n;
}

TEST(Messages, CatalogOverridesABuiltInText) {
  vrel_test::TempDir dir;
  vrel_test::write_file(dir / "over.msg", "$set 8\n$quote \"\n16 \"OVERRIDDEN %1$s\\n\"\n");
  std::string cmd = std::string(VREL_GENCAT) + " " + (dir / "zeltk.cat") + " " + (dir / "over.msg");
  ASSERT_EQ(system(cmd.c_str()), 0);
  // The catalog is opened once per process: look the texts up in a fresh program.
  auto text = [&](int n) {
    // NLSPATH is set for the child only. The C library replaces %N with the catalog name, which
    // leads to the zeltk.cat generated above.
    std::string cmd = "NLSPATH='" + dir.path + "/%N' VREL_HELPER_MSG=" + std::to_string(n) + " " +
                      VREL_ARGS_HELPER;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    for (size_t k; (k = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, k);
    pclose(p);
    return out;
  };
  EXPECT_EQ(text(16), "OVERRIDDEN %1$s\n");
  EXPECT_EQ(text(17), getmsg_zeltk_vrel(17));  // not in that catalog: the built-in text
}

TEST(GuardedAllocator, AllocatesAndRefuses) {
  char *p = static_cast<char *>(vrel_malloc(10));
  ASSERT_NE(p, nullptr);
  // Filling all ten requested bytes must not disturb the trailer, or the vrel_free of p below
  // would end the process.
  memset(p, 'x', 10);
  auto *z = static_cast<unsigned char *>(vrel_calloc(4, 8));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
  EXPECT_EQ(vrel_malloc(0), nullptr);
  EXPECT_EQ(vrel_calloc(0, 4), nullptr);
  EXPECT_EQ(vrel_calloc(65536, 65536), nullptr);  // n * size overflows
  // The product 4294967294 would still fit in 32 unsigned bits, yet it is refused too.
  EXPECT_EQ(vrel_calloc(INT_MAX, 2), nullptr);
  EXPECT_EQ(vrel_free(nullptr, __FILE__, __LINE__), 0);
  EXPECT_EQ(vrel_free(z, __FILE__, __LINE__), 0);
  EXPECT_EQ(vrel_free(p, __FILE__, __LINE__), 0);
  // The chain is shared by the whole process, so the zero counts hold only once p and z are freed
  // and no earlier test has left a block allocated.
  std::string err = capture_stderr([] { vrel_malloc_check("check ", 1); });
  EXPECT_NE(err.find("vrel malloc : check  : active chain length=0 active_count=0"),
            std::string::npos)
      << err;
}

TEST(GuardedAllocatorDeathTest, OverwrittenTrailerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The overwrite is noticed only when the block is freed. The statement runs in a child process,
  // so the damaged block never enters this process's chain.
  EXPECT_EXIT(
      {
        char *p = static_cast<char *>(vrel_malloc(16));
        p[16] = 0x55;  // one byte into the trailer
        vrel_free(p, "f.c", 7);
      },
      testing::ExitedWithCode(255), "vrel malloc corruption : .* this->len=16");
}

TEST(GuardedAllocatorDeathTest, BlockNotInTheChainIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static char foreign[64];
        vrel_free(foreign + 32, "f.c", 9);
      },
      testing::ExitedWithCode(255), "f.c:9 free : error free\\(ptr=");
  EXPECT_EXIT(
      {
        char *p = static_cast<char *>(vrel_malloc(16));
        vrel_free(p, "f.c", 1);
        vrel_free(p, "f.c", 2);  // twice
      },
      testing::ExitedWithCode(255), "f.c:2 free : error");
}

TEST(DataPattern, WritesAndChecks) {
  alignas(16) unsigned char buf[64];
  EXPECT_EQ(VREL_encode_data('w', buf, 7, sizeof buf, 3, 2), 1);
  EXPECT_EQ(VREL_encode_data('r', buf, 7, sizeof buf, 3, 2), 1);
  // A record is four 32-bit integers, so index 9 = 2 * 4 + 1 is the second integer of record 2. It
  // shows up as the third number in the output below.
  reinterpret_cast<int32_t *>(buf)[9] = 99;  // record 2, field "record number"
  testing::internal::CaptureStdout();
  EXPECT_EQ(VREL_encode_data('r', buf, 7, sizeof buf, 3, 2), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "ENCODE : bad data : recieved f,b,w,c  0x0007        3       99        2\n"
            "ENCODE : should be                    0x0007        3        2        2\n");
  // Records take 16 bytes, so a length of 15 leaves nothing to compare and the check succeeds.
  EXPECT_EQ(VREL_encode_data('r', buf, 7, 15, 3, 2), 1);  // no whole record
}

TEST(Clock, StartsAtZeroAndAdvances) {
  double first = rtc_vrel();
  double later = rtc_vrel();
  EXPECT_GE(first, 0.0);
  // Equality is allowed, since two calls in a row may read the same clock value.
  EXPECT_GE(later, first);
}

TEST(TaskId, FromTheEnvironment) {
  // Both variables are cleared first because the test may itself be started with them set. The
  // steps then show the order: neither gives 0, MP_CHILD alone is used, and MP_I_WORLD_RANK wins
  // over it.
  unsetenv("MP_I_WORLD_RANK");
  unsetenv("MP_CHILD");
  EXPECT_EQ(_vrel_get_taskid(), 0);
  setenv("MP_CHILD", "5", 1);
  EXPECT_EQ(_vrel_get_taskid(), 5);
  setenv("MP_I_WORLD_RANK", "3", 1);
  EXPECT_EQ(_vrel_get_taskid(), 3);
  unsetenv("MP_I_WORLD_RANK");
  unsetenv("MP_CHILD");
}

TEST(SystemCallTable, BindsByNameOnce) {
  VREL_kio_table t{};
  EXPECT_EQ(VREL_get_kio_ptrs(&t), &t);
  EXPECT_EQ(t.marker, VREL_KIO_MARKER);
  EXPECT_NE(t.open, nullptr);
  EXPECT_NE(t.pwrite64, nullptr);
  EXPECT_NE(t.getenv, nullptr);
  EXPECT_EQ(t.ffinfo, nullptr);  // no such call in the Linux C library
  EXPECT_NE(t.dlsym, nullptr);
  EXPECT_EQ(t.aio_found, 1);
  EXPECT_NE(t.aio_read, nullptr);
  // Never looked up: they keep their fallbacks.
  EXPECT_EQ(t.aio_fsync, &aio_fsync_unavailable);
  EXPECT_EQ(t.aio_nwait, &aio_nwait_unavailable);
  EXPECT_EQ(_VREL_kio_avail, 1);
  // A bound table is not bound again.
  t.open = nullptr;
  // The cleared open pointer would be filled again by a second binding. The enabled flag, in
  // contrast, must be reset to 0 even when the table is already bound.
  _VREL_aio_enabled = 1;
  VREL_get_kio_ptrs(&t);
  EXPECT_EQ(t.open, nullptr);
  EXPECT_EQ(_VREL_aio_enabled, 0);
  // The real calls work through the table.
  vrel_test::TempDir dir;
  std::string path = dir / "f";
  int fd = _vrel_kio()->open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  // Three bytes written at offset 5 make the file 5 + 3 = 8 bytes long, which fstat confirms.
  EXPECT_EQ(_vrel_kio()->pwrite64(fd, "abc", 3, 5), 3);
  struct stat st;
  EXPECT_EQ(_vrel_kio()->fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(_vrel_kio()->close(fd), 0);
}

TEST(SystemCallTable, FallbacksReportOnceAndSetErrno) {
  // The counter must start at 0 for the message to appear. Four fallback calls follow, so it ends
  // at 4, but only the first call prints.
  _first_aio_error = 0;
  std::string err = capture_stderr([] {
    errno = 0;
    EXPECT_EQ(aio_error64_unavailable(nullptr), -1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(aio_error_unavailable(nullptr), -1);
    EXPECT_EQ(errno, ENODEV);
    // The previous call left ENODEV behind, so errno is cleared to show that the 64-bit variant
    // does not touch it.
    errno = 0;
    EXPECT_EQ(aio_return64_unavailable(nullptr), -1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(aio_init_unavailable(nullptr), -1);
  });
  EXPECT_EQ(err, "7316-874 aio_error64: aio not enabled\n");
  EXPECT_EQ(_first_aio_error, 4);
}

TEST(ThreadFunctions, FoundInTheRunningProgram) {
  _vrel_check_pthreads(0);
  EXPECT_NE(pthread_once_ptr, nullptr);
  EXPECT_NE(pthread_mutex_lock_ptr, nullptr);
  EXPECT_EQ(app_is_threaded, 1);
  pthread_mutex_t m;
  EXPECT_EQ(_vrel_mutex_init(&m), 0);
  EXPECT_EQ(_vrel_lock(&m), 0);
  // The direct call bypasses the wrappers, so EBUSY proves that _vrel_lock took the real mutex and
  // did not merely return 0.
  EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);  // really taken
  EXPECT_EQ(_vrel_unlock(&m), 0);
  EXPECT_EQ(_vrel_lock(nullptr), 0);
  EXPECT_EQ(_vrel_thread_id(), static_cast<long>(pthread_self()));
}

TEST(EarlyMessages, BufferedUntilTheStatisticsFileAndBounded) {
  // A non-null VREL_error_buffer turns buffering on and marks where the next text goes. Base and
  // first byte are reset together so that earlier text is gone.
  VREL_error_buffer = VREL_error_buffer_base;
  VREL_error_buffer_base[0] = '\0';
  _vrel_message("first %d\n", 1);
  _vrel_message("%s", std::string(5000, 'x').c_str());
  _vrel_message("lost\n");
  // The write position is saved before null switches buffering off. With the buffer full it rests
  // on the closing null byte, the last byte of the array, so the third message is dropped.
  char *end = VREL_error_buffer;
  VREL_error_buffer = nullptr;
  std::string text(VREL_error_buffer_base);
  EXPECT_EQ(text.size(), sizeof VREL_error_buffer_base - 1);
  EXPECT_EQ(text.rfind("first 1\nxxx", 0), 0u);
  EXPECT_EQ(end, VREL_error_buffer_base + sizeof VREL_error_buffer_base - 1);
  // Inactive: straight to the statistics stream.
  vrel_test::StatsCapture stats;
  _vrel_message("direct %s\n", "line");
  EXPECT_EQ(stats.text(), "direct line\n");
}
