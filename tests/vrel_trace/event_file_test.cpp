// The binary event file ("iot") of traced opens over ulvan doing real I/O, read back byte by
// byte against its layout: header, value tables, the chain of table descriptions with the
// event definitions, the chain of open-information records with their summary blocks, and
// the events in between.
#include <barrier>
#include <thread>

#include "event_reader.h"
#include "pf_page_event.h"
#include "trace_fixture.h"

using namespace trace_test;

// Two opens of one event-file name in a process: the second appends only its two
// descriptions and its open information, and both chains link them up.
TEST(VrelTraceEventFile, LayoutOfTwoOpensByteByByte) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "*.dat[trace/events=ev/sizeevents]"}}, [] {
    char buf[16] = "0123456789";
    int fd = open_rw("a.dat");
    if (VREL_write(fd, buf, 10) != 10 || VREL_pread64(fd, buf, 4, 2) != 4) return 2;
    pf_page_event page{17, 1.5f, 2.5f, 4096, 4096};
    if (VREL_fcntl(fd, 4106, &page) != 1) return 3;
    if (VREL_close(fd) != 0) return 4;
    fd = open_rw("b.dat");
    if (VREL_write(fd, buf, 3) != 3) return 5;
    return VREL_close(fd);
  });
  Reader r{slurp(dir / "zeltk.vrel.ev.iot")};
  ASSERT_GT(r.b.size(), 24u);

  // Header.
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.u8(), 'A');
  EXPECT_EQ(r.u8(), 0);
  EXPECT_EQ(r.u8(), 3);
  const int32_t open_count = r.i32(), first_open = r.i32(), last_open = r.i32();
  const int32_t first_member = r.i32(), last_member = r.i32();
  EXPECT_EQ(open_count, 2);

  // Value tables.
  const char *const tables[3] = {"file name", "module position", "I/O event"};
  const uint8_t maxes[3] = {127, 127, 31};
  for (int level = 0; level < 3; ++level) {
    EXPECT_EQ(r.u8(), 2);
    EXPECT_EQ(r.u8(), level);
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.u8(), maxes[level]);
    EXPECT_EQ(r.text(), tables[level]);
  }
  EXPECT_EQ(first_member, static_cast<int32_t>(r.at));

  // First open: its two descriptions, the nine event definitions, its open information.
  std::vector<Desc> descs;
  for (int i = 0; i < 11; ++i) descs.push_back(read_desc(r));
  EXPECT_EQ(descs[0].level, 0);
  EXPECT_EQ(descs[0].ival, 0);
  EXPECT_EQ(descs[0].name, "a.dat");
  EXPECT_EQ(descs[1].level, 1);
  EXPECT_TRUE(matches(descs[1].name, "^vrel_trace_even <-> ulvan$")) << descs[1].name;
  const char *const events[9] = {"read",      "preread",          "write",
                                 "aread",     "awrite",           "page info",
                                 "locked page info", "size changes", "open info"};
  const uint8_t ivals[9] = {0, 10, 1, 2, 3, 17, 25, 15, 20};
  const uint8_t ncols[9] = {7, 14, 7, 14, 14, 5, 5, 6, 5};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(descs[2 + i].level, 2);
    EXPECT_EQ(descs[2 + i].ival, ivals[i]);
    EXPECT_EQ(descs[2 + i].name, events[i]);
    EXPECT_EQ(descs[2 + i].nentry, ncols[i]) << events[i];
  }
  EXPECT_EQ(descs.at(9).columns.at(5), std::make_pair(std::string("0"), uint8_t{9}));
  EXPECT_EQ(descs.at(10).columns.at(4), std::make_pair(std::string("skip"), uint8_t{15}));
  for (size_t i = 0; i + 1 < descs.size(); ++i) EXPECT_EQ(descs[i].next, descs[i + 1].pos);

  OpenInfo a = read_open(r);
  EXPECT_EQ(first_open, a.pos);
  EXPECT_EQ(a.n, 0);
  EXPECT_TRUE(matches(a.name, "^a\\.dat \\[\\d\\d:\\d\\d:\\d\\d  \\d\\d-\\d\\d-\\d{4}\\]$")) << a.name;

  // Events of the first open: write, its size event, the positioned read, the page event,
  // then the size event of the close.
  auto head = [&](uint8_t n, uint8_t type) {
    EXPECT_EQ(r.u8(), 4);
    EXPECT_EQ(r.u8(), n);
    EXPECT_EQ(r.u8(), n);
    EXPECT_EQ(r.u8(), type);
  };
  head(0, 1);
  r.f32();
  r.f32();
  EXPECT_EQ(r.i64(), 0);
  EXPECT_EQ(r.i64(), 10);
  head(0, 15);
  r.at += 12;
  EXPECT_EQ(r.i64(), 0);
  EXPECT_EQ(r.i64(), 10);
  head(0, 0);
  r.at += 8;
  EXPECT_EQ(r.i64(), 2);
  EXPECT_EQ(r.i64(), 4);
  head(0, 17);
  EXPECT_EQ(r.f32(), 1.5f);
  EXPECT_EQ(r.f32(), 2.5f);
  EXPECT_EQ(r.i64(), 4096);
  EXPECT_EQ(r.i64(), 4096);
  head(0, 15);
  r.at += 12;
  EXPECT_EQ(r.i64(), 10);
  EXPECT_EQ(r.i64(), 10);

  // Second open: only its two descriptions, linked behind the last event definition.
  Desc b0 = read_desc(r), b1 = read_desc(r);
  EXPECT_EQ(descs.back().next, b0.pos);
  EXPECT_EQ(b0.next, b1.pos);
  EXPECT_EQ(b1.next, 0);
  EXPECT_EQ(last_member, b1.pos);
  EXPECT_EQ(b0.name, "b.dat");
  EXPECT_EQ(b0.ival, 1);
  OpenInfo b = read_open(r);
  EXPECT_EQ(a.next, b.pos);
  EXPECT_EQ(b.next, -1);
  EXPECT_EQ(last_open, b.pos);
  EXPECT_EQ(b.n, 1);
  head(1, 1);
  r.at += 24;
  head(1, 15);
  r.at += 28;
  head(1, 15);
  r.at += 28;
  EXPECT_EQ(r.at, r.b.size());

  // The summary blocks were rewritten at close with the final counts.
  const std::vector<std::pair<std::string, int32_t>> want_a = {
      {"read", 1},  {"preread", 0},   {"write", 1},         {"aread", 0},
      {"awrite", 0}, {"page info", 1}, {"persistent page", 0}, {"size change", 2}};
  EXPECT_EQ(a.counts, want_a);
  EXPECT_EQ(b.counts[2], std::make_pair(std::string("write"), 1));
}

