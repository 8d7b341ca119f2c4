#!/usr/bin/env bash
# Runs of test hosts start beside other runs, whose directories come and go while a new run
# looks for stale ones to remove. A directory whose owner file cannot be read (removed by its
# own run meanwhile, or not a file at all) is left alone, and the new run comes up.
set -euo pipefail
script=$1
[ "$(id -u)" -eq 0 ] || { echo "test hosts need root: skipped"; exit 0; }
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
mkdir -p "$base/zeltk-hosts.unreadable/owner"       # cat fails on it, as on a vanished file
mkdir -p "$base/zeltk-hosts.dead" && echo 999999999 >"$base/zeltk-hosts.dead/owner"
mkdir -p "$base/zeltk-hosts.live" && echo $$ >"$base/zeltk-hosts.live/owner"
ZELTK_HOSTS_BASE=$base "$script" run 1 -- true || { echo "FAIL: the run did not come up"; exit 1; }
[ -d "$base/zeltk-hosts.unreadable" ] || { echo "FAIL: an unreadable run was removed"; exit 1; }
[ -d "$base/zeltk-hosts.live" ] || { echo "FAIL: a live run was removed"; exit 1; }
[ ! -e "$base/zeltk-hosts.dead" ] || { echo "FAIL: a stale run was kept"; exit 1; }
echo "ok"
