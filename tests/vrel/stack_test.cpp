// Module lists, stack building and printing, user modules, and opening a stack.
#include <dlfcn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "../common/full_disk.h"
#include "vrel_module.h"
#include "vrel_test_util.h"

using vrel_test::capture_stderr;
using vrel_test::InDirectory;
using vrel_test::StatsCapture;
using vrel_test::TempDir;

namespace {

// The name the test modules' base module last opened.
const char *tbase_last_name() {
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so the variable read here
  // belongs to the copy the module table uses. When it is not loaded, the result is an empty
  // string and not null.
  void *h = dlopen(VREL_TEST_MODULE, RTLD_NOW | RTLD_NOLOAD);
  return h != nullptr ? static_cast<const char *>(dlsym(h, "tbase_last_name")) : "";
}

// The dump of the ulvan module with its built-in options, including the three blanks the dump puts
// in front. It ends the expected text wherever a list brings no base module of its own.
const std::string kUlvan = "   ulvan/nodebug/trunc/sector_size=0/einprogress=60/file_size=-1";
// Filled once by SetUp and only read afterwards, because the modules are loaded a single time for
// the whole program.
std::string load_messages;

// Loads the test modules once, the first item naming a library that does not exist.
class UserModules : public testing::Environment {
 public:
  void SetUp() override {
    std::string lib = VREL_TEST_MODULE;
    // The order of the items matters: a library that cannot be opened and a symbol that does not
    // exist must not stop the loading, but an item without a colon ends the list. So tmid is still
    // loaded, and the second tbase_table is not.
    setenv("VREL_USER_MODULES",
           ("/nonexistent/libnothing.so:x," + lib + ":tbase_table," + lib + ":no_such_symbol," +
            lib + ":tmid_table,ends-the-list," + lib + ":tbase_table")
               .c_str(),
           1);
    // Loading writes to both stderr and the statistics stream, so both are captured and joined
    // with a separator between them.
    StatsCapture stats;
    std::string err = capture_stderr([] { _VREL_load_tables(); });
    load_messages = err + "\n--\n" + stats.text();
  }
};
// Registered during static initialisation, before the tests run. GoogleTest takes over the object
// and deletes it, so nothing here may do so.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new UserModules);

// Gives the next test a known state of the defaults. They are kept as a string in each module's
// definition, so the old strings are freed and set to null before VREL_DEFAULTS is read again.
void reset_defaults(const char *value) {
  for (VREL_module_table *t : VREL_table) {
    if (t != nullptr && t->definition != nullptr) {
      free(t->definition->user_defaults);
      t->definition->user_defaults = nullptr;
    }
  }
  // The reader keeps the first value it finds for the whole process. Without this call the setenv
  // below would go unnoticed, so it has to come before the initialisation at the end.
  _vrel_forget_cached(&defaults_env);
  if (value != nullptr) {
    setenv("VREL_DEFAULTS", value, 1);
  } else {
    unsetenv("VREL_DEFAULTS");
  }
  _VREL_init_user_defaults();
}

void set_files(const char *value) {
  // As with the defaults, the kept value must be forgotten first. Nothing is parsed here: the new
  // text takes effect at the next stack that is built.
  _vrel_forget_cached(&files_env);
  if (value != nullptr) {
    setenv("VREL_FILES", value, 1);
  } else {
    unsetenv("VREL_FILES");
  }
}

struct Built {
  int count;
  std::string dump;
  std::string stats;
};

// Runs one module list through the library and collects the count, the dump and the messages. The
// local stack is cleared at the end, so a caller that wants to use the stack passes keep. It then
// receives a copy of its own and has to clear that itself. On failure count is -1, dump is empty
// and keep is not touched.
Built build(const std::string &name, vrel_extra *extra, VREL_stack_entry *keep = nullptr) {
  VREL_stack_entry stack[VREL_STACK_MAX];
  Built b;
  StatsCapture stats;
  char *updated = nullptr;
  b.count = _VREL_get_stack(name.c_str(), stack, extra, &updated, 0);
  char buf[4096] = "";
  // The last argument 1 asks for the dump even when the MODULES keyword is not set.
  if (b.count > 0) VREL_dump_module_stack(stack, buf, sizeof buf, 1);
  b.dump = buf;
  b.stats = stats.text();
  if (keep != nullptr && b.count > 0) {
    _VREL_copy_stack(keep, stack, VREL_STACK_MAX);
  }
  _VREL_clear_stack(stack, VREL_STACK_MAX);
  return b;
}

vrel_extra make_extra(const char *modules, int flags = 0, const char *logical = nullptr) {
  // The record only borrows the strings: they must live, unchanged, as long as it is used. The
  // casts are there because its fields are not const.
  return vrel_extra{VREL_EXTRA_MARKER,           0,     1, const_cast<char *>(modules),
                    const_cast<char *>(logical), flags, 0};
}

}  // namespace

