// Helpers of the trace-module tests: each case runs in a child process (the I/O library
// starts once per process), in a private directory, over the base module doing real I/O.
#ifndef ZELTK_TESTS_VREL_TRACE_FIXTURE_H
#define ZELTK_TESTS_VREL_TRACE_FIXTURE_H

#include <fcntl.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "../vrel_io/child.h"
#include "vrel.h"

namespace trace_test {

using vrel_test::ChildResult;
using vrel_test::Env;
using vrel_test::run_child;
using vrel_test::slurp;
using vrel_test::TempDir;

// The library's statistics file, where the text reports of the default options land.
inline std::string stats_file(const TempDir &dir) { return slurp(dir / "zeltk.vrel.txt"); }

inline int open_rw(const char *name) {
  return VREL_open64(name, O_CREAT | O_RDWR | O_TRUNC, 0644, nullptr);
}

// Runs body in a child with env and expects it to exit 0.
inline void run_ok(const TempDir &dir, const Env &env, const std::function<int()> &body) {
  ChildResult r = run_child(dir.path(), env, body);
  ASSERT_TRUE(r.exited && r.status == 0) << "status " << r.status << "\n" << r.out << r.err;
}

// The report of one open: from its heading line up to the end of its close line.
inline std::string report_block(const std::string &stats, const std::string &heading) {
  size_t at = stats.find(heading);
  if (at == std::string::npos) return "";
  size_t end = stats.find("\n  close", at);
  if (end == std::string::npos) return stats.substr(at);
  end = stats.find('\n', end + 1);
  return stats.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

inline bool matches(const std::string &text, const std::string &pattern) {
  return std::regex_search(text, std::regex(pattern));
}

}  // namespace trace_test

#endif
