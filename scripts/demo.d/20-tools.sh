# The counting tools: zeltlist listings, zeltcount on a small real command and zeltstat on
# every CPU. This machine has no counter unit: where raw counters cannot open, the tool's own
# message is shown and the tour goes on; then the same runs under the test shim, which opens
# software events (task clock, page faults, context switches) in place of raw ones.
step "Counting tools: zeltlist, zeltcount and zeltstat"
tools_shim=${build:-$ZELTK_TOP/build}/tests/shim/libkorv_perf_shim.so
if ! command -v zeltcount >/dev/null 2>&1; then
  skip "the counting tools are not installed"
else
  echo "-- zeltlist -P on this processor, as it is:"
  zeltlist -P || echo "(zeltlist exit status $?: this processor has no tables)"
  export KORV_TEST_FAMILY=6 KORV_TEST_MODEL=58
  echo "-- forced to family 6, model 58 (Ivy Bridge): architectures, counters, metrics"
  zeltlist -P || true
  zeltlist -c | sed -n '1,8p' || true
  zeltlist -m -t kvp | sed -n '1,6p' || true
  zeltlist -m -t doc -p linux_x86_nehalem | sed -n '1,5p' || true

  echo "-- zeltcount on a small real command (raw counters cannot open here):"
  zeltcount -g 1 sh -c 'seq 100000 | sort -r > /dev/null' \
    || echo "(zeltcount exit status $?)"

  if [ -e "$tools_shim" ]; then
    echo "-- the same under the test shim; text and XML reports written too:"
    LD_PRELOAD=$tools_shim KORV_ASC_OUTPUT=1 KORV_VIZ_OUTPUT=1 \
      zeltcount -o tour -g 1 sh -c 'seq 100000 | sort -r > /dev/null' | sed -n '1,40p' || true
    ls -l tour.korv.sh.txt tour.korv.sh.viz || true
    xmllint --noout tour.korv.sh.viz && echo "tour.korv.sh.viz is well-formed XML"
    echo "-- a command that fails is reported, and its counts still are:"
    LD_PRELOAD=$tools_shim zeltcount -n sh -c 'exit 3' || echo "(zeltcount exit status $?)"
  else
    skip "the test shim is not built ($tools_shim); counting runs skipped"
  fi

  echo "-- zeltstat, one group on every CPU, summed, twice for 0.2 seconds:"
  if [ "$(id -u)" -ne 0 ]; then
    zeltstat -C 2 -U 200000 || echo "(zeltstat exit status $?: it needs the super-user)"
  elif [ -e "$tools_shim" ]; then
    LD_PRELOAD=$tools_shim zeltstat -C 2 -U 200000 -g 1 || echo "(zeltstat exit status $?)"
  else
    zeltstat -C 2 -U 200000 -g 1 || echo "(zeltstat exit status $?)"
  fi
  unset KORV_TEST_FAMILY KORV_TEST_MODEL
fi