TEST(UserModules, LoadedIntoFreeSlotsWithMessages) {
  // Everything below needs the modules, so the captured messages are printed if loading failed.
  ASSERT_NE(VREL_get_module_definition("tbase"), nullptr) << load_messages;
  // Later tests rely on these two slots: 8 for tbase and 9 for tmid appear there as parent, child
  // and module numbers.
  EXPECT_EQ(VREL_get_module_definition("tbase")->slot, 8);
  EXPECT_EQ(VREL_get_module_definition("tmid")->slot, 9);
  EXPECT_EQ(VREL_table[10], nullptr);  // the item after "ends-the-list" was not loaded
  // The real dlerror text follows the catalog message.
  EXPECT_NE(load_messages.find("7316-870 _VREL_load_tables: dlopen('/nonexistent/libnothing.so') "
                               "error : errno="),
            std::string::npos)
      << load_messages;
  EXPECT_NE(load_messages.find("/nonexistent/libnothing.so: cannot open shared object file: "
                               "No such file or directory\n"),
            std::string::npos)
      << load_messages;
  EXPECT_NE(load_messages.find("Successful load of module =\"tbase\" from library " +
                               std::string(VREL_TEST_MODULE) + "\n"),
            std::string::npos);
  // A missing symbol is skipped silently: only the list line names it.
  size_t first = load_messages.find("no_such_symbol");
  // The search starts again just behind the first hit, so a second mention anywhere in the
  // messages fails the test.
  EXPECT_EQ(load_messages.find("no_such_symbol", first + 1), std::string::npos) << load_messages;
}

TEST(StackBuilding, ListSourcesAndDumps) {
  ASSERT_NE(VREL_table[VREL_SLOT_ULVAN], nullptr);
  reset_defaults(nullptr);
  // One row is one open: the configuration, the record passed with the call and the name on one
  // side, the finished stack on the other. The dump shows values after parsing, which is why
  // mode=0600, read as octal, is expected as 384, that is 6 times 64.
  struct Case {
    const char *files;    // VREL_FILES, NULL for unset
    const char *modules;  // vrel_extra modules, NULL for no record
    int flags;            // vrel_extra flags
    const char *name;
    const char *logical;
    int count;
    std::string dump;
  } cases[] = {
      {nullptr, nullptr, 0, "/d/a.dat", nullptr, 1, kUlvan},
      {"*.dat[tmid/size=8k|tbase]", nullptr, 0, "/d/a.dat", nullptr, 2,
       "   tmid/noflag/size=8k/arg={} |    tbase/noverbose"},
      // The first matching entry wins.
      {"*.dat[tbase/verbose] a*[tmid]", nullptr, 0, "/d/a.dat", nullptr, 1, "   tbase/verbose"},
      // Patterns of one entry, spread over lines.
      {"*.txt:\n  *.dat [tbase]", nullptr, 0, "/d/a.dat", nullptr, 1, "   tbase/noverbose"},
      // A list ending in a module that is not a base module gets ulvan.
      {"*.dat[tmid]", nullptr, 0, "/d/a.dat", nullptr, 2,
       "   tmid/noflag/size=4k/arg={} | " + kUlvan},
      {"*.dat[tmid|ulvan/debug]", nullptr, 0, "/d/a.dat", nullptr, 2,
       "   tmid/noflag/size=4k/arg={} |    "
       "ulvan/debug/trunc/sector_size=0/einprogress=60/file_size=-1"},
      // No match: the open's own list, then the default.
      {"*.txt[tbase/verbose]", "tmid/arg=x", 0, "/d/a.dat", nullptr, 2,
       "   tmid/noflag/size=4k/arg={x} | " + kUlvan},
      {"*.txt[tbase/verbose]", "", 0, "/d/a.dat", nullptr, 1, kUlvan},
      // The logical name is matched too.
      {"*.log[tbase/verbose]", nullptr, 0, "/d/a.dat", "run.log", 1, "   tbase/verbose"},
      // VREL_FILES ignored by the open's flags.
      {"*.dat[tbase/verbose]", "tbase", VREL_EXTRA_IGNORE_FILES, "/d/a.dat", nullptr, 1,
       "   tbase/noverbose"},
      // An empty bracket does not end the search.
      {"*.dat[] a*[tbase/verbose]", nullptr, 0, "/d/a.dat", nullptr, 1, "   tbase/verbose"},
      // Two '|' in a row end the list.
      {"*.dat[tmid||tbase]", nullptr, 0, "/d/a.dat", nullptr, 2,
       "   tmid/noflag/size=4k/arg={} | " + kUlvan},
      // Per-file variables: in braces expanded per option, bare ones once for the list.
      {"*.dat[tmid/arg={%{FN}}|tbase]", nullptr, 0, "/d/a.dat", nullptr, 2,
       "   tmid/noflag/size=4k/arg={a.dat} |    tbase/noverbose"},
      {nullptr, "tmid/arg=%{FFN}|tbase", 0, "/d/x|y/a.dat", nullptr, 2,
       "   tmid/noflag/size=4k/arg={/d/x|y/a.dat} |    tbase/noverbose"},
      // Sizes print with their largest exact unit.
      {nullptr, "tmid/size=3m/arg={a b}|tbase", 0, "f", nullptr, 2,
       "   tmid/noflag/size=3m/arg={a b} |    tbase/noverbose"},
      {nullptr, "tmid/size=1025|tbase", 0, "f", nullptr, 2,
       "   tmid/noflag/size=1025/arg={} |    tbase/noverbose"},
      // Options by unique prefix; the last setting wins.
      {nullptr, "tmid/fl/nof/fl/si=2g|tbase", 0, "f", nullptr, 2,
       "   tmid/flag/size=2g/arg={} |    tbase/noverbose"},
      // The vrel pseudo-module.
      {nullptr, "vrel/nodir|tbase", 0, "f", nullptr, 2,
       "   vrel/nomode/nodirect/nounlink |    tbase/noverbose"},
      {nullptr, "vrel/di/nodirect/direct|tbase", 0, "f", nullptr, 2,
       "   vrel/nomode/direct/nounlink |    tbase/noverbose"},
      {nullptr, "vrel/mode=0600/unlink/osync|tbase", 0, "f", nullptr, 2,
       "   vrel/mode=384/osync/unlink |    tbase/noverbose"},
  };
  for (const Case &c : cases) {
    set_files(c.files);
    vrel_extra extra = make_extra(c.modules, c.flags, c.logical);
    // The record is passed only when the row has something to put in it. The other rows go in with
    // a null pointer, so both ways of calling are covered.
    Built b = build(c.name, c.modules != nullptr || c.flags || c.logical ? &extra : nullptr);
    EXPECT_EQ(b.count, c.count) << (c.files ? c.files : "-") << " / "
                                << (c.modules ? c.modules : "-") << "\n"
                                << b.stats;
    EXPECT_EQ(b.dump, c.dump) << (c.files ? c.files : "-") << " / "
                              << (c.modules ? c.modules : "-");
  }
  // Leaves VREL_FILES unset and its kept value forgotten for the tests that follow.
  set_files(nullptr);
}

