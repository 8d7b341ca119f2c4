// Field descriptions that DYRN_Header_output announces: one row per described field of a
// record kind, in offset order, so that the last row of a kind ends at the record's size.
#pragma once

#include <span>

namespace dyrn {

struct HeaderField {
    int header_id;
    int data_type;   // dyrn_data_type
    int offset;
    int length;
    int metrics_id;
    const char *label;
};

// Rows of one header id (empty for kinds it does not describe, such as 13 and 14).
std::span<const HeaderField> header_fields(int header_id);
std::span<const HeaderField> all_header_fields();

}  // namespace dyrn
