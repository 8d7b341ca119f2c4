// Store files of file-store mode: layout at creation, removal, and a file that cannot be made.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fe_status.h"
#include "store_files.h"
#include "temp_dir.h"

namespace {

TEST(StoreFiles, OneRegionPerBackEndThenTheEndMark) {
  TempDir dir;
  // The directories a/b do not exist yet, so create has to make them; the second file goes
  // straight into the existing directory.
  const std::string mpi = dir.path + "/a/b/mpi.st", vrel = dir.path + "/vrel.st";
  {
    dyrn::StoreFiles stores;
    ASSERT_EQ(stores.create(mpi, vrel, 3), 0);
    for (const std::string &name : {mpi, vrel}) {
      struct stat st {};
      ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
      // Three back ends take 3 regions of 1000000 bytes, and the mark adds 4: 3000004 in all, with
      // the mark at offset 3000000.
      EXPECT_EQ(st.st_size, 3 * 1000000 + 4);
      std::ifstream f(name, std::ios::binary);
      f.seekg(3 * 1000000);
      // Starts at a value other than the mark, so a failed read cannot pass for success.
      int32_t mark = 0;
      f.read(reinterpret_cast<char *>(&mark), 4);
      EXPECT_EQ(mark, -1);
    }
    stores.remove_all();
    EXPECT_NE(access(mpi.c_str(), F_OK), 0);
    EXPECT_NE(access(vrel.c_str(), F_OK), 0);
  }
}

TEST(StoreFiles, UnopenableNameIsAnOutputFileError) {
  TempDir dir;
  const std::string blocker = dir.path + "/plain";
  // A plain file used as a directory makes the open fail even for a privileged user. The temporary
  // stream closes at the end of this statement.
  std::ofstream(blocker) << "x";
  dyrn::StoreFiles stores;
  testing::internal::CaptureStderr();
  // The failure comes back as a status although the message says exiting, so the caller can still
  // clean up.
  EXPECT_EQ(stores.create(dir.path + "/m.st", blocker + "/v.st", 2), dyrn::kExitOutputFile);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("7316-993 fopen " + blocker +
                                                        "/v.st failed... exiting."),
            std::string::npos);
  stores.remove_all();  // the MPI file made before the failure goes too
  EXPECT_NE(access((dir.path + "/m.st").c_str(), F_OK), 0);
}

}  // namespace