TEST(StackBuilding, FailuresNameTheirCause) {
  reset_defaults(nullptr);
  set_files(nullptr);
  // message is looked for as a part of the output, so a row needs to quote only the stable piece,
  // as the one for the open brace does.
  struct Case {
    const char *modules;
    std::string message;
  } cases[] = {
      {"nosuch|tbase", "Unable to find module nosuch\n"},
      {"vrel/no|tbase", "Nonunique option /no/ specified /nomode/ or /nodirect/\n"},
      {"tmid/bogus|tbase", "Flag /bogus/ not found for module tmid\n"},
      // A malformed integer fails the option instead of becoming 0.
      {"tmid/size=12x|tbase",
       "VREL Error : bad integer value 12x\nVREL error=10004 :Unable to parse VREL string "
       "/size=12x\n"},
      {"tmid/arg={open|tbase", "Matching } not found in"},
  };
  for (const Case &c : cases) {
    vrel_extra extra = make_extra(c.modules);
    Built b = build("f", &extra);
    // A fault in any module of the list fails the whole list. The valid tbase behind it does not
    // rescue it.
    EXPECT_EQ(b.count, -1) << c.modules;
    EXPECT_NE(b.stats.find(c.message), std::string::npos) << c.modules << "\n" << b.stats;
  }
  // Twenty modules do not fit a stack.
  std::string many;
  // Nineteen times tmid and one tbase make twenty modules, one more than a stack takes.
  for (int i = 0; i < 19; ++i) many += "tmid|";
  many += "tbase";
  vrel_extra extra = make_extra(many.c_str());
  Built b = build("f", &extra);
  EXPECT_EQ(b.count, -1);
  EXPECT_NE(b.stats.find("VREL error=10004 :Unable to parse VREL string tmid|"), std::string::npos);
  // Nineteen do.
  many = "";
  for (int i = 0; i < 18; ++i) many += "tmid|";
  many += "tbase";
  // The record points into the string, which has been rebuilt since, so it must be made anew
  // before it is used again.
  extra = make_extra(many.c_str());
  EXPECT_EQ(build("f", &extra).count, 19);
}

