// Aggregation plug-in loader, the mirror plug-in and the usage texts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "fixtures/child_run.h"
#include "korv_errors.h"
#include "korv_log.h"
#include "plugin_loader.h"

using zeltk_test::TempDir;

namespace {

// Taken from a macro at compile time, so the tests find the built plug-ins whatever directory they
// are started from.
std::string plugin_dir() { return ZELTK_PLUGIN_DIR; }

// Collects what one get_plugins call hands back. The tests do not close the handle, because the
// two function pointers lead into the loaded object and are called after load returns.
struct Loaded {
  int rc = -1;
  void *handle = nullptr;
  distr_function dist = nullptr;
  aggr_function aggr = nullptr;
};

Loaded load(const std::string &name) {
  Loaded l;
  l.rc = get_plugins(&l.handle, &l.dist, &l.aggr, name.c_str());
  return l;
}

TEST(GetPlugins, FoundByPathBareNameAndInstallation) {
  unsetenv("ZOVZELTK_BASE");
  const Loaded by_path = load(plugin_dir() + "/good_plugin.so");
  ASSERT_EQ(by_path.rc, 0);
  ASSERT_NE(by_path.dist, nullptr);
  ASSERT_NE(by_path.aggr, nullptr);
  EXPECT_EQ(by_path.dist(), 0);

  // The counts going in are 10, 0 and 30. Two items are expected back with 30 in second place, so
  // the plug-in has to drop the zero-count item and move the last one up.
  korv_data_item items[3] = {};
  items[0].count = 10;
  items[2].count = 30;
  int n_out = 0, print = 0;
  korv_data_item *out = nullptr;
  EXPECT_EQ(by_path.aggr(3, items, &n_out, &out, &print), 0);
  ASSERT_EQ(n_out, 2);
  EXPECT_EQ(out[1].count, 30);
  EXPECT_EQ(print, 1);

  // A bare name follows the loader's search rules (the run path of this test program).
  EXPECT_EQ(load("good_plugin.so").rc, 0);

  // Not found by the loader: the installation under ZOVZELTK_BASE/lib64.
  TempDir base;
  ASSERT_EQ(mkdir((base / "lib64").c_str(), 0755), 0);
  // The link gives the plug-in a name that exists only below this base, so a successful load by
  // that name has to come through ZOVZELTK_BASE.
  ASSERT_EQ(symlink((plugin_dir() + "/good_plugin.so").c_str(),
                    (base / "lib64/installed_plugin.so").c_str()), 0);
  // The variable is still unset here. The same name fails now and loads after setenv, which pins
  // the success on the variable.
  EXPECT_EQ(load("installed_plugin.so").rc, KORV_ERROR_CODE(KORV_ERR_DLOPEN, 0));
  setenv("ZOVZELTK_BASE", base.path().c_str(), 1);
  const Loaded installed = load("installed_plugin.so");
  EXPECT_EQ(installed.rc, 0);
  // The returned path is heap memory that the caller frees. Without ZOVZELTK_BASE the result is
  // null, as the last check of this test expects.
  char *where = get_default_location("installed_plugin.so");
  EXPECT_EQ(std::string(where), base / "lib64/installed_plugin.so");
  free(where);
  unsetenv("ZOVZELTK_BASE");
  EXPECT_EQ(get_default_location("x.so"), nullptr);
}

TEST(GetPlugins, MissingPluginIsLoggedWithBothPlaces) {
  TempDir dir;
  const std::string log = dir / "plugins.log";
  unsetenv("ZOVZELTK_BASE");
  ASSERT_EQ(log_open(log.c_str()), 0);
  log_setlevel(LogInfo);
  EXPECT_EQ(load("absent_plugin.so").rc, KORV_ERROR_CODE(KORV_ERR_DLOPEN, 0));
  // The log is closed before it is read back, so the message is no longer waiting in a buffer.
  log_close();
  EXPECT_NE(zeltk_test::read_file(log).find(
                "get_plugins(so_file=absent_plugin.so), could not dlopen absent_plugin.so or "
                "(null)\n"),
            std::string::npos)
      << zeltk_test::read_file(log);
}

TEST(GetPlugins, EntryPointsAndTheirResults) {
  const Loaded missing = load(plugin_dir() + "/no_distributor_plugin.so");
  EXPECT_EQ(missing.rc, KORV_ERROR_CODE(KORV_ERR_DLSYM, 1));
  // The report names the missing symbol through the loader's error text.
  const std::string path = plugin_dir() + "/no_distributor_plugin.so";
  // The failing load is repeated inside the child because the loader keeps its error text in the
  // process that made the call. The child's error output comes back in r.err.
  const auto r = zeltk_test::run_in_child([&] {
    void *h;
    distr_function d;
    aggr_function a;
    korv_error(get_plugins(&h, &d, &a, path.c_str()));
  });
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(r.err.rfind("7316-777 KORV ERROR - Dynamic link error at dlsym()\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("undefined symbol: distributor"), std::string::npos) << r.err;

  // Loading succeeds although the distributor returns 3. get_plugins only resolves the entry
  // points; judging their results is left to its caller.
  const Loaded failing = load(plugin_dir() + "/failing_distributor_plugin.so");
  ASSERT_EQ(failing.rc, 0);
  EXPECT_EQ(failing.dist(), 3);  // the caller reports it as class 78
}

TEST(MirrorPlugin, ReturnsItsInputAndPrints) {
  setenv("ZOVZELTK_BASE", ZELTK_TEST_BUILD_DIR, 1);  // the build tree is laid out like an installation
  const Loaded mirror = load(KORV_DEFAULT_PLUGIN);
  // Unset before the first assertion, so a failing ASSERT cannot leave the variable behind for
  // other tests.
  unsetenv("ZOVZELTK_BASE");
  ASSERT_EQ(mirror.rc, 0);
  EXPECT_EQ(mirror.dist(), 0);
  korv_data_item items[2] = {};
  // The start values differ from the expected results, so the checks pass only if the plug-in
  // writes both.
  int n_out = -1, print = 0;
  korv_data_item *out = nullptr;
  EXPECT_EQ(mirror.aggr(2, items, &n_out, &out, &print), 0);
  // Compares addresses: the output is the caller's own array and not a copy, so it must not be
  // freed a second time as a separate result.
  EXPECT_EQ(out, items);
  EXPECT_EQ(n_out, 2);
  EXPECT_NE(print, 0);
}

TEST(KorvUsage, TextByTool) {
  // Runs korv_usage in a child and returns its error output. NLSPATH is removed so that a message
  // catalogue found through it cannot replace the texts compared below.
  auto usage = [](int context) {
    return zeltk_test::run_in_child([context] {
             unsetenv("NLSPATH");
             korv_stat s{};
             s.context = context;
             korv_usage(&s, 0);
           }).err;
  };
  const std::string stat = usage(0x804);
  EXPECT_EQ(stat.rfind("\nusage:\n   zeltstat [-o <name>]", 0), 0u);
  EXPECT_NE(stat.find("(default is 10 sec.)"), std::string::npos);
  const std::string count = usage(0x403);
  EXPECT_EQ(count.rfind("\nusage:\n   zeltcount [-o <name>]", 0), 0u);
  EXPECT_NE(count.find("       -c             list counters and events\n"), std::string::npos);
  EXPECT_EQ(usage(0xC02), "\n7316-797 No help text provided\n");
  EXPECT_EQ(usage(0), "\n7316-797 No help text provided\n");
}

}  // namespace
