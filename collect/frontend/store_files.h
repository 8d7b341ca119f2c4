// Store files of file-store mode: one region of 1,000,000 bytes per back end, in which the
// trace-store plug-ins keep the back ends' trace records, and an end mark after them.
#pragma once

#include <cstdio>
#include <string>

namespace dyrn {

inline constexpr long kStoreRegionBytes = 1000000;

class StoreFiles {
 public:
  StoreFiles() = default;
  StoreFiles(const StoreFiles &) = delete;
  StoreFiles &operator=(const StoreFiles &) = delete;
  ~StoreFiles() { remove_all(); }

  // Creates the MPI store file, then the I/O one, each spanning total_num_be regions and the
  // i32 -1 mark. 0, or the exit status -10 when a file cannot be opened (message printed).
  int create(const std::string &mpi_name, const std::string &vrel_name, int total_num_be);

  std::FILE *mpi() const { return mpi_.stream; }
  std::FILE *vrel() const { return vrel_.stream; }

  // Closes and removes both files.
  void remove_all();

 private:
  struct File {
    std::string name;
    std::FILE *stream = nullptr;
  };
  static int create_one(File &f, const std::string &name, int total_num_be);
  static void remove_one(File &f);
  File mpi_, vrel_;
};

}  // namespace dyrn
