#!/bin/bash
# The Raspberry Pi backend on a real Linux kernel: boots Debian's own kernel
# on one of QEMU's Raspberry Pi machines (raspi2b, an emulated Pi 2 with the
# ARMv7 kernel; raspi3b, an emulated Pi 3 with the 64-bit kernel) with an
# initramfs of busybox, the cross-built pxwall, pxplay, the examples and the
# register probe, runs the checks of scripts/pi-vm/init.sh inside as root and
# prints them from the serial console. It boots twice: with iomem=relaxed, as
# a Pi owner with a distribution's kernel would, and without, where the
# kernel refuses to map the GPIO registers. Exits non-zero if a check failed
# or a boot did not end within its bound.
#
# QEMU is an ordinary process here; the Pi backend touches only the VM's own
# kernel (its /dev/mem, /proc/sys and scheduler).
#
# Usage: scripts/pi-vm-test.sh raspi2b|raspi3b [cross build folder, default build-<architecture>]
# The folder is that of .ci/cross-build.sh for the machine's architecture;
# the kernel, device tree and busybox are kept in its pi-vm/ folder between
# runs. PI_VM_SECONDS bounds each boot (default 300).
set -euo pipefail
cd "$(dirname "$0")/.."

# The machines: the Debian architecture of the programs they run, the QEMU
# that emulates them, the serial line of the console (the Pi 3's PL011 serves
# its Bluetooth, so its console is the mini UART, QEMU's second serial port),
# the threads QEMU runs the cores of the boot without iomem=relaxed on, the
# device tree in the kernel package, the peripheral base the probe reads at
# and the model the device tree names. Each one's kernel package is the step
# pi-vm-<machine> of scripts/debian-packages.txt.
#
# The boot with iomem=relaxed runs a thread per core: the probe must sample
# the lines while the refresh drives them. The other boot needs no two cores
# at once, and the 64-bit kernel boots on one thread in 2 s where a thread
# per core takes 20 s and more on a host of two cores (each of the thousands
# of code patches at its start waits until every core's thread has run);
# the ARMv7 kernel does not finish booting on one.
machines="
raspi2b armhf qemu-system-arm     ttyAMA0 0 multi  bcm2836-rpi-2-b.dtb          0x3f000000 Raspberry Pi 2 Model B
raspi3b arm64 qemu-system-aarch64 ttyS1   1 single broadcom/bcm2837-rpi-3-b.dtb 0x3f000000 Raspberry Pi 3 Model B
"
machine=${1:-}
facts=$(awk -v machine="$machine" '$1 == machine' <<<"$machines")
if [[ -z $machine || -z $facts ]]; then
  echo "usage: scripts/pi-vm-test.sh raspi2b|raspi3b [cross build folder, default build-<architecture>]" >&2
  exit 2
fi
read -r _ arch qemu console serial strict_threads device_tree_file base model <<<"$facts"
build=$(realpath -m "${2:-build-$arch}")
vm=$build/pi-vm
seconds=${PI_VM_SECONDS:-300}

step() { printf -- '--- %s (%s)\n' "$1" "$(date +%T)"; }

source scripts/debian-packages.sh
install_packages pi-vm-test pi-vm

cache_value() {  # NAME -> its value in the build's CMake cache
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null || true
}
built_for=$(cache_value PXWALL_CROSS_ARCH)
if [[ $built_for != "$arch" ]]; then
  echo "pi-vm-test: $machine runs $arch programs, but $build is no $arch cross build (its architecture: ${built_for:-none}); build one with .ci/cross-build.sh $arch" >&2
  exit 1
fi
triple=$(cache_value PXWALL_CROSS_TRIPLE)

programs=(server/pxwall tools/pxplay scripts/pi-probe
  examples/c-example examples/text-example)
for program in "${programs[@]}" examples/6x13.bdf; do
  if [[ ! -f $build/$program ]]; then
    echo "pi-vm-test: $build/$program is missing; build it with .ci/cross-build.sh $arch" >&2
    exit 1
  fi
done

# Debian's kernel (with the machine's device tree) and a static busybox.
debs=$vm/debs
kernel_package=$(debian_packages "pi-vm-$machine")
if [[ $(cat "$debs/.unpacked" 2>/dev/null) != "$kernel_package" ]]; then
  step "fetching Debian's $arch kernel and busybox"
  rm -rf "$debs"
  mkdir -p "$debs/files"
  foreign_apt_update "$vm/apt" "$arch"
  kernel=$(foreign_apt_cache depends "$kernel_package" |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\)/\1/p')
  packages=$(debian_packages pi-vm-guest)
  # shellcheck disable=SC2086 # One argument per package.
  (cd "$debs" && foreign_apt download "$kernel" $packages)
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$debs/files"; done
  echo "$kernel_package" >"$debs/.unpacked"
