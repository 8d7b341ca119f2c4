// The output files' key index against a reference map, through growth, collisions of the
// keys' home slots, and removals that leave holes in the middle of a run of slots.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "file_index.h"
#include "viz_files.h"

namespace {

using dyrn::FileHandleMap;
using dyrn::FileIndex;
using dyrn::FileKey;

auto tie(const FileKey &k) { return std::tuple(k.world_id, k.task_id, k.file_type); }

void expect_same(const FileIndex &index, const std::map<std::tuple<int, int, int>, FileHandleMap *> &ref,
                 const std::vector<FileKey> &keys) {
  ASSERT_EQ(index.size(), ref.size());
  for (const FileKey &k : keys) {
    auto it = ref.find(tie(k));
    ASSERT_EQ(index.find(k), it == ref.end() ? nullptr : it->second)
        << k.world_id << " " << k.task_id << " " << k.file_type;
  }
}

TEST(FileIndex, FindsWhatWasInsertedAndNothingElseThroughGrowthAndRemovals) {
  std::vector<FileHandleMap> entries(6000);
  std::vector<FileKey> keys;
  // Dense task ids of every type, as a job has, and hostile ones: negative, extreme, and
  // keys that differ only in the world or the type.
  for (int t = 0; t < 1000; ++t)
    for (int type = 1; type <= 5; ++type) keys.push_back({0, t, type});
  for (int w : {-1, 1, INT_MAX, INT_MIN})
    for (int t : {0, 1, -1, INT_MAX, INT_MIN, 4096})
      for (int type : {0, 1, 2, -7}) keys.push_back({w, t, type});
  ASSERT_LE(keys.size(), entries.size());

  FileIndex index;
  std::map<std::tuple<int, int, int>, FileHandleMap *> ref;
  EXPECT_EQ(index.find({0, 0, 1}), nullptr);
  index.erase({0, 0, 1});  // absent: nothing happens
  std::mt19937 random(7);
  std::vector<FileKey> order = keys;
  std::shuffle(order.begin(), order.end(), random);
  for (size_t i = 0; i < order.size(); ++i) {
    index.insert(order[i], &entries[i]);
    ref[tie(order[i])] = &entries[i];
    if (i % 997 == 0) expect_same(index, ref, keys);
  }
  expect_same(index, ref, keys);

  // Remove two thirds in random order, checking all along, then put some back.
  for (size_t i = 0; i < order.size(); ++i) {
    if (i % 3 == 0) continue;
    index.erase(order[i]);
    ref.erase(tie(order[i]));
    if (i % 101 == 0) expect_same(index, ref, keys);
  }
  expect_same(index, ref, keys);
  for (size_t i = 1; i < order.size(); i += 6) {
    index.insert(order[i], &entries[i]);
    ref[tie(order[i])] = &entries[i];
  }
  expect_same(index, ref, keys);
  index.clear();
  ref.clear();
  expect_same(index, ref, keys);
}

}  // namespace
