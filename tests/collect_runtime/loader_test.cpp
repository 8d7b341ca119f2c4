// The loader of libdyrn: refusal outside a parallel job, a missing base, a library that
// cannot be opened or lacks an entry point, and a full binding of the real library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dyrn_loader.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a private directory laid out like an installation base, so it decides through
// install() which library, if any, the loader finds as lib64/libdyrn.so. Nothing is set in SetUp
// that would let a load succeed; a test adds one job variable and the base itself.
class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dyrn_loader_XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and base_ is taken from it only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        fs::create_directories(base_ / "lib64");
        // Values inherited from the shell or left by an earlier test in the same process would
        // change which refusal is reached.
        for (const char *v : {"MP_I_WORLD_ID", "MP_I_WORLD_RANK", "MP_CHILD", "ZOVZELTK_BASE"}) unsetenv(v);
    }
    // remove_all deletes the symbolic link itself and does not follow it, so the installed library
    // survives.
    void TearDown() override { fs::remove_all(base_); }
    void install(const char *lib) { fs::create_symlink(lib, base_ / "lib64/libdyrn.so"); }
    fs::path base_;
};

TEST_F(Loader, OutsideAParallelJobTheProcessEnds) {
    // The death test runs the call in a child process, so the exit does not end the test program.
    // The message is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(dyrn_load_and_init(dyrn_library_name), ::testing::ExitedWithCode(255),
                "Use 'zeltrun' only for parallel\\(MPI\\)/multi-task applications. Aborting the run.");
}

TEST_F(Loader, FailuresReturnMinusOneWithTheirMessage) {
    setenv("MP_CHILD", "0", 1);
    // No base: silent.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dyrn_load_and_init(dyrn_library_name), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // No library there.
    setenv("ZOVZELTK_BASE", base_.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dyrn_load_and_init(dyrn_library_name), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find((base_ / "lib64/libdyrn.so").string() + " dlopen failed... "), std::string::npos) << err;
    // A null name is refused even though the job variable and the base are both set by now.
    EXPECT_EQ(dyrn_load_and_init(nullptr), -1);
}

TEST_F(Loader, ALibraryLackingOneEntryPointIsRefused) {
    setenv("MP_I_WORLD_RANK", "3", 1);
    setenv("ZOVZELTK_BASE", base_.c_str(), 1);
    install(TEST_NOPOLL);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dyrn_load_and_init(dyrn_library_name), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dlsym failed\n");
    EXPECT_NE(DYRN_Init_ptr, nullptr);  // the nine found stay bound
    EXPECT_NE(DYRN_Is_send_data_ptr, nullptr);
    EXPECT_EQ(DYRN_Poll_ptr, nullptr);
}

TEST_F(Loader, BindsAllTenOfTheRealLibrary) {
    setenv("MP_I_WORLD_ID", "0", 1);
    setenv("ZOVZELTK_BASE", base_.c_str(), 1);
    install(DYRN_LIB);
    ASSERT_EQ(dyrn_load_and_init(dyrn_library_name), 0);
    for (void *p : {(void *)DYRN_Init_ptr, (void *)DYRN_Terminate_ptr, (void *)DYRN_Send_ptr,
                    (void *)DYRN_Header_output_ptr, (void *)DYRN_find_string_ptr,
                    (void *)DYRN_get_string_index_ptr, (void *)DYRN_Query_ptr,
                    (void *)DYRN_Get_param_ptr, (void *)DYRN_Is_send_data_ptr, (void *)DYRN_Poll_ptr})
        EXPECT_NE(p, nullptr);
    // Outside a job the library refuses calls instead of failing later.
    unsetenv("TRELL_JOB_KEY");
    EXPECT_EQ(DYRN_get_string_index_ptr("x", 0, 0, 0), -1);
    int agent = 0;
    EXPECT_EQ(DYRN_Query_ptr(2, &agent), -1);
    EXPECT_EQ(DYRN_Get_param_ptr()->trace_store, REALTIME_STORE);
}

}  // namespace
