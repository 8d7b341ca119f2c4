// Aggregation plug-in of the libzelt tests. The distributor says that it ran; the aggregator
// passes the items through, and its answers are steered by the environment:
//   ZELT_TEST_PRINT=0   this process does not print
//   ZELT_TEST_AGGR_RC=n the aggregator returns n
//   ZELT_TEST_DISTR_RC=n the distributor returns n
#include <cstdio>
#include <cstdlib>

#include "korv_status.h"

extern "C" {

int distributor(void) {
  std::puts("test plugin: distributor called");
  std::fflush(stdout);
  const char *rc = std::getenv("ZELT_TEST_DISTR_RC");
  return rc != nullptr ? std::atoi(rc) : 0;
}

int aggregator(int n_in, korv_data_item *in, int *n_out, korv_data_item **out,
               int *is_print_task) {
  *out = in;
  *n_out = n_in;
  const char *print = std::getenv("ZELT_TEST_PRINT");
  *is_print_task = print != nullptr && *print == '0' ? 0 : 1;
  const char *rc = std::getenv("ZELT_TEST_AGGR_RC");
  return rc != nullptr ? std::atoi(rc) : 0;
}

}
