// Aggregation plug-ins: found as named (loader search rules) or under the installation.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

#include "korv_errors.h"
#include "korv_log.h"
#include "plugin_loader.h"

// Finds an aggregation plug-in, loads it and hands its two entry points to the caller. The name is
// tried as given, then as a path under the installation, which needs ZOVZELTK_BASE. The caller
// frees the path returned here.
extern "C" char *get_default_location(const char *so_file) {
  const char *base = std::getenv("ZOVZELTK_BASE");
  if (base == nullptr || so_file == nullptr) return nullptr;
  char *path = nullptr;
  if (asprintf(&path, "%s/%s/%s", base, "lib64", so_file) < 0) return nullptr;
  return path;
}

extern "C" int get_plugins(void **handle, distr_function *dist_ptr, aggr_function *aggr_ptr,
                           const char *so_file) {
  char *installed = get_default_location(so_file);
  // RTLD_NOW resolves the plug-in's symbols during loading, so an unresolved one fails here, where
  // the installed copy can still be tried, and not in a later call.
  void *h = so_file ? dlopen(so_file, RTLD_NOW) : nullptr;
  if (h == nullptr && installed != nullptr) h = dlopen(installed, RTLD_NOW);
  if (h == nullptr) {
    KLOG_INFO("get_plugins(so_file=%s), could not dlopen %s or %s\n",
              so_file ? so_file : "(null)", so_file ? so_file : "(null)",
              installed ? installed : "(null)");
    std::free(installed);
    return KORV_ERROR_CODE(KORV_ERR_DLOPEN, 0);
  }
  std::free(installed);
  *handle = h;
  void *dist = dlsym(h, "distributor");
  // The handle is already stored when a lookup fails, so the caller still holds the loaded
  // plug-in. Detail 1 means the distributor is missing, 2 the aggregator.
  if (dist == nullptr) return KORV_ERROR_CODE(KORV_ERR_DLSYM, 1);
  *dist_ptr = reinterpret_cast<distr_function>(dist);
  void *aggr = dlsym(h, "aggregator");
  if (aggr == nullptr) return KORV_ERROR_CODE(KORV_ERR_DLSYM, 2);
  *aggr_ptr = reinterpret_cast<aggr_function>(aggr);
  return 0;
}
