// Default aggregation plug-in: every process prints its own items, unchanged.
#include "korv_status.h"

extern "C" {

int distributor(void) { return 0; }

int aggregator(int n_in, korv_data_item *in, int *n_out, korv_data_item **out,
               int *is_print_task) {
  *out = in;
  *n_out = n_in;
  *is_print_task = 1;
  return 0;
}

}
