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

zeltk_build() {
  local build=$1
  cmake -S "$ZELTK_TOP" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)"
}

ZELTK_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
