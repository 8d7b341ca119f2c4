// The front end's output files: the text conversions of its XML writer against printf, the
// bounded pool of descriptors, positions inside a file, and failures of the file system.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <limits>
#include <random>
#include <tuple>
#include <vector>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dispatch_records.h"
#include "output_file.h"
#include "temp_dir.h"
#include "text_format.h"

namespace {

using dyrn::FilePool;
using dyrn::Fixed;
using dyrn::Padded;

std::string printf_of(const char *format, double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string printf_of(const char *format, long long v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

TEST(TextFormat, NumbersAsPrintfWritesThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0,   -0.0,    1.5,     -2.25,   0.125,  0.0005,   2.675,
                           1e300, -1e-300, 123456789.123456789, 4.35e15,  nan,
                           -nan,  inf,     -inf,    std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min()};
  struct Form {
    const char *printf;
    int width, precision;
  } forms[] = {{"%f", 0, 6}, {"%15.3f", 15, 3}, {"%15.6f", 15, 6}, {"%8.2f", 8, 2}};
  for (double v : values)
    for (const Form &f : forms)
      EXPECT_EQ(dyrn::text_of(Fixed{v, f.width, f.precision}), printf_of(f.printf, v))
          << f.printf << " of " << v;
  const long long ints[] = {0, 7, -3, 42, 99999, -123456, 1LL << 40,
                            std::numeric_limits<long long>::min(),
                            std::numeric_limits<long long>::max()};
  for (long long v : ints) {
    EXPECT_EQ(dyrn::text_of(v), printf_of("%lld", v));
    EXPECT_EQ(dyrn::text_of(Padded{v, 10}), printf_of("%10lld", v));
    EXPECT_EQ(dyrn::text_of(Padded{v, 15}), printf_of("%15lld", v));
    EXPECT_EQ(dyrn::text_of(Padded{v, 4, true}), printf_of("%04lld", v));
  }
}

// The exact rounding of the fixed-point forms across magnitudes, on rounding ties (odd
// multiples of 2^-(precision+1) lie exactly between two outputs), next to them, and on
// values whose scaled product is rounded in the last bit.
TEST(TextFormat, FixedPointRoundsAsPrintfOnTiesAndAcrossMagnitudes) {
  std::mt19937_64 random(19);
  std::vector<double> values;
  for (int p : {2, 3, 6})
    for (int odd = 1; odd < 4000; odd += 2) {
      const double tie = std::ldexp(odd, -(p + 1));
      values.insert(values.end(), {tie, -tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e9)});
    }
  for (int i = 0; i < 20000; ++i) {
    const double magnitude = std::ldexp(1.0, static_cast<int>(random() % 80) - 30);
    values.push_back(magnitude * static_cast<double>(random() >> 11) * 0x1p-53);
    values.push_back(-static_cast<double>(random() % 100000000) / 1000.0);
    values.push_back(static_cast<double>(static_cast<float>(values.back())));
  }
  for (double v : values)
    for (auto [form, width, precision] : {std::tuple{"%f", 0, 6}, std::tuple{"%15.3f", 15, 3},
                                          std::tuple{"%8.2f", 8, 2}}) {
      const std::string ours = dyrn::text_of(Fixed{v, width, precision});
      ASSERT_EQ(ours, printf_of(form, v)) << form << " of " << std::hexfloat << v;
    }
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Twelve files through a pool of three descriptors, written in turns, appended and patched
// in place: every byte arrives, and no more than three descriptors are ever held.
TEST(FilePool, ManyFilesThroughFewDescriptors) {
  TempDir dir;
  FilePool pool(3);
  std::vector<std::unique_ptr<dyrn::OutputFile>> files;
  std::vector<std::string> want(12);
  const size_t before = open_descriptors();
  for (int i = 0; i < 12; ++i) {
    files.push_back(pool.create(dir.path + "/sub/f" + std::to_string(i),
                                FilePool::Create::kTruncate, "test"));
    ASSERT_TRUE(files.back()) << i;
    EXPECT_LE(pool.open_count(), 3u);
  }
  for (int round = 0; round < 200; ++round)
    for (int i = 0; i < 12; ++i) {
      const std::string line = std::to_string(i) + ":" + std::to_string(round) + "\n";
      files[i]->out() += line;
      files[i]->appended();
      want[i] += line;
      if (round % 50 == 0) {  // a positioned write forces the descriptor open
        ASSERT_TRUE(files[i]->write_at(0, "#", 1));
        want[i][0] = '#';
      }
      ASSERT_LE(pool.open_count(), 3u);
      ASSERT_LE(open_descriptors(), before + 3);
    }
  char first = 0;
  ASSERT_TRUE(files[5]->read_at(0, &first, 1));
  EXPECT_EQ(first, '#');
  files.clear();
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(fe_test::slurp(dir.path + "/sub/f" + std::to_string(i)), want[i]) << i;
  EXPECT_EQ(open_descriptors(), before);
}

// Records of a few lines each, as the XML files get them: the buffer never takes more room
// than the pool's limit (with thousands of files that room is most of the memory), and
// every byte still arrives.
TEST(FilePool, BufferStaysWithinTheLimitWhileRecordsArrive) {
  TempDir dir;
  FilePool pool(4);
  auto f = pool.create(dir.path + "/x", FilePool::Create::kTruncate, "test");
  ASSERT_TRUE(f);
  std::string want;
  for (int i = 0; i < 5000; ++i) {
    const size_t before = f->out().size();
    dyrn::cat(f->out(), "<ip task=\"", i, "\"     thread=\"main\">\n <d  id=\"1\" v=\"",
              Fixed{0.001 * i, 0, 6}, "\" />\n</ip>\n");
    want.append(f->out().view().substr(before));
    f->appended();
    ASSERT_LE(f->out().capacity(), pool.buffer_limit()) << "record " << i;
  }
  ASSERT_TRUE(f->flush());
  f.reset();
  EXPECT_EQ(fe_test::slurp(dir.path + "/x"), want);
}

TEST(FilePool, PositionsInsideTheFileOnly) {
  TempDir dir;
  FilePool pool(4);
  auto f = pool.create(dir.path + "/p", FilePool::Create::kTruncate, "test");
  ASSERT_TRUE(f);
  f->append("abcdef", 6);
  EXPECT_FALSE(f->write_at(7, "x", 1));  // would leave a hole
  EXPECT_TRUE(f->write_at(6, "gh", 2));  // at the end: extends
  EXPECT_TRUE(f->write_at(1, "B", 1));
  char buf[4];
  EXPECT_FALSE(f->read_at(6, buf, 4));   // past the end
  EXPECT_FALSE(f->read_at(~0ULL - 1, buf, 4));
  EXPECT_EQ(f->size(), 8u);
  f.reset();
  EXPECT_EQ(fe_test::slurp(dir.path + "/p"), "aBcdefgh");

  // Exclusive and private creation never take an existing name; private ones never follow
  // a link.
  std::ofstream(dir.path + "/taken") << "keep";
  errno = 0;
  EXPECT_FALSE(pool.create(dir.path + "/taken", FilePool::Create::kExclusive, "test"));
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(symlink((dir.path + "/target").c_str(), (dir.path + "/link").c_str()), 0);
  EXPECT_FALSE(pool.create(dir.path + "/link", FilePool::Create::kPrivate, "test"));
  EXPECT_NE(access((dir.path + "/target").c_str(), F_OK), 0);
  EXPECT_EQ(fe_test::slurp(dir.path + "/taken"), "keep");
}

// A file whose descriptor the pool had closed is found replaced under its name: the writes
// that were still buffered are not written into the other file, and the failure is said.
TEST(FilePool, ReplacedFileIsNotWrittenThrough) {
  TempDir dir;
  FilePool pool(1);
  auto a = pool.create(dir.path + "/a", FilePool::Create::kTruncate, "test");
  auto b = pool.create(dir.path + "/b", FilePool::Create::kTruncate, "test");  // closes a's
  ASSERT_TRUE(a && b);
  a->append("old", 3);
  std::ofstream(dir.path + "/other") << "other";
  ASSERT_EQ(rename((dir.path + "/other").c_str(), (dir.path + "/a").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(a->flush());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(a->failed());
  EXPECT_NE(err.find("7316-990 open " + dir.path + "/a failed. errno " + std::to_string(ESTALE)),
            std::string::npos) << err;
  a.reset();
  EXPECT_EQ(fe_test::slurp(dir.path + "/a"), "other");
}

// A file system that fills up: the file that cannot be written is reported once and drops
// what follows; nothing crashes, and a file on another file system goes on.
TEST(FilePool, FullFileSystemCostsOnlyTheFilesOnIt) {
  TempDir dir;
  const std::string small = dir.path + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  testing::internal::CaptureStderr();  // the child's messages too
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(77);  // no private mount namespace here
    FilePool pool(8);
    auto full = pool.create(small + "/f", FilePool::Create::kTruncate, "test");
    auto fine = pool.create(dir.path + "/g", FilePool::Create::kTruncate, "test");
    if (!full || !fine) _exit(2);
    const std::string block(4096, 'x');
    int failures = 0;
    for (int i = 0; i < 64; ++i) {  // 256 KiB into 64 KiB
      full->append(block.data(), block.size());
      fine->append(block.data(), block.size());
      failures += !full->flush();
    }
    _exit(full->failed() && failures > 0 && fine->flush() && fine->size() == 64 * 4096 ? 0 : 3);
  }
  int st = 0;
  const pid_t waited = waitpid(pid, &st, 0);
  ASSERT_EQ(waited, pid);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(WEXITSTATUS(st), 0) << err;
  EXPECT_EQ(fe_test::count(err, "7316-990 write " + small + "/f failed. errno 28."), 1u) << err;
  EXPECT_EQ(fe_test::slurp(dir.path + "/g").size(), 64u * 4096);
}

}  // namespace