// Without size events no type-15 entry is written; an open without "events" writes no file;
// two event files used in turn number their opens with the one counter of the process, so
// that no two opens of one file share a number.
TEST(VrelTraceEventFile, SizeEventsOptionAndNumbering) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "*.e[trace/events=one]*.f[trace/events=two]*.dat[trace]"}}, [] {
    char buf[4] = {};
    for (const char *name : {"a.e", "b.f", "c.e", "d.f", "e.f", "f.dat"}) {
      int fd = open_rw(name);
      if (VREL_write(fd, buf, 4) != 4 || VREL_close(fd) != 0) return 2;
    }
    return 0;
  });
  Reader one{slurp(dir / "zeltk.vrel.one.iot")}, two{slurp(dir / "zeltk.vrel.two.iot")};
  EXPECT_EQ(open_numbers(one), (std::vector<int>{0, 2}));
  EXPECT_EQ(open_numbers(two), (std::vector<int>{1, 3, 4}));
  two.at = 4;
  EXPECT_EQ(two.i32(), 3);  // open_count
  // The descriptions of each open carry its number.
  two.at = 16;
  std::vector<int> ivals;
  for (int32_t at = two.i32(); at != 0 && ivals.size() < 100;) {
    two.at = static_cast<size_t>(at);
    const Desc d = read_desc(two);
    if (d.level == 0) ivals.push_back(d.ival);
    at = d.next;
  }
  EXPECT_EQ(ivals, (std::vector<int>{1, 3, 4}));
  one.at = 12;
  one.at = static_cast<size_t>(one.i32());
  OpenInfo c = read_open(one);
  EXPECT_EQ(c.counts.back(), std::make_pair(std::string("size change"), 0));
  // Only the write event follows the last summary block: no size events.
  ASSERT_EQ(one.at + 28, one.b.size());
  EXPECT_EQ(static_cast<uint8_t>(one.b[one.at + 3]), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "zeltk.vrel.iot"));
}

