// Runs a server plug-in's entry on descriptor 3 (the server end of the connection that
// libtrosh.so made): vrelserv_run <plug-in path> <entry>.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: vrelserv_run <plug-in> <entry>\n");
    return 2;
  }
  void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    fprintf(stderr, "vrelserv_run: %s\n", dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<int (*)(int)>(dlsym(plugin, argv[2]));
  if (entry == nullptr) {
    fprintf(stderr, "vrelserv_run: %s\n", dlerror());
    return 1;
  }
  return entry(3);
}
