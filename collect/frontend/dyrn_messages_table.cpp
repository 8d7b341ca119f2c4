// Built-in default texts of message set 11; the catalog source messages/dyrn.msg carries the
// same texts.
#include "dyrn_messages.h"

namespace dyrn {
using namespace std::string_view_literals;

// The position is the message number; the numbers in comments are only labels, so inserting or
// removing an entry in the middle shifts all later ones. The code in a text is 970 + n up to 23
// (text 3 has 973) and 968 + n from 26 (text 26 has 994), as the usage texts 24 and 25 carry none.
// Each text is a printf format: a literal percent sign needs doubling, and numbered conversions
// such as %1$s let a translation reorder the arguments. Entries must stay whole string literals,
// because getmsg_zeltk_dyrn hands out data() as a C string.
const std::array<std::string_view, 32> kDefaultMessages = {
    ""sv,
    /* 1 */ "7316-971 %1$s: type %2$d.\n"sv,
    /* 2 */ "7316-972 Fatal Error: TRELL_Initialize failed rc =  %1$d.\n"sv,
    /* 3 */ "7316-973 %1$s: Insufficient memory. malloc/realloc failed. errno %2$d.\n"sv,
    /* 4 */ "7316-974 Null %1$s.\n"sv,
    /* 5 */ "7316-975 TRELL_Upload to filter %1$d failed.\n"sv,
    /* 6 */ "7316-976 default: filter_id %1$d length %2$d.\n"sv,
    /* 7 */ "7316-977 Invalid ZELT_EXCEPTION_COUNT/ --excount value. Default to 10.\n"sv,
    /* 8 */ "7316-978 Invalid ZELT_EXCEPTION_METRIC. Check for --exmetric commandline input or default to ELAPSED_TIME.\n"sv,
    /* 9 */ "7316-979 Add %1$s failed.\n"sv,
    /* 10 */ "7316-980 string_index not found in the table.\n"sv,
    /* 11 */ "7316-981 %1$s failed.\n"sv,
    /* 12 */ "7316-982 fread error.\n"sv,
    /* 13 */ "7316-983 Error in %1$s %2$d.\n"sv,
    /* 14 */ "7316-984 Invalid Header/Data %1$d.\n"sv,
    /* 15 */ "7316-985 Invalid %1$s %2$s.\n"sv,
    /* 16 */ "7316-986 dlopen failed.\n"sv,
    /* 17 */ "7316-987 dlsym failed.\n"sv,
    /* 18 */ "7316-988 Exiting... 'export TRELL_HOST_FILE=<trell host file>'\n"sv,
    /* 19 */ "7316-989 Dynamic task socket %1$s failed... exiting. errno %2$d\n"sv,
    /* 20 */ "7316-990 %1$s failed. errno %2$d.\n"sv,
    /* 21 */ "7316-991 Fatal Error in %1$s %2$d.\n"sv,
    /* 22 */ "7316-992 No DB set.\n"sv,
    /* 23 */ "7316-993 fopen %1$s failed... exiting.\n"sv,
    /* 24 */ "\n"
        "Usage: %1$s [--exmetric ELAPSED_TIME|CPU_TIME] [--excount <num_tasks>] [--tracestore memory|<mpi_fname>,<vrel_fname>] <instrumented binary> [args ...] [--help]\n"sv,
    /* 25 */ "\n"
        "Usage: %1$s [--exmetric ELAPSED_TIME|CPU_TIME] [--excount <num_tasks>] [--tracestore memory|<mpi_fname>,<vrel_fname>] <instrumented binary> [args ...] [--help]\n"
        "\n"
        "Options:\n"
        "         --exmetric ELAPSED_TIME|CPU_TIME          Metric to be used to determine which task's data to filter. Default: ELAPSED_TIME \n"
        "                                                   Equivalent environment variable: ZELT_EXCEPTION_METRIC\n"
        "\n"
        "         --excount <num_tasks>                     For the selected exmetric values, write the data of excount number of tasks with \n"
        "                                                   minimum time + excount number of  tasks with maximum time + task with average time  \n"
        "                                                   + optionally task 0 (if not included already). \n"
        "                                                   Store all tasks data if the number of tasks is less than the selected number of tasks. \n"
        "                                                   Default: 10\n"
        "                                                   Equivalent environment variable: ZELT_EXCEPTION_COUNT\n"
        "\n"
        "         --tracestore memory|<mpi_fname>,<vrel_fname>\n"
        "                                                   Trace processing modes:- (Applicable only for MPI and VREL Trace data)\n"
        "                                                   memory:           Trace data from each task is kept in memory until an application task,\n"
        "                                                                     is requested to send the data or discard it. Upon request to send data,\n"
        "                                                                     it will be written to tracefile.\n"
        "                                                   <mpi_fname>,<vrel_fname>:\n"
        "                                                                     Same as 'realtime' mode, except that it initially writes the data to an\n"
        "                                                                     intermediate file. Upon completion of all application tasks, exmetric and\n"
        "                                                                     excount filtering is applied and only those tasks data is written to the \n"
        "                                                                     tracefile.\n"
        "                                                   Default: memory\n"
        "                                                   Equivalent environment variable: ZELT_TRACE_STORE\n"
        "\n"
        "         <instrumented binary> [args ...]          Instrumented binary along with it's commandline arguments, if any.\n"
        "\n"
        "         --help                                    Display this help message.\n"
        "\n"
        "Note: Corresponding command line options will override the equivalent environment variables.\n"
        "\n"sv,
    /* 26 */ "7316-994 Task %1$d: open_file_num %2$d exists!!\n"sv,
    /* 27 */ "7316-995 Task %1$d: No file open for open_file_num %2$d!!\n"sv,
    /* 28 */ "7316-996 Could not set valid TRELL_BACKEND_NUM value. Exiting...\n"sv,
    /* 29 */ "7316-997 Use 'zeltrun' only for parallel(MPI)/multi-task applications. Aborting the run.\n"sv,
    /* 30 */ "7316-998 ZOVZELTK_BASE is not set. Please run env_sh or env_csh before running zeltrun.\n"sv,
    /* 31 */ "7316-999 Unused"sv,
};

}  // namespace dyrn
