// What the front end does with the records that reach the top of the tree, and how it
// completes its output files at the end of a run. The message callback calls process_data on
// the runtime's thread; the main thread calls the end-of-run functions after the runtime has
// ended (no callback runs then).
#pragma once

#include <cstdio>

namespace dyrn {

// One record (never the end-of-data marker).
void process_data(const void *record, int size);

// End of run, in this order: the binary trace files (with the MPI store file in file-store
// mode, else null), then the XML visualisation files.
void complete_trace_files(std::FILE *mpi_store);
void close_dyrn_viz_files();

// Records handed to process_data so far.
long records_processed();

}  // namespace dyrn
