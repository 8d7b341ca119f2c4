// Guarded allocator offered to applications: every block sits in one chain with a header
// and a trailer holding its length, so that overwrites and stray frees are caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vrel_module.h"

namespace {

struct Block {
  int64_t len;
  Block *prev;
  Block *next;
  void *buffer;
};

Block head{0, nullptr, nullptr, nullptr};
Block *last = nullptr;
int active_count = 0;
int total_count = 0;
bool zero_free = false;
bool started = false;

int32_t *trailer_of(Block *b) {
  return reinterpret_cast<int32_t *>(static_cast<char *>(b->buffer) + b->len);
}

int32_t read_trailer(Block *b) {
  int32_t t;
  memcpy(&t, trailer_of(b), sizeof t);  // the trailer is not aligned
  return t;
}

void first_call() {
  if (started) return;
  started = true;
  head.next = nullptr;
  head.prev = nullptr;
  last = &head;
  zero_free = getenv("VREL_ZERO_FREE") != nullptr;
}

void *allocate(int64_t length, bool zero, const char *label) {
  first_call();
  size_t total = sizeof(Block) + static_cast<size_t>(length) + sizeof(int32_t);
  auto *b = static_cast<Block *>(malloc(total));
  if (b == nullptr) return nullptr;
  if (zero) memset(b, 0, total);
  b->len = length;
  b->buffer = b + 1;
  b->prev = last;
  b->next = nullptr;
  int32_t t = static_cast<int32_t>(length);
  memcpy(trailer_of(b), &t, sizeof t);
  last->next = b;
  last = b;
  ++active_count;
  ++total_count;
  vrel_malloc_check(label, 0);
  return b->buffer;
}

// The block whose user area is p, searched in the chain (never read through p itself,
// so a pointer the allocator did not hand out is refused without touching foreign memory).
Block *find_block(void *p) {
  for (Block *b = head.next; b != nullptr; b = b->next) {
    if (b->buffer == p) return b;
  }
  return nullptr;
}

}  // namespace

extern "C" void *vrel_malloc(int length) {
  if (length < 1) return nullptr;
  return allocate(length, false, "after malloc corruption ");
}

extern "C" void *vrel_calloc(int n, int size) {
  if (n < 1 || size < 1) return nullptr;
  int64_t total = static_cast<int64_t>(n) * size;
  if (total > INT32_MAX) return nullptr;  // the trailer holds the length as a 32-bit int
  return allocate(total, true, "after calloc corruption ");
}

extern "C" int vrel_free(void *p, const char *file, int line) {
  if (p == nullptr) return 0;
  vrel_malloc_check("before free corruption ", 0);
  Block *b = find_block(p);
  if (b == nullptr || read_trailer(b) != static_cast<int32_t>(b->len)) {
    Block *claimed = static_cast<Block *>(p) - 1;
    fprintf(stderr,
            "%4d %s:%d free : error free(ptr=%p) this=%p this->buffer=%p this->len=%d "
            "active_count=%d total_count=%d\n",
            static_cast<int>(_vrel_thread_id()), file ? file : "", line, p,
            static_cast<void *>(claimed), b ? b->buffer : nullptr, b ? static_cast<int>(b->len) : 0,
            active_count, total_count);
    exit(-1);
  }
  b->prev->next = b->next;
  if (b->next != nullptr) {
    b->next->prev = b->prev;
  } else {
    last = b->prev;
  }
  --active_count;
  if (zero_free) memset(b, 0, sizeof(Block) + static_cast<size_t>(b->len) + sizeof(int32_t));
  if (VREL_file != nullptr) fflush(VREL_file);
  free(b);
  if (VREL_file != nullptr) fflush(VREL_file);
  return 0;
}

extern "C" void vrel_malloc_check(const char *label, int verbose) {
  if (!started) return;
  int length = 0;
  for (Block *b = head.next; b != nullptr; b = b->next) {
    ++length;
    int32_t t = read_trailer(b);
    if (t != static_cast<int32_t>(b->len)) {
      const char *format =
          "vrel malloc corruption : this=%p this->buffer=%p trailer=%p *trailer=%d "
          "this->len=%d active_count=%d\n";
      fprintf(stderr, format, static_cast<void *>(b), b->buffer, static_cast<void *>(trailer_of(b)),
              t, static_cast<int>(b->len), active_count);
      if (VREL_file != nullptr && VREL_file != stderr) {
        fprintf(VREL_file, format, static_cast<void *>(b), b->buffer,
                static_cast<void *>(trailer_of(b)), t, static_cast<int>(b->len), active_count);
        fflush(VREL_file);
      }
      exit(-1);
    }
  }
  if (verbose != 0 || length != active_count) {
    fprintf(
        stderr, "%4d vrel malloc : %s : active chain length=%d active_count=%d total_count=%d\n",
        static_cast<int>(_vrel_thread_id()), label ? label : "", length, active_count, total_count);
    if (length != active_count) exit(-1);
  }
}

extern "C" void vrel_malloc_check_ptr(const char *label, void *p, const char *file, int line) {
  if (p == nullptr) return;
  Block *b = find_block(p);
  if (b != nullptr && read_trailer(b) == static_cast<int32_t>(b->len)) return;
  fprintf(stderr,
          "%4d %s%s:%d vrele : error free(ptr=%p) this=%p this->buffer=%p this->len=%d "
          "*trailer=%d\n",
          static_cast<int>(_vrel_thread_id()), label ? label : "", file ? file : "", line, p,
          static_cast<void *>(static_cast<Block *>(p) - 1), b ? b->buffer : nullptr,
          b ? static_cast<int>(b->len) : 0, b ? read_trailer(b) : 0);
}
