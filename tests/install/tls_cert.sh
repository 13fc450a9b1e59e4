#!/usr/bin/env bash
# scripts/tls-cert makes its authority once: a second run keeps it (clients
# were built to trust it), the keys are the owner's only, and the server
# certificate verifies for the loopback names against that authority alone.
#   tls_cert.sh SOURCE_DIR
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
script=$1/scripts/tls-cert

"$script" "$work/a"
first=$(sha256sum "$work/a/ca.crt" "$work/a/server.crt")
"$script" "$work/a"
[ "$first" = "$(sha256sum "$work/a/ca.crt" "$work/a/server.crt")" ] || fail "a second run replaced the certificates"
for key in ca.key server.key; do
  [ "$(stat -c %a "$work/a/$key")" = 600 ] || fail "$key has mode $(stat -c %a "$work/a/$key")"
done
[ "$(stat -c %a "$work/a")" = 700 ] || fail "the folder has mode $(stat -c %a "$work/a")"
for name in "-verify_ip 127.0.0.1" "-verify_ip ::1" "-verify_hostname localhost"; do
  # shellcheck disable=SC2086
  openssl verify -CAfile "$work/a/ca.crt" -purpose sslserver $name "$work/a/server.crt" >/dev/null ||
    fail "the server certificate does not verify for ${name#* }"
done
openssl verify -CAfile "$work/a/ca.crt" -verify_ip 192.0.2.1 "$work/a/server.crt" >/dev/null 2>&1 &&
  fail "the server certificate verifies for an address it was not made for"
"$script" "$work/b" "Another CA"
openssl verify -CAfile "$work/b/ca.crt" "$work/a/server.crt" >/dev/null 2>&1 &&
  fail "another run's authority vouches for this certificate"
# A server certificate cannot sign others.
openssl verify -CAfile "$work/a/server.crt" -partial_chain "$work/b/server.crt" >/dev/null 2>&1 &&
  fail "the server certificate acts as an authority"
echo "tls-cert ok"