TEST(StackBuilding, UserDefaultsApplyBetweenBuiltInAndWritten) {
  set_files(nullptr);
  // Commas, blanks and '|' all separate items, and the empty one between two commas is skipped.
  // Both tmid items are joined in their order to "/flag/size=1m/arg=d", and the unknown module is
  // passed over without spoiling the rest.
  reset_defaults("tmid/flag/size=1m, nosuch/x | tbase/verbose,,tmid/arg=d");
  EXPECT_STREQ(VREL_get_module_definition("tmid")->user_defaults, "/flag/size=1m/arg=d");
  vrel_extra extra = make_extra("tmid|tbase");
  EXPECT_EQ(build("f", &extra).dump, "   tmid/flag/size=1m/arg={d} |    tbase/verbose");
  // The written option replaces only its own default: size becomes 2k, while flag and arg=d still
  // come from VREL_DEFAULTS.
  extra = make_extra("tmid/size=2k|tbase");
  EXPECT_EQ(build("f", &extra).dump, "   tmid/flag/size=2k/arg={d} |    tbase/verbose");
  // This flag leaves out the user's defaults for one open, so the built-in values show again
  // although VREL_DEFAULTS is still in force.
  extra = make_extra("tmid|tbase", VREL_EXTRA_NO_DEFAULTS);
  EXPECT_EQ(build("f", &extra).dump, "   tmid/noflag/size=4k/arg={} |    tbase/noverbose");
  reset_defaults(nullptr);
}

TEST(StackBuilding, DebugLines) {
  reset_defaults(nullptr);
  set_files("*.txt:*.dat[tbase]");
  VREL_set_debug_flags("OPEN MATCH MODULES");
  vrel_extra extra = make_extra(nullptr, 0, "logical.x");
  Built b = build("/d/a.dat", &extra);
  VREL_set_debug_flags(nullptr);
  // Each pattern tried gets a line of its own, "!=" for a miss and "==" for the hit. The whole
  // text is compared, so an additional line fails the test as well.
  EXPECT_EQ(b.stats,
            "\nOpening file \"/d/a.dat\"   logical_name=logical.x\n"
            "   !=*.txt\n"
            "   ==*.dat\n"
            "   modules[5]=tbase\n"
            "   tbase/noverbose   \n"
            "   tbase/noverbose   \n");
  set_files(nullptr);
  VREL_set_debug_flags("OPEN");
  b = build("/d/a.dat", nullptr);
  VREL_set_debug_flags(nullptr);
  // Without a matching entry and without a list from the caller, the line is headed def_modules
  // instead of modules.
  EXPECT_EQ(b.stats, "\nOpening file \"/d/a.dat\"\n   def_modules[5]=ulvan\n");
}

TEST(StackBuilding, HostConditionInFiles) {
  reset_defaults(nullptr);
  char host[256];
  gethostname(host, sizeof host);
  std::string h(host);
  // %{HOST} expands to the short host name, so any domain part is cut off here. When there is no
  // dot, find returns npos and substr keeps the whole name.
  h = h.substr(0, h.find('.'));
  // The first entry fits the file name but its condition is false, so the search has to go on to
  // the second. The option verbose tells the two apart in the dump.
  std::string files = "*.dat&%{HOST}==not-" + h + "[tbase/verbose] *.dat&%{HOST}==" + h + "[tbase]";
  set_files(files.c_str());
  EXPECT_EQ(build("/d/a.dat", nullptr).dump, "   tbase/noverbose");
  set_files(nullptr);
}

TEST(StackBuilding, NameWithCommandsRunsNothingAndOpensThatName) {
  reset_defaults(nullptr);
  set_files(nullptr);
  TempDir dir;
  // Commands would run in the working directory: make it the test's own.
  InDirectory in_dir(dir.path);
  // The name must be one that can really be created, so apart from the directory it contains no
  // '/'. The commands in it can thus only name files relative to the working directory, which is
  // why that directory was changed.
  std::string name = dir.path + "/`touch canary1`$(touch canary2)';touch canary3;'";
  { std::ofstream(name) << "x"; }
  ASSERT_TRUE(std::filesystem::exists(name));
  // The name reaches an option bare, in braces and inside a back-quoted command.
  vrel_extra extra = make_extra("tmid/arg=%{FFN}|tmid/arg={%{FFN}}|tmid/arg=`echo %{FFN}`|tbase");
  VREL_stack_entry stack[VREL_STACK_MAX];
  // Checks all three ways into an option: strs[1] holds the value of arg, and it has to be the
  // exact file name each time. For the back-quoted echo this means that the shell received the
  // name as a single word.
  ASSERT_EQ(build(name, &extra, stack).count, 4);
  EXPECT_STREQ(stack[0].strs[1], name.c_str());
  EXPECT_STREQ(stack[1].strs[1], name.c_str());
  EXPECT_STREQ(stack[2].strs[1], name.c_str());
  VREL_info *top = VRELVREL_open(stack, name.c_str(), O_RDONLY, 0, &extra);
  ASSERT_NE(top, nullptr);
  // The open returns the topmost module of the chain, here the first tmid, which sits in slot 9.
  EXPECT_EQ(top->module, 9);
  // The name went through three tmid modules before the base module opened it, and it must arrive
  // unchanged.
  EXPECT_STREQ(tbase_last_name(), name.c_str());
  VREL_packet close_packet;
  VREL_packet_prepare(&close_packet, VREL_CODE_CLOSE);
  EXPECT_EQ(top->ep->close(top, &close_packet), 0);
  _VREL_clear_stack(stack, VREL_STACK_MAX);
  for (const char *canary : {"canary1", "canary2", "canary3"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / canary)) << canary;
  }
}

