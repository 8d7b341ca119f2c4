/*
 * Sets up, once per process, the mounts and scratch directory the tests work in, and offers
 * helpers to run shell commands, make keys, and build, sign and split tokens. The first call of
 * Sandbox::get() does the setup, and run() and the helpers built on it go through it for their
 * file paths. A token starts as bytes from signed_part(), gets its signature from sign_token(),
 * and parse_fields() walks the same layout back. Scratch files with fixed names are overwritten by
 * the next call, so call these helpers from one thread at a time.
 */
#include "sandbox.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace wardm_test {

void write_file(const std::string &path, const std::string &content, int mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode_t(mode));
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quote(const std::string &s) {
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Result run(const std::string &cmd, const std::string &input) {
  const std::string &d = Sandbox::get().dir();
  static int serial = 0;
  const std::string base = d + "/run" + std::to_string(serial++);
  std::string in = "/dev/null";
  if (!input.empty()) {
    in = base + ".in";
    write_file(in, input);
  }
  // The parentheses put the redirections around the whole command, so both parts of "a && b" are
  // captured.
  std::string full = "( " + cmd + " ) <" + in + " >" + base + ".out 2>" + base + ".err";
  int st = std::system(full.c_str());
  Result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(base + ".out");
  r.err = read_file(base + ".err");
  return r;
}

std::string b64(const std::string &bytes) {
  const std::string f = Sandbox::get().dir() + "/b64.bin";
  write_file(f, bytes);
  return run("base64 -w0 " + f).out;
}

std::string unb64(const std::string &text) {
  const std::string f = Sandbox::get().dir() + "/b64.txt";
  write_file(f, text);
  return run("base64 -d " + f).out;
}

Sandbox &Sandbox::get() {
  // Built on first use. The constructor must not call run() or anything else that comes back to
  // get(), since entering this initialisation again is undefined.
  static Sandbox box;
  return box;
}

Sandbox::Sandbox() {
  if (geteuid() != 0) {
    why_ = "needs root for a private mount namespace";
    return;
  }
  // unshare() copies the mounts with their propagation, so a shared / would still pass later
  // mounts on to the host; making the whole tree private stops that.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why_ = std::string("no private mount namespace: ") + std::strerror(errno);
    return;
  }
  char tmpl[] = "/tmp/wardm-test-XXXXXX";
  if (!mkdtemp(tmpl)) {
    why_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);
  // The handler cannot use dir_: box finishes construction after the registration below, so it is
  // destroyed before the handler runs. This string is constructed before the registration and so
  // outlives the handler.
  static std::string cleanup_dir = dir_;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(cleanup_dir, ec);
  });
  fs::create_directory(dir_ + "/ssh");
  if (!fs::is_directory(WARDM_SSH_DIR) ||
      mount((dir_ + "/ssh").c_str(), WARDM_SSH_DIR, nullptr, MS_BIND, nullptr) != 0) {
    why_ = "cannot bind a private directory over " WARDM_SSH_DIR;
    return;
  }
  // A tmpfs over the top directory of the installation directory (for example /opt).
  fs::path trell(WARDM_TRELL_DIR);
  // The first element of an absolute path is the root itself, so the second is taken: /opt/x/
  // gives opt, and the next line makes it /opt.
  fs::path top = *std::next(trell.begin());
  top = "/" / top;
  if (!fs::is_directory(top) || mount("tmpfs", top.c_str(), "tmpfs", 0, "mode=755") != 0) {
    why_ = "cannot mount a tmpfs over " + top.string();
    return;
  }
  // The new tmpfs is empty, so the directories are made again. The built program must lie outside
  // that top directory, or the mount would hide it from the copy.
  fs::create_directories(fs::path(program()).parent_path());
  fs::copy_file(built_program(), program());
  chmod(program().c_str(), 0755);
  ok_ = true;
}

std::string Sandbox::ssh(const std::string &f) const { return std::string(WARDM_SSH_DIR) + "/" + f; }
// No slash is added before bin, so WARDM_TRELL_DIR has to end in one.
std::string Sandbox::program() const { return std::string(WARDM_TRELL_DIR) + "bin/wardel_ossh_gencreds"; }
std::string Sandbox::built_program() const { return WARDM_BUILT_PROGRAM; }