// Truncation changes the size, never the position: a truncate that grows the file records no
// size event and leaves the next write where the last one ended; shrinking records one.
TEST(VrelTraceEventFile, SizeEventsOfWritesAndTruncates) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "*.dat[trace/events=ev/sizeevents]"}}, [] {
    int fd = open_rw("a.dat");
    if (VREL_write(fd, "abcd", 4) != 4 || VREL_ftruncate64(fd, 100) != 0) return 2;
    if (VREL_write(fd, "e", 1) != 1 || VREL_ftruncate64(fd, 50) != 0) return 3;
    if (VREL_write(fd, "f", 1) != 1 || VREL_ftruncate64(fd, 2) != 0) return 4;
    if (VREL_write(fd, "g", 1) != 1) return 5;  // at 6, beyond the end: the file grows to 7
    return VREL_close(fd);
  });
  Reader r{slurp(dir / "zeltk.vrel.ev.iot")};
  r.at = 12;
  r.at = static_cast<size_t>(r.i32());
  read_open(r);
  std::vector<std::string> events;
  while (r.at + 4 <= r.b.size()) {
    r.at += 3;
    const uint8_t type = r.u8();
    if (type == 15) {
      r.at += 12;
      const int64_t from = r.i64(), to = r.i64();
      events.push_back("size " + std::to_string(from) + "->" + std::to_string(to));
    } else {
      r.at += 8;
      const int64_t offset = r.i64(), n = r.i64();
      events.push_back(std::to_string(type) + " " + std::to_string(offset) + "+" + std::to_string(n));
    }
  }
  const std::vector<std::string> want = {"1 0+4", "size 0->4",  "1 4+1",     "size 100->50",
                                         "1 5+1", "size 50->2", "1 6+1",     "size 2->7",
                                         "size 7->7"};
  EXPECT_EQ(events, want);
  EXPECT_EQ(r.at, r.b.size());
  EXPECT_EQ(slurp(dir / "a.dat"), std::string("ab\0\0\0\0g", 7));
}

// Opens that share an event file write in turn: each entry lands where it was made, before
// what a later open adds (its descriptions, its open information), and a file still open at
// exit keeps the events made until then.
TEST(VrelTraceEventFile, EntriesOfOpensInTurnAndAtExit) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "*.dat[trace/events=ev]"}}, [] {
    const int a = open_rw("a.dat");
    if (VREL_write(a, "1", 1) != 1) return 2;
    const int b = open_rw("b.dat");
    if (VREL_write(b, "22", 2) != 2 || VREL_write(a, "333", 3) != 3) return 3;
    if (VREL_close(b) != 0) return 4;
    return VREL_write(a, "4444", 4) == 4 ? 0 : 5;  // a.dat stays open until the exit
  });
  Reader r{slurp(dir / "zeltk.vrel.ev.iot")};
  r.at = 16;
  r.at = static_cast<size_t>(r.i32());  // the first description
  std::vector<std::string> entries;
  while (r.at < r.b.size() && entries.size() < 100) {
    const uint8_t code = static_cast<uint8_t>(r.b[r.at]);
    if (code == 3) {
      const Desc d = read_desc(r);
      if (d.level < 2) entries.push_back("desc " + std::to_string(d.level) + " " + d.name);
      continue;
    }
    ASSERT_EQ(code, 4) << "at " << r.at;
    if (static_cast<uint8_t>(r.b[r.at + 3]) == 20) {
      const OpenInfo o = read_open(r);
      entries.push_back("open " + std::to_string(o.n));
      continue;
    }
    r.at += 1;
    const uint8_t n = r.u8();
    r.at += 10;
    const int64_t offset = r.i64(), bytes = r.i64();
    entries.push_back("write " + std::to_string(n) + " " + std::to_string(offset) + "+" +
                      std::to_string(bytes));
  }
  const std::vector<std::string> want = {
      "desc 0 a.dat", "desc 1 vrel_trace_even <-> ulvan", "open 0",        "write 0 0+1",
      "desc 0 b.dat", "desc 1 vrel_trace_even <-> ulvan", "open 1",        "write 1 0+2",
      "write 0 1+3",  "write 0 4+4"};
  EXPECT_EQ(entries, want);
  EXPECT_EQ(r.at, r.b.size());
}

