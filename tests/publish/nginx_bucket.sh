#!/usr/bin/env bash
# The operator's guide's nginx configuration (demo/serve) serving a release
# as the guide asks: `check-bucket --deep` finds nothing to warn about
# (manifest uncached, Range answered with a validator, every file intact).
# Exit 77 (skipped) without nginx.
# usage: nginx_bucket.sh QUARNELCTL SOURCE_DIR
set -euo pipefail
ctl=$1 source=$2
command -v nginx >/dev/null || { echo "SKIPPED: nginx is not installed (scripts/bootstrap installs it)"; exit 77; }
work=$(mktemp -d)
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  [ -z "$server" ] || wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # nginx's workers run as another user

mkdir -p "$work/client/data" "$work/www/client/linux"
printf '#!/bin/sh\n' >"$work/client/quarn"
chmod 755 "$work/client/quarn"
head -c 300000 /dev/urandom >"$work/client/data/world.dat"
"$ctl" publish "$work/client" "$work/www/client/linux/latest" >/dev/null
chmod -R a+rX "$work/www"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$source/demo/serve" "$work/www" "$port" "$work/nginx" >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

out=$("$ctl" check-bucket --deep "http://127.0.0.1:$port/client/linux/latest") || { echo "$out"; echo "FAIL: check-bucket --deep failed"; exit 1; }
if grep -q '^warning:' <<<"$out"; then
  echo "$out"
  echo "FAIL: the guide's nginx configuration draws warnings"
  exit 1
fi
grep -q '^ok: archive: Range requests are answered (HTTP 206)' <<<"$out" || { echo "$out"; echo "FAIL: no Range"; exit 1; }
grep -q '^ok: archive client.zip: ' <<<"$out" || { echo "$out"; echo "FAIL: no deep verdict"; exit 1; }
echo "ok: the guide's nginx configuration serves a release the deep check passes"
