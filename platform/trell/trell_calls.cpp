// The calls that both the front end and the plug-ins inside an agent make.
#include "trell_internal.h"

using namespace trell;

// Picks the implementation by the role the process has set: queries work in the front end and in
// agents, while the two filter calls work in agents only and check their arguments before handing
// on the single buffer.
extern "C" int TRELL_Query(int code, void *out) {
    switch (current_role()) {
    case Role::FrontEnd: return fe_query(code, out);
    case Role::Agent: return agent_query(code, out);
    default: return TRELL_ENOTINIT;
    }
}

extern "C" int TRELL_Filter_upload(int filter_id, trell_group_t group, int num_bufs, void **bufs,
                                   int *sizes) {
    if (current_role() != Role::Agent) return TRELL_ENOTINIT;
    if (num_bufs != 1 || !bufs || !bufs[0] || !sizes || sizes[0] <= 0) return TRELL_EINVAL;
    return agent_upload(filter_id, group, bufs[0], sizes[0]);
}

extern "C" int TRELL_Filter_bcast(int filter_id, int num_successors, const int *successor_ids,
                                  int num_bufs, void **bufs, int *sizes) {
    if (current_role() != Role::Agent) return TRELL_ENOTINIT;
    // Zero successors is valid, even with a null list: agent_bcast then queues nothing and returns
    // 0.
    if (num_bufs != 1 || !bufs || !bufs[0] || !sizes || sizes[0] <= 0 || num_successors < 0 ||
        (num_successors > 0 && !successor_ids))
        return TRELL_EINVAL;
    return agent_bcast(filter_id, num_successors, successor_ids, bufs[0], sizes[0]);
}
