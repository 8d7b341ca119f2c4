// Test helper: touches the given number of fresh anonymous pages, one write each, and exits.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char **argv) {
  const long pages = argc > 1 ? std::atol(argv[1]) : 0;
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0) return 0;
  void *m = mmap(nullptr, static_cast<size_t>(pages * page), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 1;
  volatile char *p = static_cast<volatile char *>(m);
  for (long i = 0; i < pages; ++i) p[i * page] = 1;
  return 0;
}