TEST(StackBuilding, CopyClearAndReload) {
  reset_defaults(nullptr);
  set_files(nullptr);
  vrel_extra extra = make_extra("tmid/arg={%{FN}}/size=2k|tbase/verbose");
  VREL_stack_entry stack[VREL_STACK_MAX];
  ASSERT_EQ(build("/d/first.dat", &extra, stack).count, 2);
  VREL_stack_entry copy[VREL_STACK_MAX];
  _VREL_copy_stack(copy, stack, VREL_STACK_MAX);
  // The copy owns its strings. With shared pointers, clearing the first stack below would free
  // what the copy still uses.
  EXPECT_NE(copy[0].strs[1], stack[0].strs[1]);  // deep
  EXPECT_STREQ(copy[0].strs[1], "first.dat");
  // The entry behind the last module carries -1 and so marks the end of the stack; copying and
  // reloading must both keep it.
  EXPECT_EQ(copy[2].module, -1);
  EXPECT_EQ(copy[0].child, 8);
  EXPECT_EQ(copy[1].parent, 9);
  _VREL_clear_stack(stack, VREL_STACK_MAX);
  EXPECT_EQ(stack[0].strs[1], nullptr);
  EXPECT_EQ(stack[0].text, nullptr);
  // The entries keep the text they were parsed from, so a reload can expand %{FN} again for
  // another file. The options that do not depend on the name come out as before: size=2k is 2048,
  // and the bit for verbose stays set.
  ASSERT_EQ(_vrel_reload_stack(copy, "/d/second.dat"), 0);
  EXPECT_STREQ(copy[0].strs[1], "second.dat");
  EXPECT_EQ(copy[0].ints[0], 2048);
  EXPECT_EQ(copy[1].flags & 1, 1);
  EXPECT_EQ(copy[2].module, -1);
  // The text is heap memory that belongs to the entry. It is freed before being replaced, and the
  // substitute comes from strdup so that the final clear can free it in the same way.
  free(copy[0].text);
  copy[0].text = strdup("nosuch");
  StatsCapture stats;
  EXPECT_EQ(_vrel_reload_stack(copy, "/d/x"), -1);
  EXPECT_NE(stats.text().find("vrel_reload_stack() error : string=nosuch\n"), std::string::npos);
  _VREL_clear_stack(copy, VREL_STACK_MAX);
}

// A file name substituted into an option whose value is run reaches the shell as one word;
// substituted into an option read again as a module list, it is not expanded again there.
TEST(StackBuilding, FileNamesInCommandsAndNestedListsStayData) {
  reset_defaults(nullptr);
  set_files(nullptr);
  TempDir dir;
  InDirectory in_dir(dir.path);  // where commands would leave their canaries
  // The first name would run commands if a shell saw it bare. The second has a quote that would
  // end simple quoting, and a reference and back-quotes that a second expansion would change. The
  // path need not exist, since the stack is only built here.
  for (const std::string fn : {"a`touch canary1`;touch canary2", "it's %{HOME} `x`"}) {
    const std::string name = "/d/" + fn;
    vrel_extra extra = make_extra("recov/command={echo %{FN}}|scram/modules={tmid/arg=%{FN}|tbase}|tbase");
    VREL_stack_entry stack[VREL_STACK_MAX];
    ASSERT_EQ(build(name, &extra, stack).count, 3) << fn;
    // Runs the stored command for real. echo has to print the file name exactly, which it can only
    // do if the name was quoted for the shell.
    EXPECT_EQ(vrel_test::shell(stack[0].strs[1]), fn);  // what the shell makes of it
    // scram builds its partitions' stacks from its list, as a module list of an open.
    vrel_extra nested = make_extra(stack[1].strs[1]);
    VREL_stack_entry inner[VREL_STACK_MAX];
    ASSERT_EQ(build(name, &nested, inner).count, 2) << stack[1].strs[1];
    // The list stored in scram already contains the file name. Parsed as a list a second time, it
    // must still deliver that name literally, with "%{HOME}" and the back-quotes in place.
    EXPECT_STREQ(inner[0].strs[1], fn.c_str());
    // The inner stack goes first, because the record it was built from points at a string owned by
    // the outer one.
    _VREL_clear_stack(inner, VREL_STACK_MAX);
    _VREL_clear_stack(stack, VREL_STACK_MAX);
  }
  for (const char *canary : {"canary1", "canary2"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / canary)) << canary;
  }
}