// The times of the events lie on the library's clock (rtc_vrel), also once the module reads
// them from the processor's counter: a read made after a good quarter second of requests has
// its start and end between two readings of rtc_vrel taken around it.
TEST(VrelTraceEventFile, EventTimesFollowTheLibrarysClock) {
  TempDir dir;
  run_ok(dir, {{"VREL_FILES", "*.dat[trace/events=ev]"}}, [] {
    char buf[64] = {};
    const int fd = open_rw("a.dat");
    if (VREL_write(fd, buf, sizeof buf) != 64) return 2;
    for (const double until = rtc_vrel() + 0.4; rtc_vrel() < until;)
      if (VREL_pread64(fd, buf, 8, 0) != 8) return 3;
    const double before = rtc_vrel();
    if (VREL_pread64(fd, buf, 16, 8) != 16) return 4;
    const double after = rtc_vrel();
    FILE *f = fopen("clock.txt", "w");
    fprintf(f, "%.9f %.9f\n", before, after);
    fclose(f);
    return VREL_close(fd);
  });
  double before = 0, after = 0;
  ASSERT_EQ(sscanf(slurp(dir / "clock.txt").c_str(), "%lf %lf", &before, &after), 2);
  // The last read event: 28 bytes, before the size event of the close (no size events here).
  const std::string b = slurp(dir / "zeltk.vrel.ev.iot");
  ASSERT_GE(b.size(), 28u);
  Reader r{b, b.size() - 28};
  EXPECT_EQ(r.u8(), 4);
  r.at += 2;
  EXPECT_EQ(r.u8(), 0);  // read
  const float start = r.f32(), delta = r.f32();
  EXPECT_EQ(r.i64(), 8);
  EXPECT_EQ(r.i64(), 16);
  const double slack = 1e-4;  // the float's rounding and the tie between the two clocks
  EXPECT_GE(start, before - slack);
  EXPECT_GE(delta, 0.0f);
  EXPECT_LE(start + delta, after + slack);
}

// Threads released together on one traced descriptor for longer than the clock takes to tie
// itself to rtc_vrel again: every request is counted once and has its one event, whole.
TEST(VrelTraceEventFile, ThreadsSharingADescriptor) {
  TempDir dir;
  constexpr int kThreads = 4;
  run_ok(dir, {{"VREL_FILES", "*.dat[trace/events=ev]"}}, [] {
    const int fd = open_rw("a.dat");
    char block[4096] = {};
    if (VREL_write(fd, block, sizeof block) != 4096) return 2;
    std::barrier start(kThreads);
    std::atomic<long> calls{0};
    std::atomic<bool> failed{false};
    const double until = rtc_vrel() + 1.4;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        char buf[64];
        start.arrive_and_wait();
        while (rtc_vrel() < until) {
          if (VREL_pread64(fd, buf, 64, 64 * i) != 64) failed = true;
          calls.fetch_add(1);
        }
      });
    for (std::thread &t : threads) t.join();
    FILE *f = fopen("calls.txt", "w");
    fprintf(f, "%ld\n", calls.load());
    fclose(f);
    return failed ? 3 : VREL_close(fd);
  });
  const long calls = std::stol(slurp(dir / "calls.txt"));
  ASSERT_GT(calls, 0);
  const std::string stats = stats_file(dir);
  EXPECT_TRUE(matches(stats, "\n  read +" + std::to_string(calls) + " [^\n]* " +
                                 std::to_string(calls * 64) + " == +" + std::to_string(calls * 64) +
                                 " +64 +64\n"))
      << stats.substr(stats.find("Trace close"));
  // After the open information: the write, then one read event per call.
  Reader r{slurp(dir / "zeltk.vrel.ev.iot")};
  r.at = 12;
  r.at = static_cast<size_t>(r.i32());
  read_open(r);
  long reads = 0;
  while (r.at + 28 <= r.b.size()) {
    EXPECT_EQ(r.u8(), 4);
    r.at += 2;
    const uint8_t type = r.u8();
    r.at += 8;
    const int64_t offset = r.i64(), n = r.i64();
    if (type == 0) {
      ++reads;
      EXPECT_TRUE(offset % 64 == 0 && offset < 64 * kThreads && n == 64) << offset << " " << n;
    }
  }
  EXPECT_EQ(r.at, r.b.size());
  EXPECT_EQ(reads, calls);
}