fi
kernel_image=$(ls "$debs"/files/boot/vmlinuz-*)
release=${kernel_image##*/vmlinuz-}
device_tree=$debs/files/usr/lib/linux-image-$release/$device_tree_file

step "initramfs"
root=$vm/root
rm -rf "$root"
mkdir -p "$root"/{bin,usr/bin,lib/modules,etc,share,proc,sys,dev,tmp}
cp "$debs/files/bin/busybox" "$root/bin/"
cp "$debs/files/lib/modules/$release/kernel/drivers/watchdog/bcm2835_wdt.ko" "$root/lib/modules/"
cp scripts/pi-vm/init.sh "$root/init"
for program in "${programs[@]}"; do cp "$build/$program" "$root/usr/bin/"; done
cp "$build/examples/6x13.bdf" "$root/share/"
# The dynamic loader the programs name, and every shared library they need
# and those need in turn: the cross toolchain's C and C++ runtime, libpng
# and its zlib from the sysroot (pxwall's picture over HTTP), and the shared
# panel library and frame streams of the build, which the programs are built
# on.
loader=$(readelf -l "$build/server/pxwall" | sed -n 's|.*program interpreter: /lib/\([^]]*\)].*|\1|p')
cp -L "/usr/$triple/lib/$loader" "$root/lib/"
wanted=("${programs[@]/#/$build/}")
while ((${#wanted[@]})); do
  added=()
  for library in $(readelf -d "${wanted[@]}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
    [[ -e $root/lib/$library ]] && continue
    found=$(find "/usr/$triple/lib" "$build" -path "$vm" -prune -o -name "$library" -print -quit)
    if [[ -z $found ]]; then
      echo "pi-vm-test: no $arch $library, which the programs need, in /usr/$triple/lib or $build" >&2
      exit 1
    fi
    cp -L "$found" "$root/lib/"
    added+=("$root/lib/$library")
  done
  wanted=("${added[@]}")
done
printf 'root:x:0:0:root:/:/bin/sh\ndaemon:x:1:1:daemon:/:/bin/false\n' >"$root/etc/passwd"
printf 'root:x:0:\ndaemon:x:1:\n' >"$root/etc/group"
# What init.sh checks the machine against.
printf 'model=%s\nbase=%s\n' "$model" "$base" >"$root/etc/pi-vm"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$vm/initrd.gz")

failed=0
qemu_pid=
trap '[[ -z $qemu_pid ]] || kill "$qemu_pid" 2>/dev/null' EXIT

boot() {  # NAME TCG-THREADS EXTRA-KERNEL-ARGUMENTS
  local log=$vm/console-$1.log problem="" status=0 ports=()
  step "booting the emulated $model ($1)"
  : >"$log"
  # The console's serial port is QEMU's first or its second.
  ((serial == 0)) || ports=(-serial null)
  "$qemu" -M "$machine" -accel "tcg,thread=$2" -kernel "$kernel_image" -dtb "$device_tree" \
    -initrd "$vm/initrd.gz" -append "console=$console quiet panic=-1 $3" \
    -display none -monitor none "${ports[@]}" -serial "file:$log" -no-reboot </dev/null &
  qemu_pid=$!
  local end=$((SECONDS + seconds))
  while kill -0 "$qemu_pid" 2>/dev/null; do
    # A kernel that panics before the restart driver is loaded halts, and
    # QEMU would wait for ever.
    if grep -qE 'Kernel panic|System halted' "$log"; then
      problem="the kernel halted"
    elif ((SECONDS >= end)); then
      problem="the boot did not end within $seconds s"
    fi
    if [[ -n $problem ]]; then
      kill "$qemu_pid"
      break
    fi
    sleep 1
  done
  wait "$qemu_pid" || status=$?
  qemu_pid=
  # The checks' lines; the mini UART may put a stray byte before the first.
  local lines
  lines=$(tr -d '\r' <"$log" | grep -ao 'pi-vm-test:.*' || true)
  [[ -z $lines ]] || echo "$lines"
  if [[ -z $problem ]] && ((status != 0)); then
    problem="$qemu ended with status $status"
  elif [[ -z $problem ]] && ! grep -q '^pi-vm-test: result passed=[1-9][0-9]* failed=0' <<<"$lines"; then
    problem="a check failed"
  fi
  if [[ -n $problem ]]; then
    echo "pi-vm-test: $1 boot: $problem; the whole console is in $log" >&2
    failed=1
  fi
}

boot relaxed multi iomem=relaxed
boot strict "$strict_threads" ""
exit $failed
