// The recording stand-in of the runtime calls made inside an agent.
#include "fake_trell.h"

// Shared by the tests, which set the answers, and the calls below, which read them and record. A
// forked child changes only its own copy.
FakeTrell fake;

namespace {
// Copies the bytes, so the record stays valid after the caller reuses its buffer. Anything but one
// non-empty buffer is recorded without bytes.
Sent capture(int filter, int group, int num, void **bufs, int *sizes) {
  Sent s;
  s.filter = filter;
  s.group = group;
  if (num == 1 && bufs && sizes && sizes[0] > 0) {
    const char *b = static_cast<const char *>(bufs[0]);
    s.bytes.assign(b, b + sizes[0]);
  }
  return s;
}
}  // namespace

extern "C" int TRELL_Query(int code, void *out) {
  int *o = static_cast<int *>(out);
  switch (code) {
    case TRELL_NUM_BACKENDS: *o = fake.backends; return 0;
    case TRELL_AGENT_ID: *o = fake.agent_id; return 0;
    case TRELL_NUM_SUCCESSORS: *o = fake.successors; return 0;
    case TRELL_SUCCESSOR_IDLIST:
      // Bounded by both the list and the reported count, since callers size the output by that
      // count.
      for (size_t i = 0; i < fake.successor_ids.size() && static_cast<int>(i) < fake.successors; ++i)
        o[i] = fake.successor_ids[i];
      return 0;
    default: return TRELL_EINVAL;
  }
}

extern "C" int TRELL_Filter_upload(int filter_id, trell_group_t group, int num_bufs, void **bufs,
                                   int *sizes) {
  // A refused upload leaves no record.
  if (fake.upload_rc != 0) return fake.upload_rc;
  fake.uploads.push_back(capture(filter_id, group, num_bufs, bufs, sizes));
  return 0;
}

extern "C" int TRELL_Filter_bcast(int filter_id, int num_successors, const int *successor_ids,
                                  int num_bufs, void **bufs, int *sizes) {
  fake.bcasts.push_back(capture(filter_id, -1, num_bufs, bufs, sizes));
  fake.bcast_to.assign(successor_ids, successor_ids + num_successors);
  return 0;
}
