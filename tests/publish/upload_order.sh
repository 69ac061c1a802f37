#!/usr/bin/env bash
# Runs the upload block of docs/operators.md, as written, against
# `rclone serve webdav` on 127.0.0.1, for two releases in a row, and
# synchronises a launcher (`quarnelctl sync`) from what was uploaded after
# each. Exit 77 (skipped) without rclone.
# usage: upload_order.sh QUARNELCTL OPERATORS_MD
set -euo pipefail
ctl=$1 doc=$2
command -v rclone >/dev/null || { echo "SKIPPED: rclone is not installed (scripts/bootstrap installs it)"; exit 77; }
work=$(mktemp -d)
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

block=$(sed -n '/<!-- upload-order:begin -->/,/<!-- upload-order:end -->/p' "$doc" | grep -v '^<!--' | grep -v '^```')
[ -n "$block" ] || { echo "FAIL: no upload block in $doc"; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/bucket"
: >"$work/rclone.conf"
export RCLONE_CONFIG="$work/rclone.conf" RCLONE_CONFIG_CDN_TYPE=webdav RCLONE_CONFIG_CDN_URL="http://127.0.0.1:$port"
rclone serve webdav --addr "127.0.0.1:$port" "$work/bucket" 2>"$work/serve.log" &
server=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

release() {  # N: publish release N, upload it as documented, sync a launcher from it
  local n=$1
  mkdir -p "$work/client/data"
  printf '#!/bin/sh\necho release %s\n' "$n" >"$work/client/quarn"
  chmod 755 "$work/client/quarn"
  for i in 1 2 3; do printf 'file %s of release %s\n' "$i" "$n" >"$work/client/data/f$i.txt"; done
  "$ctl" publish "$work/client" "$work/out" >/dev/null
  (OUT="$work/out"; eval "$block") >"$work/upload.log" 2>&1 || { cat "$work/upload.log"; echo "FAIL: the documented upload failed"; exit 1; }
  local said
  said=$("$ctl" sync --cdn "http://127.0.0.1:$port/client/linux/latest" --dir "$work/install" | tail -n 1)
  [ "$said" = "installed 4 files" ] || { echo "FAIL: release $n: sync said: $said"; exit 1; }
  [ "$(cat "$work/install/data/f1.txt")" = "file 1 of release $n" ] || { echo "FAIL: release $n not installed"; exit 1; }
  [ -x "$work/install/quarn" ] || { echo "FAIL: release $n: quarn is not executable"; exit 1; }
  # The bucket holds what the manifest names, byte for byte.
  cmp -s "$work/out/manifest.json" "$work/bucket/client/linux/latest/manifest.json" || { echo "FAIL: manifest differs"; exit 1; }
}
release 1
release 2
echo "ok: two releases uploaded in the documented order and installed from the upload"
