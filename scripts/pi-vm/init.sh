#!/bin/busybox sh
# shellcheck shell=dash
# /init of the Pi VM test's initramfs (scripts/pi-vm-test.sh): runs as root on
# the emulated Pi's own kernel (a Pi 2's 32-bit or a Pi 3's 64-bit), checks
# the panel library against that kernel's files and registers, prints one
# line per check on the serial console and reboots, which ends QEMU. Booted
# with iomem=relaxed it runs the programs; booted without, it checks what
# they say when the kernel refuses to map the GPIO registers.
export PATH=/bin:/usr/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
ip link set lo up
# The watchdog driver is what restarts a BCM2835, and QEMU ends on restart.
insmod /lib/modules/bcm2835_wdt.ko

# The model the machine's device tree names, and its peripheral base.
model=$(sed -n 's/^model=//p' /etc/pi-vm)
base=$(sed -n 's/^base=//p' /etc/pi-vm)
passed=0
failed=0

check() {  # NAME STATUS DETAIL
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "pi-vm-test: PASS $1: $3"
  else
    failed=$((failed + 1))
    echo "pi-vm-test: FAIL $1: $3"
  fi
}

# Prints each stderr line of a program, marked, so that the log shows it.
show() {  # LABEL FILE
  sed "s/^/pi-vm-test:   $1| /" "$2"
}

# The lines of the "regular" wiring that pxwall's wall drives (two parallel
# chains, 32-row panels: address lines A to D), by name.
wall_lines="oe:18 clock:17 strobe:4 a:22 b:23 c:24 d:25
  r1:11 g1:27 b1:7 r2:8 g2:9 b2:10 r3:12 g3:5 b3:6 r4:19 g4:13 b4:20"

