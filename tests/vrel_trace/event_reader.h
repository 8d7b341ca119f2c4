// Reading the trace module's binary event file back in the tests: a little-endian reader, the
// table descriptions, the open-information records with their summary blocks, and the chain
// of opens that the header starts.
#ifndef ZELTK_TESTS_VREL_TRACE_EVENT_READER_H
#define ZELTK_TESTS_VREL_TRACE_EVENT_READER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace trace_test {

// A little-endian reader over the file's bytes.
struct Reader {
  std::string b;
  size_t at = 0;
  template <typename T>
  T get() {
    T v{};
    EXPECT_LE(at + sizeof v, b.size()) << "read past the end at " << at;
    if (at + sizeof v <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  uint8_t u8() { return get<uint8_t>(); }
  int32_t i32() { return get<int32_t>(); }
  int64_t i64() { return get<int64_t>(); }
  float f32() { return get<float>(); }
  std::string text() {
    const uint8_t n = u8();
    std::string s = b.substr(at, n);
    at += n;
    return s;
  }
};

struct Desc {
  int32_t pos;
  uint8_t level, ival, nentry, nformula, ncolor;
  int32_t next;
  std::string name;
  std::vector<std::pair<std::string, uint8_t>> columns;
};

inline Desc read_desc(Reader &r) {
  Desc d{};
  d.pos = static_cast<int32_t>(r.at);
  EXPECT_EQ(r.u8(), 3) << "table description at " << d.pos;
  d.level = r.u8();
  d.ival = r.u8();
  d.nentry = r.u8();
  d.next = r.i32();
  d.nformula = r.u8();
  d.ncolor = r.u8();
  d.name = r.text();
  for (int i = 0; i < d.nentry; ++i) {
    std::string name = r.text();
    uint8_t type = r.u8();
    if (type == 9) r.at += 3;
    d.columns.emplace_back(name, type);
  }
  for (int i = 0; i < d.nformula; ++i) {
    r.text();
    r.text();  // data: a length byte and that many bytes, as a text
  }
  r.at += 12u * d.ncolor;
  return d;
}

struct OpenInfo {
  int32_t pos, next;
  uint8_t n;
  std::string name;
  std::vector<std::pair<std::string, int32_t>> counts;  // summary: name, count
};

inline OpenInfo read_open(Reader &r) {
  OpenInfo o{};
  o.pos = static_cast<int32_t>(r.at);
  EXPECT_EQ(r.u8(), 4);
  o.n = r.u8();
  EXPECT_EQ(r.u8(), o.n);
  EXPECT_EQ(r.u8(), 20);
  r.f32();
  r.f32();
  o.next = r.i32();
  o.name = r.text();
  const size_t block = r.at;
  EXPECT_EQ(r.i64(), 146);
  EXPECT_EQ(r.i32(), 8);
  for (int i = 0; i < 8; ++i) {
    int32_t count = r.i32();
    r.f32();
    r.u8();
    o.counts.emplace_back(r.text(), count);
  }
  EXPECT_EQ(r.at - block, 154u);
  return o;
}

// Every open of a file, following the header's chain of open information.
inline std::vector<OpenInfo> read_opens(Reader r) {
  std::vector<OpenInfo> opens;
  r.at = 8;
  for (int32_t at = r.i32(); at != -1 && opens.size() < 100;) {
    r.at = static_cast<size_t>(at);
    opens.push_back(read_open(r));
    at = opens.back().next;
  }
  return opens;
}

// The event-file numbers of those opens, in order.
inline std::vector<int> open_numbers(const Reader &r) {
  std::vector<int> numbers;
  for (const OpenInfo &o : read_opens(r)) numbers.push_back(o.n);
  return numbers;
}

}  // namespace trace_test

#endif
