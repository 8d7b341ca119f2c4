// The section registry: table growth, creation-order list, searches, the time helpers and
// removal, on tables of the test's own.
#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

#include "korv_errors.h"
#include "korv_instance.h"

namespace {

class ZeltRegistry : public ::testing::Test {
 protected:
  void TearDown() override {
    while (history != nullptr) {
      history->total_num_children = 0;
      ASSERT_EQ(_korv_delete_list_element(history, &table, &history), 0);
    }
    _korv_free_section_table(&table);
  }
  korv_instance_pointer add(int id) {
    EXPECT_EQ(_korv_add_list_element(id, &size, &table, &history), 0);
    return at(id);
  }
  korv_instance_pointer at(int id) const { return _korv_section(&table, id); }
  std::vector<int> order() const {
    std::vector<int> ids;
    if (history == nullptr) return ids;
    korv_instance_pointer r = history;
    do {
      ids.push_back(r->id);
      EXPECT_EQ(r->next->prev, r);
      r = r->next;
    } while (r != history);
    return ids;
  }
  static int cls(int code) { return KORV_ERROR_CLASS_OF(code); }

  korv_section_table table{};
  int size = 0;
  korv_instance_pointer history = nullptr;
};

TEST_F(ZeltRegistry, ListKeepsCreationOrderAndTableGrowsToTheId) {
  add(5);
  add(2);
  add(7);
  EXPECT_EQ(order(), (std::vector<int>{5, 2, 7}));
  EXPECT_EQ(size, 8);
  EXPECT_EQ(history->first, history);
  EXPECT_EQ(at(2)->first, nullptr);

  ASSERT_EQ(_korv_reallocate_hash_table(999, &size, &table), 0);
  ASSERT_EQ(size, 1000);
  add(1500);
  EXPECT_EQ(size, 1501);
  for (int i = 1000; i < 1500; ++i) ASSERT_EQ(at(i), nullptr) << i;
  EXPECT_NE(at(1500), nullptr);
  // Growing to a smaller index changes nothing.
  EXPECT_EQ(_korv_reallocate_hash_table(10, &size, &table), 0);
  EXPECT_EQ(size, 1501);
}

// Slots exist for every id up to INT_MAX - 1; a far id makes only its own block, and an
// index whose slot count would pass INT_MAX is a bad id.
TEST_F(ZeltRegistry, FarIdsMakeOnlyTheirOwnBlock) {
  add(1);
  add(INT_MAX - 1);
  EXPECT_EQ(size, INT_MAX);
  EXPECT_EQ(order(), (std::vector<int>{1, INT_MAX - 1}));
  EXPECT_EQ(at(INT_MAX - 2), nullptr);
  EXPECT_EQ(at(1 << 20), nullptr);
  EXPECT_EQ(at(-5), nullptr);
  int blocks = 0;
  for (const korv_section_dir *d : table.dir)
    if (d != nullptr)
      for (const korv_section_block *b : d->block) blocks += b != nullptr;
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(cls(_korv_reallocate_hash_table(INT_MAX, &size, &table)), KORV_ERR_SECTION_ID);
  EXPECT_EQ(cls(_korv_add_list_element(INT_MAX, &size, &table, &history)), KORV_ERR_SECTION_ID);
  EXPECT_EQ(size, INT_MAX);
}

TEST_F(ZeltRegistry, RefusedAddsLeaveTheRegistryAsItWas) {
  korv_instance_pointer first = add(3);
  first->label = strdup("kept");
  EXPECT_EQ(cls(_korv_add_list_element(3, &size, &table, &history)), KORV_ERR_SECTION_IN_USE);
  EXPECT_EQ(cls(_korv_add_list_element(-1, &size, &table, &history)), KORV_ERR_SECTION_ID);
  EXPECT_EQ(at(3), first);
  EXPECT_STREQ(at(3)->label, "kept");
  EXPECT_EQ(order(), std::vector<int>{3});
  EXPECT_EQ(size, 4);
}

TEST_F(ZeltRegistry, SearchesByThreadContextAndActivity) {
  korv_instance_pointer a = add(1), b = add(2), c = add(3);
  a->context = b->context = 0xC02;
  c->context = 0xC01;
  korv_instance_pointer other = nullptr;
  std::thread([&] {
    EXPECT_EQ(_korv_add_list_element(4, &size, &table, &history), 0);
    other = at(4);
  }).join();
  other->context = 0xC02;
  other->active = 1;
  korv_instance_pointer found = nullptr;

  // Oldest first, same thread and context, any activity: the oldest such record.
  EXPECT_EQ(_korv_search_list(1, 1, 1, 0, b, history, &found), 0);
  EXPECT_EQ(found, a);
  // Newest first, active required: none of this thread is active; the other thread's is not
  // taken.
  EXPECT_EQ(_korv_search_list(0, 1, 1, 1, b, history, &found), 0);
  EXPECT_EQ(found, nullptr);
  b->active = 1;
  a->active = 1;
  EXPECT_EQ(_korv_search_list(0, 1, 1, 1, b, history, &found), 0);
  EXPECT_EQ(found, b) << "the target itself takes part";
  // By process, newest first: the other thread's record is of the same process.
  EXPECT_EQ(_korv_search_list(0, 0, 0, 0, a, history, &found), 0);
  EXPECT_EQ(found, other);
  // The thread-context record is found only without the context test.
  EXPECT_EQ(_korv_search_list(1, 1, 1, 0, c, history, &found), 0);
  EXPECT_EQ(found, c);

  EXPECT_EQ(cls(_korv_search_list(1, 1, 0, 0, nullptr, history, &found)), KORV_ERR_SECTION_SEARCH);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(cls(_korv_search_list(1, 1, 0, 0, a, nullptr, &found)), KORV_ERR_SECTION_SEARCH);
}

TEST_F(ZeltRegistry, TimeHelpersWorkOnTheStatusWindow) {
  korv_instance_pointer r = add(0);
  korv_stat s{};
  r->status = &s;
  ASSERT_EQ(initialize_event_vector(&r->inclusive, &r->num_inclusive, 0, 4, "0,1,2"), 0);
  s.ev_vec_start_inx = 1;
  s.ev_vec_section_len = 2;

  // Without exclusive values, which_vector 3 changes only the inclusive items.
  EXPECT_EQ(_korv_update_time(r, 3, 6, 0.5), 0);
  EXPECT_EQ(_korv_update_time(r, 3, 6, 0.25), 0);
  EXPECT_EQ(r->inclusive[0].times[6], 0.0) << "outside the window";
  EXPECT_EQ(r->inclusive[1].times[6], 0.75);
  EXPECT_EQ(r->inclusive[2].times[6], 0.75);

  // With exclusive values on but no exclusive vector, nothing is changed.
  r->exclusive_on = 1;
  EXPECT_EQ(KORV_ERROR_CLASS_OF(_korv_set_time(r, 1, 4, 9.0)), KORV_ERR_SECTION_TIME);
  EXPECT_EQ(r->inclusive[1].times[4], 0.0);
  ASSERT_EQ(clone_event_vector(&r->exclusive, &r->num_exclusive, 0, r->inclusive, 3), 0);
  EXPECT_EQ(_korv_set_time(r, 2, 4, 9.0), 0);
  EXPECT_EQ(r->exclusive[2].times[4], 9.0);
  EXPECT_EQ(r->inclusive[2].times[4], 0.0);

  for (korv_instance_pointer bad : {static_cast<korv_instance_pointer>(nullptr), r}) {
    if (bad != nullptr) bad->status = nullptr;
    EXPECT_EQ(KORV_ERROR_CLASS_OF(_korv_set_time(bad, 1, 0, 1.0)), KORV_ERR_SECTION_TIME);
  }
}

TEST_F(ZeltRegistry, DeleteRefusesParentsAndRelinksTheList) {
  add(4);
  korv_instance_pointer mid = add(9);
  add(6);
  mid->total_num_children = 1;
  EXPECT_EQ(KORV_ERROR_CLASS_OF(_korv_delete_list_element(mid, &table, &history)),
            KORV_ERR_SECTION_CHILDREN);
  EXPECT_EQ(order(), (std::vector<int>{4, 9, 6}));
  mid->total_num_children = 0;
  ASSERT_EQ(_korv_delete_list_element(mid, &table, &history), 0);
  EXPECT_EQ(at(9), nullptr);
  EXPECT_EQ(order(), (std::vector<int>{4, 6}));
  ASSERT_EQ(_korv_delete_list_element(history, &table, &history), 0);
  EXPECT_EQ(order(), std::vector<int>{6});
  EXPECT_EQ(history->next, history);
}

}  // namespace
