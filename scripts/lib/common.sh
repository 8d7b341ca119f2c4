# Shared by scripts/test and scripts/demo: what the toolkit needs on a Debian machine,
# installed once (apt-get, no prompts; nothing happens when all is there).
ZELTK_PACKAGES=(
  build-essential cmake g++ gfortran pkg-config
  libgtest-dev libgmock-dev
  libc-bin            # gencat
  libssl-dev openssl openssh-client
  openssh-server iproute2 nftables   # the test hosts of scripts/test-hosts
  libxml2-utils       # xmllint
  openmpi-bin libopenmpi-dev
  util-linux          # setpriv, unshare
  procps psmisc linux-perf
  fio                 # bench/vrel_pf/fio_randread.sh
  locales
  clang llvm libclang-rt-14-dev   # libFuzzer targets (scripts/ci-fuzz)
  libxml2-dev                     # the fuzz targets' XML well-formedness check
)

zeltk_install_deps() {
  local missing=()
  for p in "${ZELTK_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  # A decimal-comma locale for the tests of locale-independent report numbers.
  locale -a 2>/dev/null | grep -qix 'de_DE.utf8' || ${sudo:-} localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
}

# Parallel jobs of builds and test runs; a shared machine sets it lower.
ZELTK_JOBS=${ZELTK_JOBS:-$(nproc)}

# zeltk_build <build dir> [cmake options...]
zeltk_build() {
  local build=$1
  shift
  cmake -S "$ZELTK_TOP" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$build" -j"$ZELTK_JOBS"
}

# zeltk_sanitized_ctest <build dir> [ctest options...]: runs the tests of a sanitizer build
# and fails when a test failed or when any process left a sanitizer report (a child whose
# status no test reads included); the reports are printed.
zeltk_sanitized_ctest() {
  local build=$1 reports=$1/sanitizer-reports status=0
  shift
  rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports"
  ctest --test-dir "$build" --output-on-failure -j"$ZELTK_JOBS" --timeout 600 "$@" || status=1
  # LeakSanitizer's note that a thread could not be stopped is not a report.
  local found=()
  while IFS= read -r f; do found+=("$f"); done < <(
    grep -l -E 'ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|WARNING: ThreadSanitizer|runtime error:|Sanitizer: CHECK failed' \
      "$reports"/* 2>/dev/null || true)
  if ((${#found[@]})); then
    printf '\n%d sanitizer report file(s) in %s:\n' "${#found[@]}" "$reports" >&2
    for f in "${found[@]}"; do
      printf '\n--- %s\n' "${f##*/}" >&2
      head -c 20000 "$f" >&2
    done
    status=1
  fi
  return $status
}

ZELTK_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
