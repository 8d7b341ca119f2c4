// Credentials applied from a verified token, in child processes so the test keeps its own.
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "module_fixture.h"

using namespace wardm_test;

namespace {

// Runs f in a child; its result becomes the exit status (0: all well).
int in_child(const std::function<int()> &f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

class UserCreds : public Module {
 protected:
  // A verified copy of a token of our own making (kept for the life of the test).
  wardm_idbuf_t verified(const TokenSpec &spec) {
    bufs_.emplace_back(std::make_unique<Buf>(made_token(spec)));
    EXPECT_EQ(wardm__verify_id_token(spec.name.c_str(), &bufs_.back()->d), 0) << spec.name;
    return &bufs_.back()->d;
  }
  std::vector<std::unique_ptr<Buf>> bufs_;
};

TEST_F(UserCreds, SuperUserTakesLocalGroupsAndCappedLimits) {
  TokenSpec t;
  t.groups = {0, 4242};
  const uint64_t inf = RLIM64_INFINITY;
  const uint64_t limits[4][2] = {{0, 1ull << 40}, {64, 128}, {65536, 65536}, {1 << 20, inf}};
  std::memcpy(t.limits, limits, sizeof limits);
  wardm_idbuf_t tok = verified(t);
  EXPECT_EQ(in_child([&] {
              struct rlimit64 core = {0, 1000};
              if (setrlimit64(RLIMIT_CORE, &core) != 0) return 1;
              struct rlimit64 stack_before;
              getrlimit64(RLIMIT_STACK, &stack_before);
              if (wardm__set_user_creds(tok) != 0) return 2;
              std::vector<gid_t> now(size_t(getgroups(0, nullptr)));
              getgroups(int(now.size()), now.data());
              int n = 64;
              std::vector<gid_t> local(64);
              getgrouplist("root", 0, local.data(), &n);
              local.resize(size_t(n));
              std::sort(now.begin(), now.end());
              std::sort(local.begin(), local.end());
              if (now != local) return 3;  // never the token's 4242
              struct rlimit64 rl;
              getrlimit64(RLIMIT_CORE, &rl);
              if (rl.rlim_cur != 0 || rl.rlim_max != 1000) return 4;  // not raised
              getrlimit64(RLIMIT_NOFILE, &rl);
              if (rl.rlim_cur != 64 || rl.rlim_max != 128) return 5;
              getrlimit64(RLIMIT_STACK, &rl);
              if (rl.rlim_cur != 1 << 20 || rl.rlim_max != stack_before.rlim_max) return 6;
              return 0;
            }),
            0);
}

TEST_F(UserCreds, TokenMustNameALocalAccount) {
  TokenSpec wrong_uid;
  wrong_uid.uid = 65534;
  TokenSpec unknown;
  unknown.name = "wardm-no-such-user";
  unknown.uid = 4321;
  EXPECT_EQ(wardm__set_user_creds(verified(wrong_uid)), (EBADMSG << 16) + 774);
  EXPECT_EQ(wardm__set_user_creds(verified(unknown)), (ENOENT << 16) + 774);
  wardm_idbuf_desc small{bufs_.back()->d.iov_base, 31};
  EXPECT_EQ(wardm__set_user_creds(&small), 904);
}

TEST_F(UserCreds, OrdinaryUserOnlyForItself) {
  TokenSpec nobody;
  nobody.name = "nobody";
  nobody.uid = 65534;
  nobody.groups = {65534};
  wardm_idbuf_t own = verified(nobody), root = verified({});
  EXPECT_EQ(in_child([&] {
              if (setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534)) return 1;
              if (wardm__set_user_creds(own) != 0) return 2;
              if (wardm__set_user_creds(root) != (EBADMSG << 16) + 674 || errno != EBADMSG) return 3;
              return 0;
            }),
            0);
}

// The module is called from the threads of a host process that looks up accounts itself:
// while another thread asks the C library for "nobody" again and again, every token of
// root must still be applied as root's (a lookup kept in the library's one shared record
// becomes the other thread's account halfway through), and every token made must name root.
TEST_F(UserCreds, AnotherThreadsAccountLookupsNeverChangeWhoseCredentialsAreUsed) {
  TokenSpec spec;
  for (auto &pair : spec.limits) pair[0] = pair[1] = RLIM64_INFINITY;  // the limits stay
  wardm_idbuf_t root = verified(spec);
  EXPECT_EQ(in_child([&] {
              int n = 64;
              std::vector<gid_t> local(64);
              getgrouplist("root", 0, local.data(), &n);
              local.resize(size_t(n));
              std::sort(local.begin(), local.end());
              std::atomic<bool> stop{false};
              std::thread other([&] {
                while (!stop.load()) {
                  getpwuid(65534);
                  getpwnam("nobody");
                }
              });
              int bad = 0;
              for (int round = 0; round < 300 && bad == 0; ++round) {
                if (wardm__set_user_creds(root) != 0) bad = 1;
                std::vector<gid_t> now(size_t(getgroups(0, nullptr)));
                getgroups(int(now.size()), now.data());
                std::sort(now.begin(), now.end());
                if (now != local) bad = 2;
              }
              // The builder's window is short: it takes more rounds to be hit.
              for (int round = 0; round < 600 && bad == 0; ++round) {
                wardm_idbuf_desc made{};
                if (_generate_user_creds(nullptr, &made) != 0) {
                  bad = 3;
                  break;
                }
                Fields f;
                if (!parse_fields(std::string(static_cast<char *>(made.iov_base), made.iov_len), f) ||
                    f.name != "root" || f.head.uid != 0)
                  bad = 4;
                wardm__free_id_token(&made);
              }
              stop = true;
              other.join();
              return bad;
            }),
            0);
}

}  // namespace
