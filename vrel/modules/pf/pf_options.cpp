// Options, description, entry-point table and module-table record of pf.
#include "pf.h"

namespace {

// Static data that tells the VREL layer what pf accepts and which functions serve it. Each option
// row pairs a name with the bits it sets under a mask, or with a value index, limits and default
// text. Opposite switches share a mask: multilock sets PF_MULTILOCK, singlelock sets 0 under that
// same mask. Rows may also share an index, as locked and persistent do. The option table hangs off
// pf_definition, which VREL_pf_table joins to the entry points. kMaxSize is 2^30, the upper limit
// of the three byte sizes and also of stride, where it counts pages.
constexpr int64_t kMaxSize = 1073741824;

// {type, name, set, mask, index, min, max, default text, help}
VREL_option pf_options[] = {
    {'F', ".wfsize", PF_WFSIZE, PF_WFSIZE, 0, 0, 0, nullptr,
     "At close the file is not trunc'd and left at a well formed size\n"},
    {'F', ".truesize", 0, PF_WFSIZE, 0, 0, 0, nullptr,
     "At close the file is trunc'd to it's true size\n"},
    {'F', "synconexit", PF_SYNCONEXIT, PF_SYNCONEXIT, 0, 0, 0, nullptr,
     "Sync file only at program exit, not at file close\n"},
    {'F', "synconclose", 0, PF_SYNCONEXIT, 0, 0, 0, nullptr, "Sync file at close\n"},
    {'F', ".opt1", PF_OPT1, PF_OPT1, 0, 0, 0, nullptr, "Testing of option 1\n"},
    {'F', "singlelock", 0, PF_MULTILOCK, 0, 0, 0, nullptr, "Use one lock for global cache\n"},
    {'F', "multilock", PF_MULTILOCK, PF_MULTILOCK, 0, 0, 0, nullptr, "Use cache page locking\n"},
    {'F', ".overflow", PF_OVERFLOW, PF_OVERFLOW, 0, 0, 0, nullptr, "Cache all parts of the file\n"},
    {'F', ".nooverflow", 0, PF_OVERFLOW, 0, 0, 0, nullptr,
     "Cache the file byte range from 0 to cache_size\n"},
    {'F', ".ppr", PF_OPT1, PF_OPT1, 0, 0, 0, nullptr, "Partial page read enabled\n"},
    {'F', ".noppr", 0, PF_OPT1, 0, 0, 0, nullptr, "Partial page read disabled\n"},
    {'F', ".rtsl", PF_RTSL, PF_RTSL, 0, 0, 0, nullptr, "Use runtime stride logic\n"},
    {'F', ".nortsl", 0, PF_RTSL, 0, 0, 0, nullptr, "Do not use runtime stride logic\n"},
    {'F', ".wait", PF_WAIT, PF_WAIT, 0, 0, 0, nullptr,
     "Suspend for each aio immediatly after queuing\n"},
    {'F', ".nowait", 0, PF_WAIT, 0, 0, 0, nullptr,
     "Do not suspend for each aio immediatly after queuing\n"},
    {'F', ".copyrate", PF_COPYRATE, PF_COPYRATE, 0, 0, 0, nullptr, "Output memory copy rate\n"},
    {'F', ".dcopy", 0, 0, 0, 0, 0, nullptr, "Depricated\n"},
    {'F', ".memcpy", 0, 0, 0, 0, 0, nullptr, "Depricated\n"},
    {'F', "pffw", PF_PFFW, PF_PFFW, 0, 0, 0, nullptr, "Prefetch pages even when in write mode\n"},
    {'F', "nopffw", 0, PF_PFFW, 0, 0, 0, nullptr, "Do no prefetch pages when in write mode\n"},
    {'F', "norelease", PF_NORELEASE, PF_NORELEASE, 0, 0, 0, nullptr,
     "Do not free the global cache pages when the global \ncache file useage count goes to "
     "zero"},
    {'F', "release", 0, PF_NORELEASE, 0, 0, 0, nullptr,
     "Free the global cache pages when the global \ncache file useage count goes to zero"},
    {'F', "private", PF_PRIVATE, PF_PRIVATE, 0, 0, 0, nullptr, "Use a private cache"},
    {'S', "global", 0, PF_PRIVATE, PF_S_GLOBAL, 0, 255, "0", "Use a global cache"},
    {'I', "wb", 0, 0, PF_I_WB, 0, 100, "0",
     "Threshold percentage of free pages in cache that triggers write behind"},
    {'F', "asynchronous", PF_ASYNC, PF_ASYNC, 0, 0, 0, nullptr,
     "Use asynchronous calls to the child module"},
    {'F', "synchronous", 0, PF_ASYNC, 0, 0, 0, nullptr, "Use synchronous calls to the child module"},
    {'F', "noasynchronous", 0, PF_ASYNC, 0, 0, 0, nullptr, "Alias for synchronous"},
    {'F', "direct", PF_DIRECT, PF_DIRECT, 0, 0, 0, nullptr, "Use DIRECT I/O"},
    {'F', "nodirect", 0, PF_DIRECT, 0, 0, 0, nullptr, "Do not use DIRECT I/O"},
    {'F', "bytes", 0, PF_UNITS, 0, 0, 0, nullptr, "Stats output in units of bytes"},
    {'F', "kbytes", 0x1000, PF_UNITS, 0, 0, 0, nullptr, "Stats output in units of kbytes"},
    {'F', "mbytes", 0x2000, PF_UNITS, 0, 0, 0, nullptr, "Stats output in units of mbytes"},
    {'F', "gbytes", 0x4000, PF_UNITS, 0, 0, 0, nullptr, "Stats output in units of gbytes"},
    {'F', "tbytes", 0x8000, PF_UNITS, 0, 0, 0, nullptr, "Stats output in units of tbytes"},
    {'I', "cache_size", 0, 0, PF_I_CACHE_SIZE, 16384, kMaxSize, "64k",
     "The total size of the cache(in bytes)"},
    {'I', "vcache_size", 0, 0, PF_I_VCACHE_SIZE, 16384, kMaxSize, "64k",
     "The size of the virtual cache(in bytes)"},
    {'I', "page_size", 0, 0, PF_I_PAGE_SIZE, 4096, kMaxSize, "4k",
     "The size of each cache page(in bytes)"},
    {'I', "prefetch", 0, 0, PF_I_PREFETCH, 1, 100, "1", "The number of pages to prefetch"},
    {'I', "stride", 0, 0, PF_I_STRIDE, 1, kMaxSize, "1", "Stride factor, in pages, default is 1"},
    {'I', "maxpersistent", 0, 0, PF_I_MAXPERSISTENT, 0, 100, "90",
     "Maximum percentage of cache pages that may be consumed by persistent pages"},
    {'I', ".sector", PF_SECTOR, PF_SECTOR, PF_I_SECTOR, 0, 0, nullptr,
     "The file is 1 byte granularity"},
    {'F', ".nosector", 0, PF_SECTOR, 0, 0, 0, nullptr,
     "The file granularity is determined from file system"},
    {'I', ".initialsize", 0, 0, PF_I_INITIALSIZE, 0, 0, nullptr,
     "Initial size of file to avoid holes in the file"},
    {'S', "stats", PF_STATS, PF_STATS, PF_S_STATS, 0, 0, "stats_env",
     "Output prefetch useage statistics"},
    {'S', "nostats", 0, PF_STATS, PF_S_STATS, 0, 0, "stats_env",
     "Do not output prefetch useage statistics"},
    {'F', "inter", PF_INTER, PF_INTER, 0, 10, 10, "30",
     "Output intermediate prefetch useage statistics on kill -SIGUSR1"},
    {'F', "nointer", 0, PF_INTER, 0, 0, 0, nullptr,
     "Do not output intermediate prefetch useage statistics"},
    {'F', "retain", PF_RETAIN, PF_RETAIN, 0, 0, 0, nullptr,
     "Retain file data after close for subsequent reopen"},
    {'F', "noretain", 0, PF_RETAIN, 0, 0, 0, nullptr,
     "Do not retain file data after close for subsequent reopen"},
    {'F', ".rewb", PF_REWB, PF_REWB, 0, 0, 0, nullptr, "Issue mutiple write behinds for a page"},
    {'F', ".noreb", 0, PF_REWB, 0, 0, 0, nullptr, "Do not issue mutiple write behinds for a page"},
    {'F', ".wrcompare", PF_WRCOMPARE, PF_WRCOMPARE, 0, 0, 0, nullptr, "Compare write data"},
    {'F', ".nowrcompare", 0, PF_WRCOMPARE, 0, 0, 0, nullptr, "Do not compare write data"},
    {'F', "listio", PF_LISTIO, PF_LISTIO, 0, 0, 0, nullptr, "Use listio mechanism"},
    {'F', "nolistio", 0, PF_LISTIO, 0, 0, 0, nullptr, "Do not use listio mechanism"},
    {'S', "tag", PF_TAG, PF_TAG, PF_S_TAG, 0, 0, nullptr, "String to prefix stats flow"},
    {'F', "notag", 0, PF_TAG, 0, 0, 0, nullptr, "Do not use prefix stats flow"},
    {'F', "scratch", PF_SCRATCH, PF_SCRATCH, 0, 0, 0, nullptr,
     "The file is scratch and to be deleted on close"},
    {'F', "noscratch", 0, PF_SCRATCH, 0, 0, 0, nullptr, "The file is to be flushed saved on close"},
    {'S', "passthru", 0, 0, PF_S_PASSTHRU, 0, 0, nullptr, "byte range to pass thru the cache"},
    {'S', "locked", 0, 0, PF_S_PERSISTENT, 0, 0, nullptr, "file byte range that is persistent"},
    {'S', "persistent", 0, 0, PF_S_PERSISTENT, 0, 0, nullptr,
     "file byte range that is persistent"},
    {'S', ".dcache", PF_DCACHE, PF_DCACHE, PF_S_DCACHE, 0, 0, nullptr,
     "File name for disk cache ( as opposed to default memory cache )"},
    {'F', ".nodcache", 0, PF_DCACHE, 0, 0, 0, nullptr, "Do not use disk cache"},
};
// The table's size divided by the size of one row gives the number of rows, so adding or dropping
// an option stops the build until this number is changed. The same 65 is written out again in
// pf_definition and is not derived from the array, so change both together: a larger count there
// would let a reader run past the last row, a smaller one would hide the rows at the end. The
// check covers only the count, not the order or content of rows.
static_assert(sizeof pf_options / sizeof pf_options[0] == 65, "pf has 65 options");

}  // namespace

