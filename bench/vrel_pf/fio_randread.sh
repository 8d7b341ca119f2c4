#!/usr/bin/env bash
# fio drives 4 KiB random reads of a file in the kernel's page cache, once with the plain
# calls and once through the page cache pf (whose cache holds the whole file, and then one
# smaller than it), in interleaved rounds; prints the reads per second of each (min,
# median, max over the rounds) and the ratio of medians to the plain calls. Not a test.
#
#   bench/vrel_pf/fio_randread.sh <build dir> [rounds (5)] [seconds a run (5)] [file MiB (256)]
set -euo pipefail
build=$(realpath "${1:?build directory}")
rounds=${2:-5}
seconds=${3:-5}
mib=${4:-256}
preload=$build/bench/vrel_pf/libvrel_preload.so
[ -e "$preload" ] || { echo "no $preload: build the target vrel_preload" >&2; exit 1; }
command -v fio > /dev/null || { echo "fio is not installed" >&2; exit 1; }
dir=$(mktemp -d /tmp/fio_vrel_pf.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
head -c $((mib << 20)) /dev/urandom > data
cat data > /dev/null
ln data data.all.pf
ln data data.small.pf

# Reads per second of one fio run of `file`; the rest are environment words for fio.
iops() {
  local file=$1
  shift
  env "$@" fio --name=r --filename="$file" --rw=randread --bs=4k --size=${mib}m \
    --ioengine=psync --invalidate=0 --time_based --runtime="$seconds" \
    --output-format=terse --terse-version=3 | awk -F';' '{print $8}'
}

export VREL_FILES="*.all.pf[pf/cache_size=$((mib + 64))m]*.small.pf[pf/cache_size=1m]"
declare -A runs
names=(plain "pf, the cache holds the file" "pf, 1 MiB cache")
for ((r = 0; r < rounds; ++r)); do
  for ((i = 0; i < 3; ++i)); do
    k=$(((i + r) % 3))
    case $k in
      0) v=$(iops data) ;;
      1) v=$(iops data.all.pf LD_PRELOAD="$preload" VREL_PRELOAD_SUFFIX=.pf) ;;
      2) v=$(iops data.small.pf LD_PRELOAD="$preload" VREL_PRELOAD_SUFFIX=.pf) ;;
    esac
    runs[$k]="${runs[$k]:-} $v"
  done
done
echo "fio 4 KiB random reads of a $mib MiB file, $rounds rounds of $seconds s (reads per second)"
printf '  %-32s %10s %10s %10s %10s\n' "" min median max "vs plain"
base=$(echo ${runs[0]} | tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
for k in 0 1 2; do
  echo ${runs[$k]} | tr ' ' '\n' | sort -n |
    awk -v name="${names[$k]}" -v base="$base" \
      '{a[NR]=$1} END {m=a[int((NR+1)/2)]; printf "  %-32s %10d %10d %10d %10.3f\n", name, a[1], m, a[NR], m/base}'
done
