// Loader of libdyrn. Self-contained: it is compiled by path into more than one deliverable.
#include "dyrn_loader.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

extern "C" {

const char dyrn_library_name[] = "lib64/libdyrn.so";

// Null until dyrn_load_and_init binds them. Callers go through these pointers without testing
// them, so that call must have returned 0 first.
DYRN_Init_fn DYRN_Init_ptr = nullptr;
DYRN_Terminate_fn DYRN_Terminate_ptr = nullptr;
DYRN_Send_fn DYRN_Send_ptr = nullptr;
DYRN_Header_output_fn DYRN_Header_output_ptr = nullptr;
DYRN_find_string_fn DYRN_find_string_ptr = nullptr;
DYRN_get_string_index_fn DYRN_get_string_index_ptr = nullptr;
DYRN_Query_fn DYRN_Query_ptr = nullptr;
DYRN_Get_param_fn DYRN_Get_param_ptr = nullptr;
DYRN_Is_send_data_fn DYRN_Is_send_data_ptr = nullptr;
DYRN_Poll_fn DYRN_Poll_ptr = nullptr;

}

namespace {

constexpr size_t kMaxPath = 8191;

// Fn is deduced from the slot, so the cast always matches the pointer being filled. A failed
// lookup overwrites the slot with null.
template <typename Fn>
bool bind(void *lib, const char *name, Fn &slot) {
    slot = reinterpret_cast<Fn>(dlsym(lib, name));
    return slot != nullptr;
}

}  // namespace

extern "C" int dyrn_load_and_init(const char *library_name) {
    // Only presence counts: a variable set to an empty string also passes.
    if (!std::getenv("MP_I_WORLD_ID") && !std::getenv("MP_I_WORLD_RANK") && !std::getenv("MP_CHILD")) {
        std::fputs("Use 'zeltrun' only for parallel(MPI)/multi-task applications. Aborting the run.\n",
                   stderr);
        std::exit(-1);
    }
    const char *base = std::getenv("ZOVZELTK_BASE");
    // Checked before the path is built, because a std::string cannot be made from a null pointer.
    // This failure prints nothing.
    if (!library_name || !base) return -1;
    std::string path = std::string(base) + "/" + library_name;
    if (path.size() > kMaxPath) path.resize(kMaxPath);

    void *lib = dlopen(path.c_str(), RTLD_LAZY);
    if (!lib) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char *err = dlerror();
        std::fprintf(stderr, "%s dlopen failed... %s\n", path.c_str(), err ? err : "");
        return -1;
    }
    // Every lookup is made, in this order, even after one has failed.
    bool all = true;
    // Unlike &&, &= evaluates its right side even when all is already false.
    all &= bind(lib, "DYRN_Init", DYRN_Init_ptr);
    all &= bind(lib, "DYRN_Terminate", DYRN_Terminate_ptr);
    all &= bind(lib, "DYRN_Send", DYRN_Send_ptr);
    all &= bind(lib, "DYRN_Header_output", DYRN_Header_output_ptr);
    all &= bind(lib, "DYRN_find_string", DYRN_find_string_ptr);
    all &= bind(lib, "DYRN_get_string_index", DYRN_get_string_index_ptr);
    all &= bind(lib, "DYRN_Query", DYRN_Query_ptr);
    all &= bind(lib, "DYRN_Get_param", DYRN_Get_param_ptr);
    all &= bind(lib, "DYRN_Is_send_data", DYRN_Is_send_data_ptr);
    all &= bind(lib, "DYRN_Poll", DYRN_Poll_ptr);
    if (!all) {
        std::fputs("dlsym failed\n", stderr);
        return -1;
    }
    // DYRN_Init is bound here but not called. The handle stays open because the pointers lead into
    // the library and would dangle after dlclose.
    return 0;
}