extern "C" {

// The slots are filled by position, so the order here must follow the member order of VREL_ep. A
// swap of two functions with the same signature would compile and send calls to the wrong one.
// Eight of the nineteen slots hold pf_rw, so one function takes several kinds of transfer and the
// slot alone does not tell it which was asked for. If VREL_ep gains a member at its end, that slot
// is zero until a function is named here.
VREL_ep pf_ep = {
    pf_open, pf_rw,    pf_rw,       pf_seek,   pf_fcntl,   pf_close, pf_trunc,
    pf_fstat64, pf_ffinfo, pf_fsync, pf_rw,    pf_rw,      pf_suspend64, pf_listio64,
    pf_rw,   pf_rw,    pf_rw,       pf_rw,     pf_flush,
};

// The adjacent literals join into one string of settings parted by slashes, so each piece but the
// last has to end in a slash. Without the one after asynchronous, the text would run on as
// "asynchronousglobal=0" and name neither option. This string is separate from the default text
// held in the rows of pf_options, and editing one leaves the other as it was. A new default should
// use a name and a value form that the option table knows. The 65 is the row count of pf_options
// and must move with it.
VREL_module_definition pf_definition = {
    "pf", 0, VREL_SLOT_PF,
    "/nodirect/nostats=stats_env/bytes/cache_size=64k/page_size=4k/prefetch=1/asynchronous/"
    "global=0/release/nopffw/stride=1/nolistio/tag={   }/notag/passthru=-1:-1/"
    "persistent=-1:-1/maxpersistent=90/nowrcompare/wb=100/overflow/multilock/dcache={}/"
    "synconclose",
    nullptr, 65, pf_options,
};

// Holds addresses, not copies, so a later change to pf_ep or pf_definition is seen through this
// record too. Both objects have static storage and outlive any use of the pointers while the
// module stays loaded. The C linkage keeps the symbol name plain, so it can be referred to from C
// or looked up by that exact name; renaming it breaks whoever does so.
VREL_module_table VREL_pf_table = {&pf_ep, &pf_definition};

}  // extern "C"