// A module list that a module read as data is expanded once, without commands, also when
// its stack is reloaded for another name, and may not name options that run programs.
TEST(StackBuilding, DataListsRunNothingAlsoOnReload) {
  reset_defaults(nullptr);
  set_files(nullptr);
  TempDir dir;
  // Held in an optional so that the working directory can be left in the middle of the test while
  // the temporary directory itself stays.
  std::optional<InDirectory> in_dir(dir.path);
  vrel_extra extra = make_extra("tmid/arg={`touch canary`%{FN}}|tbase", VREL_EXTRA_DATA_MODULES);
  VREL_stack_entry stack[VREL_STACK_MAX];
  ASSERT_EQ(build("/d/first", &extra, stack).count, 2);
  // In a list marked as data the file variable is still expanded, but the back-quoted part stays
  // as plain text.
  EXPECT_STREQ(stack[0].strs[1], "`touch canary`first");
  // The reload is not told about the flag again, so the stack itself has to remember that its list
  // was data.
  ASSERT_EQ(_vrel_reload_stack(stack, "/d/second"), 0);
  EXPECT_STREQ(stack[0].strs[1], "`touch canary`second");
  EXPECT_FALSE(std::filesystem::exists(dir / "canary"));
  _VREL_clear_stack(stack, VREL_STACK_MAX);
  // The same list as the user's configuration runs its command.
  extra = make_extra("tmid/arg={`touch canary`%{FN}}|tbase");
  ASSERT_EQ(build("/d/first", &extra).count, 2);
  // The control for the check above: without the flag the same list does create the file, so its
  // absence before really means that no command ran.
  EXPECT_TRUE(std::filesystem::exists(dir / "canary"));
  in_dir.reset();

  struct Case {
    // The first row writes only the prefix "comm", and the message names the full option. The
    // refusal must therefore look at the option that was found and not at the text as written.
    const char *modules;
    const char *refused;
  } cases[] = {
      {"recov/comm=ls|tbase", "option /command/ of module recov is refused"},
      {"recov/open_command=ls|tbase", "option /open_command/ of module recov is refused"},
      {"scram/modules={tbase}|tbase", "option /modules/ of module scram is refused"},
      {"async/modules={tbase}|tbase", "option /modules/ of module async is refused"},
      {"remote/modules=ulvan|tbase", "option /modules/ of module remote is refused"},
      {"remote/environment={A=1}|tbase", "option /environment/ of module remote is refused"},
  };
  for (const Case &c : cases) {
    vrel_extra data = make_extra(c.modules, VREL_EXTRA_DATA_MODULES);
    Built b = build("f", &data);
    EXPECT_EQ(b.count, -1) << c.modules;
    EXPECT_NE(b.stats.find(c.refused), std::string::npos) << c.modules << "\n" << b.stats;
    // The same list without the flag has to build, which shows that the mark on the list caused
    // the refusal and not a mistake in the list.
    vrel_extra config = make_extra(c.modules);
    EXPECT_GT(build("f", &config).count, 0) << c.modules;  // the user may write them
  }
}

TEST(StackBuilding, DumpIntoASmallBufferAndHiddenOptions) {
  reset_defaults(nullptr);
  vrel_extra extra = make_extra("vrel/set_oflags=0x400|tmid/secret=s|tbase");
  VREL_stack_entry stack[VREL_STACK_MAX];
  ASSERT_EQ(build("f", &extra, stack).count, 3);
  struct {
    char text[12];
    char guard[8];
  } small;
  memset(small.guard, 'G', sizeof small.guard);
  small.text[0] = '\0';
  // Being cut short is no error for the dump: it returns 0 and keeps the eleven characters that
  // fit in front of the terminator.
  EXPECT_EQ(VREL_dump_module_stack(stack, small.text, sizeof small.text, 1), 0);
  EXPECT_STREQ(small.text, "   vrel/nom");
  EXPECT_EQ(std::string(small.guard, 8), "GGGGGGGG");
  EXPECT_EQ(VREL_dump_module_stack(stack, small.text, sizeof small.text, 0), -1);  // no MODULES
  VREL_set_debug_flags("HIDDEN");
  char buf[512] = "";
  VREL_dump_module_stack(stack, buf, sizeof buf, 1);
  VREL_set_debug_flags(nullptr);
  // With HIDDEN set, options appear that the short dump above left out: the vrel flags and tmid's
  // secret. The 0x400 written in the list is 1024 and prints as 1k.
  EXPECT_STREQ(buf,
               "   vrel/set_oflags=1k/clear_oflags=0/nomode/nounlink |    "
               "tmid/noflag/size=4k/arg={}/secret={s} |    tbase/noverbose");
  EXPECT_EQ(stack[0].parent, 20);
  _VREL_clear_stack(stack, VREL_STACK_MAX);
}

