# SPDX-License-Identifier: MIT
# Guest side of the VM tooling, put into every initramfs as /lib/vm-guest.sh
# and sourced by its /init (busybox sh):
#   vm_guest_init       mounts /proc, /sys, /dev (devtmpfs) and a /tmp, then
#                       loads the modules named in /etc/modules.load in order
#   vm_guest_poweroff   flushes and switches the machine off (qemu ends)

vm_guest_init() {
  mount -t proc proc /proc
  mount -t sysfs sysfs /sys
  mount -t devtmpfs devtmpfs /dev 2>/dev/null || true
  mkdir -p /tmp && mount -t tmpfs tmpfs /tmp
  if [ -f /etc/modules.load ]; then
    while read -r module; do
      insmod "$module" 2>/dev/null || grep -q "^$(basename "${module%.ko}" | tr - _) " /proc/modules ||
        echo "vm-guest: insmod $module failed"
    done </etc/modules.load
  fi
}

vm_guest_poweroff() {
  sync
  poweroff -f
}
