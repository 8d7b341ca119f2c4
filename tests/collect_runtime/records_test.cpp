// Record layouts, the header rows libdyrn announces, the entry filters, the attribute-text
// parser and the shape of the agent tree.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>

#include "dyrn_attr.h"
#include "dyrn_entry.h"
#include "dyrn_header_table.h"
#include "dyrn_records.h"
#include "trell_tree.h"

namespace {

// The wanted offsets are literals, so a changed field type or lost packing shows up here. For
// example, mpi_fname at 20 and vrel_fname at 4116 leave 4096 bytes between them, and name_index at
// 33 is a position that ordinary alignment would not give a 4-byte field.
TEST(Records, FieldOffsetsOfThePackedLayouts) {
    struct Row { const char *field; size_t got, want; };
    const Row rows[] = {
        {"string.string", offsetof(dyrn_string_dataRecord, string), 20},
        {"dfd.mpi_fname", offsetof(down_filter_data, mpi_fname), 20},
        {"dfd.vrel_fname", offsetof(down_filter_data, vrel_fname), 4116},
        {"header.data_label", offsetof(dyrn_header, data_label), 28},
        {"rusage.ru_utime", offsetof(dyrn_korv_getrusage_dataRecord, ru_utime), 20},
        {"rusage.label_index", offsetof(dyrn_korv_getrusage_dataRecord, label_index), 140},
        {"counter.exec_time", offsetof(dyrn_korv_counter_dataRecord, exec_time), 28},
        {"counter.label_index", offsetof(dyrn_korv_counter_dataRecord, label_index), 64},
        {"counter.counter", offsetof(dyrn_korv_counter_dataRecord, counter), 76},
        {"counter.derived_metrics", offsetof(dyrn_korv_counter_dataRecord, derived_metrics), 108},
        {"groupmap.cinfo", offsetof(dyrn_korv_group_map, cinfo), 32},
        {"groupmap.minfo", offsetof(dyrn_korv_group_map, minfo), 64},
        {"metric.metric_value", offsetof(dyrn_metric_dataRecord, metric_value), 24},
        {"filename.filename_index", offsetof(dyrn_filename_dataRecord, filename_index), 20},
        {"viz2.units", offsetof(dyrn_vrel_viz2_dataRecord, units), 64},
        {"viz3.rate", offsetof(dyrn_vrel_viz3_dataRecord, rate), 64},
        {"viz3.units", offsetof(dyrn_vrel_viz3_dataRecord, units), 76},
        {"viz4.file_index", offsetof(dyrn_vrel_viz4_dataRecord, file_index), 32},
        {"trc1.queue", offsetof(dyrn_vrel_trc1_dataRecord, queue), 36},
        {"trc2.async_delta", offsetof(dyrn_vrel_trc2_dataRecord, async_delta), 56},
        {"trc3.finish", offsetof(dyrn_vrel_trc3_dataRecord, finish), 44},
        {"header4.last_member_pos", offsetof(dyrn_vrel_trace_header4, last_member_pos), 36},
        {"table_desc.num_color", offsetof(dyrn_vrel_trace_table_desc, num_color), 29},
        {"formula.data", offsetof(dyrn_vrel_trace_formula, data), 21},
        {"open.date_stamp_index", offsetof(dyrn_vrel_open, date_stamp_index), 36},
        {"stuff.name_index", offsetof(dyrn_vrel_tr_stuff, name_index), 33},
        {"event.caller", offsetof(eventRecord, caller), 64},
        {"funcloop.file_index", offsetof(dyrn_omp_funcloop_dataRecord, file_index), 124},
        {"callsite.parent_index", offsetof(dyrn_mpi_callsite_dataRecord, parent_index), 60},
        {"summary.parent_index", offsetof(dyrn_mpi_summary_dataRecord, parent_index), 44},
    };
    for (const Row &r : rows) EXPECT_EQ(r.got, r.want) << r.field;
    // Both sizes lie 40 bytes past the last field checked above, 108 + 40 = 148 and 64 + 40 = 104,
    // which is 8 bytes for each of the 5.
    EXPECT_EQ(DYRN_KORV_COUNTER_SENT_SIZE(5), 148);
    EXPECT_EQ(DYRN_KORV_GROUP_MAP_SENT_SIZE(5), 104);
}

// The consecutive enumerations end where their ranges end (a missing or extra name shifts
// every later value).
TEST(Records, EnumerationRangesEndWhereTheyShould) {
    const std::pair<int, int> rows[] = {
        {MPI_CALLER_LINE_NUMER, 29},     {OMP_FILE, 1017},           {KORV_DERIVED_METRICS, 2030},
        {KORV_COUNTER_GROUP, 2019},      {VREL_TR_STUFF_NAME_INDEX, 3076}, {VREL_EV_CODE, 3015},
        {VREL_OPEN_CODE, 3061},          {DYRN_METRIC_VALUE, 4003},  {DYRN_TRACE_FILENAME, 6003},
        {DYRN_FILENAME_HEADER, 42},      {DYRN_COMMON_FILTER, 43},   {DYRN_FILENAME_DATA, 1042},
        {DYRN_VREL_TRUNC_TRACE, 1053},   {DYRN_DISCARD_GMON_DATA, 1049}, {DYRN_VARIABLE, 11},
        {DYRN_GMON_FILE, 7},             {FILE_STORE, 3},            {CPU_TIME, 5002}};
    for (auto [got, want] : rows) EXPECT_EQ(got, want);
}

// Every described kind: rows in offset order inside the record, the last one ending at the
// record's size (receivers take a kind's size from its last header), no (header, metric)
// pair twice (receivers keep one header per pair).
TEST(HeaderTable, RowsDescribeEachKindUpToItsSize) {
    // Maps a header id to the full size of the records it describes. An id left out, such as 2 or
    // 43, is expected to have no rows at all, so describing a new kind means adding it here too.
    const std::map<int, int> sizes = {
        {1, 68}, {3, 128}, {8, 64}, {9, 48}, {11, 148}, {12, 1204}, {15, 32}, {16, 65},
        {17, 77}, {18, 40}, {19, 28}, {20, 44}, {21, 60}, {22, 48}, {23, 32}, {24, 32},
        {25, 32}, {26, 24}, {27, 20}, {28, 24}, {29, 40}, {30, 24}, {31, 30}, {32, 24},
        {33, 85}, {34, 28}, {35, 40}, {36, 32}, {37, 37}, {42, 24}};
    std::set<std::pair<int, int>> pairs;
    for (int id = 1; id <= 43; ++id) {
        auto rows = dyrn::header_fields(id);
        auto it = sizes.find(id);
        // Gaps are tested as well as entries: a row added by mistake for an undescribed id fails
        // here.
        if (it == sizes.end()) {
            EXPECT_TRUE(rows.empty()) << "header " << id;
            continue;
        }
        ASSERT_FALSE(rows.empty()) << "header " << id;
        // The first row may not begin before byte 16, so the leading part that precedes the
        // described fields must stay out of the table.
        int end = 16;
        for (const auto &r : rows) {
            // At least, not equal: bytes between two rows may be left undescribed, but rows may
            // not overlap or run backwards. For header 42 the last row starts at 20 and has to end
            // at 24, so its length must be 4.
            EXPECT_GE(r.offset, end) << "header " << id << " " << r.label;
            end = r.offset + r.length;
            // emplace reports false when the pair is already present. The set lives outside the
            // loop over ids, but the id is part of the pair, so the same metric may appear under
            // different headers.
            EXPECT_TRUE(pairs.emplace(id, r.metrics_id).second) << "header " << id << " " << r.label;
            // Strictly shorter than the label field, which leaves room for the terminating zero.
            EXPECT_LT(std::char_traits<char>::length(r.label), size_t{DYRN_LABEL_LEN});
        }
        EXPECT_EQ(end, it->second) << "header " << id;
    }
}

TEST(HeaderTable, StringIndexFieldsAreTypedForRenumbering) {
    // The kinds whose records carry string indices; only their rows have that type.
    const std::set<int> with_strings = {3, 8, 9, 11, 12, 15, 16, 17, 18, 19, 28, 30, 31, 32, 33, 35, 37, 42};
    std::set<int> typed;
    // Looks at the whole table rather than kind by kind, so an index row under an unexpected
    // header id is found too. A kind with several index rows enters the set once.
    for (const auto &r : dyrn::all_header_fields())
        if (r.data_type == DYRN_STRING_INDEX) {
            typed.insert(r.header_id);
            // String indices are 4-byte integers; renumbering replaces the value in place, so
            // another length would touch the neighbouring field or leave part of the old index.
            EXPECT_EQ(r.length, 4);
        }
    // Equality of the sets catches both errors: a kind whose index field lost its type, and a kind
    // given the type without carrying an index.
    EXPECT_EQ(typed, with_strings);
    auto fn = dyrn::header_fields(DYRN_FILENAME_HEADER);
    // Fatal on purpose, because the next lines read the second row.
    ASSERT_EQ(fn.size(), 2u);
    EXPECT_EQ(fn[1].offset, 20);
    EXPECT_EQ(fn[1].metrics_id, DYRN_FILENAME);
}

TEST(EntryFilter, WhereATasksRecordEnters) {
    // Pairs of record id and the filter it enters. Some ids are their own filter, some share one
    // with a family, as 1021, 1022 and 1051 enter at 1020, and the end marker -1 goes through 43,
    // which is DYRN_COMMON_FILTER.
    const std::pair<int, int> rows[] = {
        {-1, 43}, {1007, 43}, {1011, 1011}, {1012, 1012}, {1013, 1013}, {1023, 1023},
        {1042, 1042}, {1020, 1020}, {1021, 1020}, {1022, 1020}, {1051, 1020}, {1025, 1025},
        {1044, 1025}, {1024, 1024}, {1043, 1024}, {1001, 1001}, {1026, 1001}, {1050, 1001},
        {1032, 1032}, {1015, 1015}};
    for (auto [id, filter] : rows) EXPECT_EQ(dyrn::entry_filter(id), filter) << id;
}

TEST(AttributeText, PartsAndMissingParts) {
    // For the text parts a null pointer means the part is absent, while an empty string means it
    // is present but empty. For start and end, -1 covers both a missing number and one that cannot
    // be read.
    struct Case {
        const char *text;
        const char *label, *file, *extra;
        int start, end;
    };
    // The first case shows that blanks and newlines around the extra information are trimmed and
    // that its closing tag may lack the final bracket. An empty file attribute is kept as empty,
    // whereas extra information made only of blanks counts as absent.
    const Case cases[] = {
        {"label=\"loop_a\" file=\"m.c\" start=\"10\" end=\"42\" >\n  <extra_info>\n"
         "    inclusive values for section id 3\n  </extra_info",
         "loop_a", "m.c", "inclusive values for section id 3", 10, 42},
        {"label=\"excl:x y\" file=\"\" start=\"1\" end=\"2\" >\n", "excl:x y", "", nullptr, 1, 2},
        {"label=\"a\" start=\"seven\" >", "a", nullptr, nullptr, -1, -1},
        {"  <extra_info>   \n  </extra_info", nullptr, nullptr, nullptr, -1, -1},
        // A "label=" inside the extra information is not the label.
        {"file=\"f\" >\n<extra_info>label=\"no\"</extra_info", nullptr, "f", "label=\"no\"", -1, -1},
        {"", nullptr, nullptr, nullptr, -1, -1},
    };
    for (const Case &c : cases) {
        dyrn::AttrParts a = dyrn::parse_attributes(c.text);
        // Keeps absent and empty apart: with no wanted text the optional must be unset, and with
        // one it must be set and equal.
        auto same = [](const std::optional<std::string> &got, const char *want) {
            return want ? (got && *got == want) : !got;
        };
        EXPECT_TRUE(same(a.label, c.label)) << c.text;
        EXPECT_TRUE(same(a.file, c.file)) << c.text;
        EXPECT_TRUE(same(a.extra, c.extra)) << c.text;
        EXPECT_EQ(a.start, c.start) << c.text;
        EXPECT_EQ(a.end, c.end) << c.text;
    }
}

TEST(Tree, DepthAndShapeFollowTheFanout) {
    struct Case { int n, fanout, depth, agents; };
    // Each level needs the count below divided by the fanout, rounded up, until one agent is left.
    // For 10 back ends and fanout 3 that is 4, 2 and 1, so depth 3 and 7 agents; for 64 and 4 it
    // is 16 + 4 + 1 = 21.
    const Case cases[] = {{1, 32, 1, 1}, {8, 8, 1, 1}, {8, 3, 2, 4}, {8, 2, 3, 7},
                          {9, 3, 2, 4},  {10, 3, 3, 7}, {64, 4, 3, 21}, {256, 16, 2, 17},
                          {256, 1, 2, 9} /* fanout below 2: the default 32 */};
    for (const Case &c : cases) {
        trell::Tree t = trell::build_tree(c.n, c.fanout);
        EXPECT_EQ(t.depth, c.depth) << c.n << "/" << c.fanout;
        EXPECT_EQ(static_cast<int>(t.nodes.size()) - c.n, c.agents) << c.n << "/" << c.fanout;
        EXPECT_EQ(t.nodes[t.top()].parent, -1);
        // Every node but the top has one parent that lists it; back ends are the ids 0..N-1,
        // each below exactly one level-1 agent; agents cover contiguous ranges.
        std::map<int, int> listed;
        for (const auto &node : t.nodes) {
            // Compared with the tree's own fanout, not the requested one, because a request of 1
            // is replaced by 32.
            EXPECT_LE(node.successors.size(), size_t(t.fanout));
            int covered = 0;
            for (int s : node.successors) {
                ++listed[s];
                EXPECT_EQ(t.nodes[s].parent, node.id);
                EXPECT_EQ(t.nodes[s].level, node.level - 1);
                // Ranges are half-open, so end minus first is the number of back ends below a
                // node. The sum over the successors must equal the node's own width, or a back end
                // would be lost or counted twice.
                covered += t.nodes[s].end_be - t.nodes[s].first_be;
            }
            // Back ends have no successors to add up, so only agents are compared.
            if (node.level > 0) {
                EXPECT_EQ(covered, node.end_be - node.first_be);
            }
        }
        // A second pass, since the counts are complete only after every node has been visited. A
        // node nobody lists reads as 0 and fails just like one listed twice.
        for (const auto &node : t.nodes)
            if (node.id != t.top()) {
                EXPECT_EQ(listed[node.id], 1) << node.id;
            }
        for (int be = 0; be < c.n; ++be) {
            EXPECT_EQ(t.nodes[be].level, 0);
        }
    }
}

}  // namespace
