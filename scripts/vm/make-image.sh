#!/usr/bin/env bash
# Makes what the virtual machine boots, once per kernel, in the folder given:
#   vmlinux            the kernel, uncompressed, so the emulator enters it at its PVH entry
#                      (seconds faster than decompressing it in emulation at every boot)
#   initramfs.cpio.gz  busybox, the kernel's own 9p, virtio, network and overlay modules, and
#                      scripts/vm/init
# Says what is missing and exits non-zero when it cannot.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if (($# != 1)); then
  echo "usage: make-image.sh FOLDER" >&2
  exit 2
fi
out=$1
# modprobe lives in the system folders, which an ordinary account's PATH often leaves out.
PATH=$PATH:/usr/sbin:/sbin
missing=()
for tool in python3 cpio gzip modprobe sha256sum; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[[ -x /bin/busybox ]] || missing+=(/bin/busybox)
if ((${#missing[@]} > 0)); then
  echo "vm: cannot make the boot image: missing ${missing[*]} (bash scripts/install-deps.sh installs them)" >&2
  exit 1
fi
kernel=$(ls /boot/vmlinuz-*-amd64 2>/dev/null | sort -V | tail -n 1 || true)
if [[ -z $kernel ]]; then
  echo "vm: no Debian amd64 kernel in /boot (bash scripts/install-deps.sh installs linux-image-amd64)" >&2
  exit 1
fi
version=${kernel#/boot/vmlinuz-}
stamp="$out/image.stamp"
want="$version $(cat "$here/init" "$here/make-image.sh" | sha256sum | cut -d ' ' -f 1)"
if [[ -f $stamp && $(cat "$stamp") == "$want" && -f $out/vmlinux && -f $out/initramfs.cpio.gz ]]; then
  exit 0
fi
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The compressed kernel sits inside the boot image after its setup code: find the stream's start.
python3 - "$kernel" "$scratch/vmlinux" <<'PY'
import lzma, sys, zlib
data = open(sys.argv[1], "rb").read()
for magic, unpack in ((b"\xfd7zXZ\x00", lambda d: lzma.LZMADecompressor().decompress(d)),
                      (b"\x1f\x8b\x08", lambda d: zlib.decompressobj(31).decompress(d))):
    start = data.find(magic)
    while start >= 0:
        try:
            image = unpack(data[start:])
        except Exception:
            image = b""
        if image[:4] == b"\x7fELF":
            open(sys.argv[2], "wb").write(image)
            sys.exit(0)
        start = data.find(magic, start + 1)
sys.exit("vm: no ELF kernel found inside " + sys.argv[1])
PY

tree="$scratch/initramfs"
mkdir -p "$tree/bin" "$tree/modules.d"
cp /bin/busybox "$tree/bin/busybox"
cp "$here/init" "$tree/init"
chmod 755 "$tree/init"
: >"$tree/modules"
depends="$scratch/depends"
: >"$depends"
for module in virtio_pci 9pnet_virtio 9p overlay virtio_net; do
  if ! modprobe -S "$version" --show-depends "$module" >>"$depends"; then
    echo "vm: cannot make the boot image: kernel $version has no module $module" >&2
    exit 1
  fi
done
while read -r word path _; do
  [[ $word == insmod ]] || continue
  name=$(basename "$path")
  grep -qx "$name" "$tree/modules" && continue
  cp "$path" "$tree/modules.d/$name"
  echo "$name" >>"$tree/modules"
done <"$depends"
(cd "$tree" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$scratch/initramfs.cpio.gz"
mv "$scratch/vmlinux" "$out/vmlinux"
mv "$scratch/initramfs.cpio.gz" "$out/initramfs.cpio.gz"
echo "$want" >"$stamp"
echo "vm: made the boot image for kernel $version in $out"
