// Creation and removal of the store files.
#include "store_files.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

#include "dyrn_messages.h"
#include "fe_status.h"
#include "output_naming.h"

namespace dyrn {

// Lays out the two store files and deletes them at the end of the owner's life or earlier. create
// stops at the first file that cannot be opened, while a failed seek or write only gives a message
// and still returns 0.
int StoreFiles::create_one(File &f, const std::string &name, int total_num_be) {
  f.stream = mkdir_fopen(name.c_str(), "w+");
  if (!f.stream) {
    dyrn_message(23, name.c_str());
    return kExitOutputFile;
  }
  f.name = name;
  // With 3 back ends the mark goes to offset 3000000, just behind the last region.
  if (fseeko(f.stream, static_cast<off_t>(total_num_be) * kStoreRegionBytes, SEEK_SET) != 0) {
    dyrn_message(20, "fseek", errno);
    return 0;
  }
  const int32_t end_mark = -1;
  if (std::fwrite(&end_mark, sizeof end_mark, 1, f.stream) != 1) dyrn_message(20, "fwrite", errno);
  std::fflush(f.stream);
  return 0;
}

int StoreFiles::create(const std::string &mpi_name, const std::string &vrel_name,
                       int total_num_be) {
  if (int rc = create_one(mpi_, mpi_name, total_num_be)) return rc;
  return create_one(vrel_, vrel_name, total_num_be);
}

void StoreFiles::remove_one(File &f) {
  if (!f.stream) return;
  std::fclose(f.stream);
  // The null stream makes a second removal, such as the destructor's after remove_all, do nothing.
  f.stream = nullptr;
  unlink(f.name.c_str());
}

void StoreFiles::remove_all() {
  remove_one(mpi_);
  remove_one(vrel_);
}

}  // namespace dyrn