mask_of() {  # NAME... -> the mask of those wall lines
  mask=0
  for name in "$@"; do
    for entry in $wall_lines; do
      [ "${entry%%:*}" = "$name" ] && mask=$((mask | (1 << ${entry#*:})))
    done
  done
  echo $mask
}

all_wall_lines() {
  for entry in $wall_lines; do printf '%s ' "${entry%%:*}"; done
}

# Asks pxwall on the VM's loopback; pxwall closes when nc's input ends.
ask() {
  printf '%s\n' "$@" | timeout 10 nc 127.0.0.1 1337
}

# Waits up to 60 s for pxwall (PID) to answer SIZE; prints the answer.
await_size() {
  for _ in $(seq 60); do
    answer=$(ask SIZE 2>/dev/null)
    [ -n "$answer" ] || ! kill -0 "$1" 2>/dev/null && break
    sleep 1
  done
  echo "$answer"
}

# The threads of PID with SCHED_FIFO, as "TID:PRIORITY" (fields 40 and 41 of
# a task's stat are its real-time priority and its policy; 1 is FIFO).
fifo_threads() {
  for task in /proc/"$1"/task/*; do
    sed 's/.*) //' "$task/stat" | awk -v tid="${task##*/}" '$39 == 1 { printf "%s:%s ", tid, $38 }'
  done
}

status_field() {  # PID FIELD -> its values, separated by single blanks
  awk -v field="$2:" '$1 == field { $1 = ""; sub(/^ /, ""); print }' /proc/"$1"/status
}

echo "pi-vm-test: kernel $(uname -r) ($(uname -m)), $(nproc) cores, command line: $(cat /proc/cmdline)"

# Mainline kernels give no real revision: 0000 on 32-bit ARM, no Revision
# line at all on 64-bit ARM.
found_model=$(tr -d '\0' </proc/device-tree/model)
revision=$(sed -n 's/^Revision[[:space:]]*: //p' /proc/cpuinfo)
[ "$found_model" = "$model" ] && { [ "$revision" = 0000 ] || [ -z "$revision" ]; } &&
  [ -e /dev/mem ] && [ ! -e /dev/gpiomem ]
check mainline-kernel $? "device tree \"$found_model\", cpuinfo revision ${revision:-none}, /dev/mem $(
  [ -e /dev/mem ] && echo present || echo missing), /dev/gpiomem $(
  [ -e /dev/gpiomem ] && echo present || echo missing)"

if ! grep -qw iomem=relaxed /proc/cmdline; then
  # The kernel guards the registers its GPIO driver holds: the mapping is
  # refused even to root, and the message must say how to allow it.
  c-example --led-no-hardware-pulse /share/6x13.bdf Hi 1 >/dev/null 2>/tmp/example.err
  status=$?
  show c-example /tmp/example.err
  [ $status -ne 0 ] && grep -q 'mmap error: : Operation not permitted' /tmp/example.err &&
    grep -q "MMapping from base $base, offset 0x200000" /tmp/example.err &&
    grep -q 'iomem=relaxed' /tmp/example.err && ! grep -q 'Must run as root' /tmp/example.err
  check strict-iomem-advice $? "exit status $status; at base $base the refusal names iomem=relaxed, not root"
else
  timer=$(pi-probe "$base" timer)
  us=$(echo "$timer" | sed -n 's/^timer \([0-9]*\) us.*/\1/p')
  [ -n "$us" ] && [ "$us" -ge 10000 ] && [ "$us" -lt 1000000 ]
  check system-timer $? "the probe reads: $timer"

  # Revision 0000 would be a Pi 1 with its peripherals at 0x20000000, where
  # a Pi 2 has RAM, and no revision a Pi 3 only by a guess, told on stderr;
  # the device tree's model and its peripherals' address make it the board
  # it is. There is no /dev/gpiomem: root maps all from /dev/mem.
  c-example --led-no-hardware-pulse /share/6x13.bdf Hi 1 >/dev/null 2>/tmp/example.err
  status=$?
  show c-example /tmp/example.err
  [ $status -eq 0 ] && [ ! -s /tmp/example.err ]
  check model-from-device-tree $? "c-example drew for 1 s: exit status $status, $(
    wc -l </tmp/example.err) lines on stderr"

  # pxwall's wall with the output-enable pulses timed by the processor.
  pxwall --led-no-hardware-pulse >/tmp/pxwall.out 2>/tmp/pxwall.err &
  pid=$!
  size=$(await_size $pid)
  [ "$size" = "SIZE 192 128" ]
  check pxwall-size $? "answers \"$size\""
  line=$(cat /tmp/pxwall.out)
  [ "${line#pxwall: 192 x 128 pixels on every address port 1337, }" != "$line" ]
  check pxwall-start-line $? "prints \"$line\""

  # Drawn by the fastest pixel-line parser this processor runs (NEON), read
  # back by the plain one.
  pixels=$(for y in $(seq 0 9); do for x in $(seq 0 49); do echo "PX $x $y ff8000"; done; done)
  stats=$(ask "$pixels" STATS)
  pixel=$(ask "PX 49 9")
  case "$stats" in "STATS px:500 conn:"*) [ "$pixel" = "PX 49 9 FF8000" ] ;; *) false ;; esac
  check pxwall-stats $? "after 500 pixels: \"$stats\", \"$pixel\""

  uids=$(status_field $pid Uid)
  gids=$(status_field $pid Gid)
  groups=$(status_field $pid Groups)
  caps="$(status_field $pid CapPrm) $(status_field $pid CapEff) $(status_field $pid CapAmb)"
  [ "$uids" = "1 1 1 1" ] && [ "$gids" = "1 1 1 1" ] && [ "$groups" = "1" ] &&
    [ "$caps" = "0000000000000000 0000000000000000 0000000000000000" ]
  check pxwall-daemon-user $? "uids $uids, gids $gids, groups $groups, capabilities $caps"

  fifo=$(fifo_threads $pid)
  tid=${fifo%%:*}
  mask=$(taskset -p "$tid" 2>/dev/null | sed -n 's/.*mask: //p')
  [ "$fifo" = "$tid:99 " ] && [ "$mask" = 8 ]
  check refresh-thread $? "SCHED_FIFO threads (tid:priority): ${fifo:-none}; affinity mask $mask"

  runtime=$(cat /proc/sys/kernel/sched_rt_runtime_us)
  governor_file=/sys/devices/system/cpu/cpu3/cpufreq/scaling_governor
  governor=$(cat $governor_file 2>/dev/null || echo "none (no cpufreq in this VM)")
  [ "$runtime" = 999000 ] && { [ ! -e $governor_file ] || [ "$governor" = performance ]; }
  check tunables $? "sched_rt_runtime_us $runtime, cpu3 governor $governor"

  functions=$(pi-probe "$base" functions)
  outputs=$(($(echo "$functions" | sed -n 's/^outputs \(0x[0-9a-f]*\).*/\1/p')))
  # shellcheck disable=SC2046 # One word per line name.
  wanted=$(mask_of $(all_wall_lines))
  [ $((outputs & wanted)) -eq "$wanted" ]
  check wall-lines-are-outputs $? "$(printf 'wanted 0x%08x; the probe reads %s' "$wanted" "$functions")"

  levels=$(pi-probe "$base" levels 500)
  changed=$(($(echo "$levels" | sed -n 's/^changed \(0x[0-9a-f]*\).*/\1/p')))
  wanted=$(mask_of clock strobe oe)
  [ $((changed & wanted)) -eq "$wanted" ]
  check clock-strobe-oe-toggle $? "$(printf 'wanted 0x%08x; the probe reads %s' "$wanted" "$levels")"

  kill $pid
  wait $pid 2>/dev/null
  show "pxwall --led-no-hardware-pulse" /tmp/pxwall.err

  # pxwall itself, with the PWM making the pulses: QEMU's PWM never empties
  # its FIFO, which must be told, and must not stop the refresh.
  pxwall 2>/tmp/pxwall.err &
  pid=$!
  size=$(await_size $pid)
  for _ in $(seq 30); do
    grep -q 'The PWM did not finish' /tmp/pxwall.err && break
    sleep 1
  done
  functions=$(pi-probe "$base" functions)
  alternates=$(($(echo "$functions" | sed -n 's/.*alternates \(0x[0-9a-f]*\).*/\1/p')))
  # The refresh goes on: clock and strobe still move.
  levels=$(pi-probe "$base" levels 500)
  changed=$(($(echo "$levels" | sed -n 's/^changed \(0x[0-9a-f]*\).*/\1/p')))
  wanted=$(mask_of clock strobe)
  [ "$size" = "SIZE 192 128" ] && grep -q 'The PWM did not finish' /tmp/pxwall.err &&
    [ $((alternates & $(mask_of oe))) -ne 0 ] && [ $((changed & wanted)) -eq "$wanted" ]
  check pwm-missing-is-told $? "answers \"$size\"; $functions; $levels"
  kill $pid
  wait $pid 2>/dev/null
  show pxwall /tmp/pxwall.err
fi

echo "pi-vm-test: result passed=$passed failed=$failed"
reboot -f