// The vrel options reach the real open: the kernel's view of the descriptor shows them.
TEST(OpenStack, VrelOptionsOnTheRealKernel) {
  reset_defaults(nullptr);
  set_files(nullptr);
  TempDir dir;
  // Builds a stack, opens the file "f" through it and hands back the top module, with the kernel's
  // descriptor in *fd_out. It uses EXPECT throughout because ASSERT needs a function that returns
  // nothing.
  auto open_with = [&](const char *modules, int flags, int mode, int *fd_out) {
    vrel_extra extra = make_extra(modules);
    VREL_stack_entry stack[VREL_STACK_MAX];
    std::string name = dir / "f";
    EXPECT_GT(build(name, &extra, stack).count, 0) << modules;
    VREL_info *top = VRELVREL_open(stack, name.c_str(), flags, mode, &extra);
    // Cleared right after the open: the opened chain works on without the stack it was made from.
    _VREL_clear_stack(stack, VREL_STACK_MAX);
    EXPECT_NE(top, nullptr) << modules;
    VREL_packet p;
    VREL_packet_prepare(&p, VREL_CODE_FCNTL);
    p.cmd = VREL_FCNTL_GETFD;
    p.arg = fd_out;
    EXPECT_EQ(top->ep->fcntl(top, &p), 1);
    return top;
  };
  // Reads the flags from /proc, where Linux reports them as an octal number behind the key
  // "flags:". The answer comes from the kernel and not from the library's own records. The result
  // is -1 when the key is not found.
  auto kernel_flags = [](int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    long value = -1;
    while (in >> key) {
      if (key == "flags:") {
        in >> std::oct >> value;
        break;
      }
    }
    return value;
  };
  auto close_top = [](VREL_info *top) {
    VREL_packet p;
    VREL_packet_prepare(&p, VREL_CODE_CLOSE);
    top->ep->close(top, &p);
  };
  struct Case {
    const char *modules;
    int flags;
    // Two masks: the bits that have to be set in the kernel's flags and the bits that must be
    // clear. On Linux O_SYNC contains the O_DSYNC bit, so looking for O_DSYNC after noosync shows
    // that both parts were taken away.
    long must_have;
    long must_lack;
  } cases[] = {
      {"vrel/osync|tbase", O_RDWR | O_CREAT, O_SYNC, 0},
      {"vrel/noosync|tbase", O_RDWR | O_CREAT | O_SYNC, 0, O_DSYNC},  // every O_SYNC bit
      {"vrel/set_oflags=0x400|tbase", O_RDWR | O_CREAT, O_APPEND, 0},
      {"vrel/clear_oflags=0x400|tbase", O_RDWR | O_CREAT | O_APPEND, 0, O_APPEND},
      {"vrel/nodirect|tbase", O_RDWR | O_CREAT | O_DIRECT, 0, O_DIRECT},
  };
  for (const Case &c : cases) {
    int fd = -1;
    VREL_info *top = open_with(c.modules, c.flags, 0600, &fd);
    if (top == nullptr) continue;
    long k = kernel_flags(fd);
    EXPECT_EQ(k & c.must_have, c.must_have) << c.modules << " flags 0" << std::oct << k;
    EXPECT_EQ(k & c.must_lack, 0) << c.modules << " flags 0" << std::oct << k;
    close_top(top);
  }
  // mode overrides the caller's mode of a new file.
  mode_t old = umask(0);
  int fd = -1;
  // The mode counts only when a file is created, so the one left by the cases above has to go
  // first.
  std::filesystem::remove(dir / "f");
  VREL_info *top = open_with("vrel/mode=0640|tbase", O_RDWR | O_CREAT, 0600, &fd);
  // Put back before the ASSERT, which would leave the test and keep the changed umask for the rest
  // of the process.
  umask(old);
  ASSERT_NE(top, nullptr);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  close_top(top);
  // traceback is honoured before the open.
  {
    StatsCapture stats;
    fd = -1;
    top = open_with("vrel/traceback|tbase", O_RDONLY, 0, &fd);
    ASSERT_NE(top, nullptr);
    close_top(top);
    EXPECT_NE(stats.text().find("Traceback not supported on xLinux\n"), std::string::npos);
  }
  // A failing base open gives NULL with its errno in the record.
  vrel_extra extra = make_extra("tbase");
  VREL_stack_entry stack[VREL_STACK_MAX];
  std::string missing = dir / "missing/f";
  // Building succeeds although the directory is missing, because the file system is not asked
  // before the open.
  ASSERT_EQ(build(missing, &extra, stack).count, 1);
  EXPECT_EQ(VRELVREL_open(stack, missing.c_str(), O_RDONLY, 0, &extra), nullptr);
  EXPECT_EQ(extra.error, ENOENT);
  // A failed open leaves the stack with the caller, who still has to clear it.
  _VREL_clear_stack(stack, VREL_STACK_MAX);
}

