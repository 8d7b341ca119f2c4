#include "dyrn_entry.h"

#include "dyrn_records.h"

namespace dyrn {

int entry_filter(int data_id) {
    switch (data_id) {
    case -1:
    case DYRN_STRING_DATA: return DYRN_COMMON_FILTER;
    // The value tables carry a name index and have no plug-in of their own: they travel
    // with the table descriptions, whose plug-in renumbers it.
    case DYRN_VREL_TR_TABLE_DATA: return DYRN_VREL_TR_TABLE_DESC_DATA;
    case DYRN_VREL_TRC2_DATA:
    case DYRN_VREL_TRC3_DATA:
    case DYRN_VREL_VIRTUAL_EOF: return DYRN_VREL_TRC1_DATA;
    case DYRN_MPI_TRACE_METRIC_END: return DYRN_MPI_TRACE_METRIC_DATA;
    case DYRN_VREL_TRACE_METRIC_END: return DYRN_VREL_TRACE_METRIC_DATA;
    case DYRN_MPI_CALLER_TSTART_DATA:
    case DYRN_MPI_CALLER_COUNT_DATA:
    case DYRN_MPI_CALLER_INFO_DATA:
    case DYRN_MPI_VIRTUAL_EOF: return DYRN_TRACE_DATA;
    default: return data_id;
    }
}

}  // namespace dyrn
