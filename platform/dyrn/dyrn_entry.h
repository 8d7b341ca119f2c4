// The filter id under which a task's record enters its first agent.
#pragma once

namespace dyrn {

// Header records enter under their header id; string records and the end-of-data marker
// under the common filter 43; a data record under its own id, except the kinds that share
// a plug-in: 1021 and 1022 (with 1020), 1043 (with 1024), 1044 (with 1025), 1051 (with 1020)
// and 1026-1028, 1050 (with 1001).
int entry_filter(int data_id);

}  // namespace dyrn
