#!/usr/bin/env bash
# s3rver.sh NPM_DIR DATA_DIR [s3rver options...]: the S3 server of the
# tests (more options, such as --key and --cert for TLS, go to s3rver). Installs s3rver
# 3.7.1 from npm into NPM_DIR once (test programs running at the same time
# wait for each other), then runs it in the foreground on 127.0.0.1 with a
# port the kernel picks, keeping its buckets in DATA_DIR. It prints
# "S3rver listening on 127.0.0.1:<port>" once it accepts requests; the caller
# ends it with a signal.
#
# The server computes signatures with an empty Date line, so it runs with
# --allow-mismatched-signatures; the tests check the signing themselves.
set -euo pipefail
npm_dir="$1"
data_dir="$2"
shift 2
version=3.7.1
server="$npm_dir/node_modules/s3rver/bin/s3rver.js"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "s3rver unavailable: $tool is not installed" >&2
    exit 3
  fi
done

mkdir -p "$npm_dir"
(
  flock 9
  if ! grep -qs "\"version\": \"$version\"" "$npm_dir/node_modules/s3rver/package.json"; then
    npm install --prefix "$npm_dir" --no-audit --no-fund --no-save --loglevel=error "s3rver@$version" </dev/null >&2
  fi
) 9>"$npm_dir/.s3rver-install.lock"

# Ends with the test program that started it, even when that one dies.
deathsig=()
if setpriv --help 2>/dev/null | grep -q -- --pdeathsig; then
  deathsig=(setpriv --pdeathsig KILL)
fi
exec "${deathsig[@]}" node "$server" -d "$data_dir" -a 127.0.0.1 -p 0 --silent \
  --allow-mismatched-signatures --no-vhost-buckets "$@" </dev/null