TEST(LibraryErrors, PrintedWithTheirTexts) {
  StatsCapture stats;
  EXPECT_EQ(VREL_print_error(10004, "abc"), 0);
  EXPECT_EQ(VREL_print_error(10003, nullptr), 0);
  // An unknown code returns -1 but still writes a line of its own, which the comparison below
  // includes.
  EXPECT_EQ(VREL_print_error(42, "x"), -1);
  EXPECT_EQ(stats.text(),
            "VREL error=10004 :Unable to parse VREL string abc\n"
            "VREL error=10003 :Attempt to use unopened fd\n"
            "Unrecognized error code =42\n");
}

TEST(Definitions, DumpToTheStatisticsStream) {
  VREL_set_debug_flags(nullptr);
  // Without the DEF keyword nothing is dumped and the call says so with -1.
  EXPECT_EQ(VREL_dump_module_definition(), -1);
  VREL_set_debug_flags("DEF");
  StatsCapture stats;
  EXPECT_EQ(VREL_dump_module_definition(), 0);
  VREL_set_debug_flags(nullptr);
  std::string t = stats.text();
  EXPECT_NE(t.find("\nvrel module definition\n"
                   "      module slot  =0\n"
                   "      code_defaults=/set_oflags=0/clear_oflags=0/nomode\n"
                   "      user defaults=\n"
                   "      mode=(0,4095,0)\n"
                   "          override the mode\n\n"
                   "      nomode\n"),
            std::string::npos)
      << t;
  // The last number in the brackets is the default: 4k is the size that the stack dumps show when
  // none was written.
  EXPECT_NE(t.find("      size=(0,1073741824,4k)\n"
                   "          Size of a thing\n"
                   "          in bytes\n\n"
                   "      arg={}\n"),
            std::string::npos)
      << t;
  // The opening bracket is part of the search, because the code_defaults line names set_oflags
  // even while the option itself is hidden.
  EXPECT_EQ(t.find("set_oflags=("), std::string::npos);  // hidden
}

// A definition page the disk refused is named, not left cut without a word.
TEST(Definitions, AnHtmlPageTheDiskRefusedIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount needs the super-user";
  TempDir dir;
  const std::string full = dir / "full";
  std::filesystem::create_directories(full);
  // Output still waiting in the stdio buffers would be copied by fork and could then be written
  // twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Status 122 is kept for "the small disk could not be made". The parent turns it into a skip,
    // so it must stay different from the 0 and 1 used for the check itself.
    if (!zeltk_test::make_full_disk(full)) _exit(122);
    setenv("ZELT_OUTPUT_NAME", (full + "/").c_str(), 1);
    VREL_set_debug_flags("DEF HTML HIDDEN");
    const std::string msg = vrel_test::capture_stderr([] { VREL_dump_module_definition(); });
    // Leaves without running destructors, so the temporary directory is still there for the
    // parent, which removes it.
    _exit(msg.find("Error - File " + full + "/zeltk.vrel.tmid.html could not be written: ") !=
                  std::string::npos
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 122) GTEST_SKIP() << "no private mount here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(Definitions, HtmlFilePerModule) {
  TempDir dir;
  // The setting is put in front of the file name as it is, so the slash at its end is needed for
  // the pages to land inside the directory.
  setenv("ZELT_OUTPUT_NAME", (dir.path + "/").c_str(), 1);
  VREL_set_debug_flags("DEF HTML HIDDEN");
  EXPECT_EQ(VREL_dump_module_definition(), 0);
  VREL_set_debug_flags(nullptr);
  unsetenv("ZELT_OUTPUT_NAME");
  std::string html = vrel_test::read_file(dir / "zeltk.vrel.tmid.html");
  // rfind with position 0 ties this text to the very beginning of the page; anything printed
  // before it fails the test.
  EXPECT_EQ(html.rfind("<BODY BGCOLOR=\"#FFFFFF\">\n\n<title>tmid module definition </title>\n"
                       "<H2>tmid module definition </H2>\n<ul>\n"
                       "<li><b> code_defaults=/noflag/size=4k</li></b>\n"
                       "</ul><h3>Options</h3><ul>\n",
                       0),
            0u)
      << html;
  // Hidden options are listed because HIDDEN is set, and a dot in front of the name marks them.
  EXPECT_NE(html.find("<li><b>.secret={}</b><br>\n"), std::string::npos) << html;
  EXPECT_TRUE(std::filesystem::exists(dir / "zeltk.vrel.vrel.html"));
}
