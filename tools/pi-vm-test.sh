#!/bin/bash
# The Raspberry Pi backend on a real Linux kernel: boots Debian's own ARMv7
# kernel on QEMU's raspi2b machine (an emulated Pi 2) with an initramfs of
# busybox, the cross-built pxwall, pxplay, the examples and the register
# probe, runs the checks of tools/pi-vm/init.sh inside as root and prints
# them from the serial console. It boots twice: with iomem=relaxed, as a Pi
# owner with a distribution's kernel would, and without, where the kernel
# refuses to map the GPIO registers. Exits non-zero if a check failed or a
# boot did not end within its bound.
#
# QEMU is an ordinary process here; the Pi backend touches only the VM's own
# kernel (its /dev/mem, /proc/sys and scheduler).
#
# Usage: tools/pi-vm-test.sh [cross build folder, default build-armhf]
# The folder is .ci/cross-armhf.sh's; the kernel, device tree and busybox are
# kept in its pi-vm/ folder between runs. PI_VM_SECONDS bounds each boot
# (default 300).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-armhf}")
vm=$build/pi-vm
seconds=${PI_VM_SECONDS:-300}

step() { printf -- '--- %s (%s)\n' "$1" "$(date +%T)"; }

source tools/debian-packages.sh
install_packages pi-vm-test pi-vm

programs=(server/pxwall tools/pxplay tools/pi-probe
  examples/c-example examples/text-example)
for program in "${programs[@]}" examples/6x13.bdf; do
  if [[ ! -f $build/$program ]]; then
    echo "pi-vm-test: $build/$program is missing; build it with .ci/cross-armhf.sh" >&2
    exit 1
  fi
done

# Debian's armmp kernel (with the Pi 2 device tree) and a static busybox.
debs=$vm/debs
if [[ ! -f $debs/.unpacked ]]; then
  step "fetching Debian's armhf kernel and busybox"
  rm -rf "$debs"
  mkdir -p "$debs/files"
  armhf_apt_update "$vm/apt"
  kernel_package=$(debian_packages pi-vm-kernel)
  kernel=$(armhf_apt_cache depends "$kernel_package" |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\)/\1/p')
  packages=$(debian_packages pi-vm-armhf)
  # shellcheck disable=SC2086 # One argument per package.
  (cd "$debs" && armhf_apt download "$kernel" $packages)
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$debs/files"; done
  touch "$debs/.unpacked"
fi
kernel_image=$(ls "$debs"/files/boot/vmlinuz-*-armmp)
release=${kernel_image##*/vmlinuz-}
device_tree=$debs/files/usr/lib/linux-image-$release/bcm2836-rpi-2-b.dtb

step "initramfs"
root=$vm/root
rm -rf "$root"
mkdir -p "$root"/{bin,usr/bin,lib/modules,etc,share,proc,sys,dev,tmp}
cp "$debs/files/bin/busybox" "$root/bin/"
cp "$debs/files/lib/modules/$release/kernel/drivers/watchdog/bcm2835_wdt.ko" "$root/lib/modules/"
cp tools/pi-vm/init.sh "$root/init"
for program in "${programs[@]}"; do cp "$build/$program" "$root/usr/bin/"; done
cp "$build/examples/6x13.bdf" "$root/share/"
# The cross toolchain's C and C++ runtime, which the programs link.
for library in ld-linux-armhf.so.3 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1; do
  cp -L "/usr/arm-linux-gnueabihf/lib/$library" "$root/lib/"
done
# The shared panel library and frame streams, which the programs are built on.
cp -L "$build"/lib/libpxwall-{panel,framestream}.so.0 "$root/lib/"
# libpng and its zlib from the cross build's folder, for pxwall's picture over HTTP.
for library in libpng16.so.16 libz.so.1; do
  found=$(find "$build/sysroot" -name "$library" | head -n 1)
  [[ -n $found ]] || { echo "pi-vm-test: no armhf $library in $build/sysroot" >&2; exit 1; }
  cp -L "$found" "$root/lib/"
done
printf 'root:x:0:0:root:/:/bin/sh\ndaemon:x:1:1:daemon:/:/bin/false\n' >"$root/etc/passwd"
printf 'root:x:0:\ndaemon:x:1:\n' >"$root/etc/group"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$vm/initrd.gz")

failed=0
qemu_pid=
trap '[[ -z $qemu_pid ]] || kill "$qemu_pid" 2>/dev/null' EXIT

boot() {  # NAME EXTRA-KERNEL-ARGUMENTS
  local log=$vm/console-$1.log problem="" status=0
  step "booting the emulated Pi 2 ($1)"
  : >"$log"
  qemu-system-arm -M raspi2b -kernel "$kernel_image" -dtb "$device_tree" \
    -initrd "$vm/initrd.gz" -append "console=ttyAMA0 quiet panic=-1 $2" \
    -display none -monitor none -serial "file:$log" -no-reboot </dev/null &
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
  tr -d '\r' <"$log" | grep '^pi-vm-test:' || true
  if [[ -z $problem ]] && ((status != 0)); then
    problem="qemu-system-arm ended with status $status"
  elif [[ -z $problem ]] && ! grep -q '^pi-vm-test: result passed=[1-9][0-9]* failed=0' "$log"; then
    problem="a check failed"
  fi
  if [[ -n $problem ]]; then
    echo "pi-vm-test: $1 boot: $problem; the whole console is in $log" >&2
    failed=1
  fi
}

boot relaxed iomem=relaxed
boot strict ""
exit $failed