std::string Sandbox::keygen(const std::string &type, const std::string &name, bool pem, int bits) {
  const std::string path = dir_ + "/" + name;
  std::string cmd = "rm -f " + path + " " + path + ".pub && ssh-keygen -q -N '' -t " + type +
                    (pem ? " -m PEM" : "") + (bits ? " -b " + std::to_string(bits) : "") +
                    " -C test@wardm -f " + path;
  Result r = run(cmd);
  if (r.status != 0) return "";
  return path;
}

std::string Sandbox::pub_line(const std::string &key) const {
  std::string s = read_file(key + ".pub");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string Sandbox::pub_pem(const std::string &key) {
  const std::string out = key + ".pub.pem";
  run("ssh-keygen -e -m PKCS8 -f " + key + ".pub > " + out);
  return out;
}

namespace {
template <class T>
void put(std::string &s, T v) {
  s.append(reinterpret_cast<const char *>(&v), sizeof v);
}
}  // namespace

std::string signed_part(const TokenSpec &t) {
  std::string s = WARDM_TKN_MAGIC;
  put<uint8_t>(s, uint8_t(t.flags | (t.skey.empty() ? 0 : WARDM_TKN_HAS_SKEY)));
  // The fixed part is 101 bytes: 8 magic, 1 flags, 2 for S, 8 for the two constants, 8 time, 4
  // uid, 6 for the three length fields and 64 limits. For root with one group and no key, S is
  // 109.
  const size_t S = 101 + t.name.size() + 4 * t.groups.size() + t.skey.size();
  put<uint16_t>(s, uint16_t(S));
  put<uint32_t>(s, 0x11223344);
  put<uint32_t>(s, 0x55667788);
  const uint64_t when = t.time ? t.time : uint64_t(std::time(nullptr));
  put<uint32_t>(s, uint32_t(when >> 32));
  put<uint32_t>(s, uint32_t(when));
  put<uint32_t>(s, t.uid);
  put<uint16_t>(s, uint16_t(t.name.size()));
  s += t.name;
  put<uint16_t>(s, uint16_t(t.groups.size()));
  for (uint32_t g : t.groups) put<uint32_t>(s, g);
  for (auto &pair : t.limits) put<uint64_t>(s, pair[0]), put<uint64_t>(s, pair[1]);
  put<uint16_t>(s, uint16_t(t.skey.size()));
  s += t.skey;
  return s;
}

std::string sign_token(const std::string &part, const std::string &key) {
  const std::string d = Sandbox::get().dir();
  write_file(d + "/part.bin", part);
  Result r = run("openssl dgst -sha1 -sign " + key + " -out " + d + "/part.sig " + d + "/part.bin");
  if (r.status != 0) return "";
  std::string sig = read_file(d + "/part.sig");
  std::string tok = part;
  put<uint16_t>(tok, uint16_t(sig.size()));
  return tok + sig;
}

// Each check also covers the length field that follows, so that field can be read before its own
// value is checked. S comes from this walk and not from the length stored in the head. On false, f
// may be partly filled.
bool parse_fields(const std::string &tok, Fields &f) {
  auto need = [&](size_t n) { return tok.size() >= n; };
  if (!need(WARDM_TKN_HEAD_LEN)) return false;
  std::memcpy(&f.head, tok.data(), sizeof f.head);
  size_t at = WARDM_TKN_HEAD_LEN;
  if (!need(at + f.head.uname_len + 2)) return false;
  f.name = tok.substr(at, f.head.uname_len);
  at += f.head.uname_len;
  uint16_t g;
  std::memcpy(&g, tok.data() + at, 2);
  at += 2;
  if (!need(at + 4 * g + 64 + 2)) return false;
  f.groups.resize(g);
  std::memcpy(f.groups.data(), tok.data() + at, 4 * g);
  at += 4 * g;
  std::memcpy(f.limits, tok.data() + at, 64);
  at += 64;
  uint16_t k;
  std::memcpy(&k, tok.data() + at, 2);
  at += 2;
  if (!need(at + k + 2)) return false;
  f.skey = tok.substr(at, k);
  at += k;
  f.S = at;
  uint16_t z;
  std::memcpy(&z, tok.data() + at, 2);
  at += 2;
  if (!need(at + z)) return false;
  f.sig = tok.substr(at, z);
  return true;
}

}  // namespace wardm_test
