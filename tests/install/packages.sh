#!/usr/bin/env bash
# Builds the Debian packages, unpacks them into a scratch root and starts
# what they hold from there: the backend (with its packaged config file, on
# TLS), zentra-bot, and the client on its own X server.
#   packages.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

start=$(date +%s)
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
echo "packages built in $(( $(date +%s) - start )) s"
client=$(ls "$work"/pkg/meriskdemo_*.deb)
backend=$(ls "$work"/pkg/merisk-demo-server_*.deb)

# Dependencies come from the libraries the executables use; the engine
# library is inside the client package and no dependency of it.
client_depends=$(dpkg-deb -f "$client" Depends)
backend_depends=$(dpkg-deb -f "$backend" Depends)
echo "meriskdemo depends: $client_depends"
echo "merisk-demo-server depends: $backend_depends"
for wanted in libqt5widgets5 libqt5websockets5 libsodium23 gstreamer1.0-plugins-base; do
  [[ $client_depends == *"$wanted"* ]] || fail "meriskdemo does not depend on $wanted"
done
for wanted in libsqlite3-0 libssl3 libqt5websockets5 libcpp-httplib; do
  [[ $backend_depends == *"$wanted"* ]] || fail "merisk-demo-server does not depend on $wanted"
done
[[ $client_depends != *zentra* ]] || fail "meriskdemo depends on its own engine library"
backend_recommends=$(dpkg-deb -f "$backend" Recommends)
[[ $backend_recommends == *janus* ]] || fail "merisk-demo-server does not recommend janus: '$backend_recommends'"
dpkg-deb -e "$backend" "$work/control"
grep -qx /etc/merisk-demo-server/merisk-demo-server.conf "$work/control/conffiles" ||
  fail "the config file is not a conffile"

root=$work/root
dpkg -x "$client" "$root"
dpkg -x "$backend" "$root"
for file in usr/bin/MeriskDemo usr/bin/zentra-bot usr/bin/merisk-demo-server usr/bin/merisk-engine-service \
            usr/share/applications/org.merisk.MeriskDemo.desktop \
            usr/share/metainfo/org.merisk.MeriskDemo.metainfo.xml \
            usr/share/icons/hicolor/scalable/apps/org.merisk.MeriskDemo.svg \
            usr/lib/systemd/system/merisk-demo-server.service \
            usr/lib/systemd/system/merisk-media-server.service \
            usr/libexec/merisk-demo-server/merisk-media-server \
            etc/merisk-demo-server/merisk-demo-server.conf; do
  [ -e "$root/$file" ] || fail "$file is not in the packages"
done
for size in 48 64 128 256; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/org.merisk.MeriskDemo.png
  # Read whole before matching: under pipefail, grep -q leaving early makes
  # the writer die of SIGPIPE and the check fail at random.
  kind=$(file "$icon")
  grep -qF "PNG image data, $size x $size" <<<"$kind" || fail "icon of $size px: $kind"
done
engine=$(ls "$root"/usr/lib/*/meriskdemo/libzentra.so.*.*)
soname=$(objdump -p "$engine" | awk '/SONAME/ {print $2}')
[ "$soname" = libzentra.so.3 ] || fail "libzentra's SONAME is '$soname'"
libs=$(ldd "$root/usr/bin/MeriskDemo")
grep -qF "libzentra.so.3 => $root/" <<<"$libs" ||
  fail "the installed client does not find its engine library: $(grep zentra <<<"$libs")"
# The units' syntax, and that the programs they start are in the packages.
for unit in merisk-demo-server merisk-media-server; do
  systemd-analyze verify --recursive-errors=no --root="$root" \
    "$root/usr/lib/systemd/system/$unit.service" || fail "the unit $unit.service does not verify"
done
# The media server's unit runs the installed script on the files the demo
# server's configuration names.
media_unit=$(cat "$root/usr/lib/systemd/system/merisk-media-server.service")
grep -qF 'ExecStart=/usr/libexec/merisk-demo-server/merisk-media-server --dir ${STATE_DIRECTORY}/janus --secrets ${STATE_DIRECTORY}/media.secrets' <<<"$media_unit" ||
  fail "the media server's unit does not run the installed script"
grep -qF 'LoadCredential=media.secrets:/var/lib/merisk-media-server/media.secrets' \
  "$root/etc/merisk-demo-server/merisk-demo-server.conf" || fail "the config file does not say where the media secrets are"
# Its first step, run from the package, makes the secrets for this user only.
"$root/usr/libexec/merisk-demo-server/merisk-media-server" --secrets "$work/media.secrets" --make-secrets ||
  fail "the installed media server script does not run"
[ "$(stat -c %a "$work/media.secrets")" = 600 ] || fail "the media secrets are readable by others"
grep -qE '^token_auth_secret=[0-9a-f]{64}$' "$work/media.secrets" && grep -qE '^admin_key=[0-9a-f]{64}$' "$work/media.secrets" ||
  fail "the media secrets file lacks its two secrets"

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_RUNTIME_DIR=$work/home/run LC_ALL=C.UTF-8 LANG=C.UTF-8
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# The backend from the packaged config file, on HTTPS and WSS; the command
# line overrides the file's paths and ports.
"$source/scripts/tls-cert" "$work/pki" >/dev/null
(umask 077 && od -An -N32 -tx1 /dev/urandom | tr -d ' \n' > "$work/signing.key")
"$root/usr/bin/merisk-demo-server" --config "$root/etc/merisk-demo-server/merisk-demo-server.conf" \
  --db "$work/demo.sqlite" --key-file "$work/signing.key" --http-port 0 --service-port 0 \
  --tls-cert "$work/pki/server.crt" --tls-key "$work/pki/server.key" >"$work/server.out" 2>"$work/server.log" &
server=$!
pids+=("$server")
for _ in $(seq 1 100); do
  grep -q '^merisk-demo-server: service ' "$work/server.out" && break
  kill -0 "$server" 2>/dev/null || { cat "$work/server.log"; fail "the installed server did not start"; }
  sleep 0.1
done
grep -q '^merisk-demo-server: https 127\.0\.0\.1:[0-9]' "$work/server.out" ||
  { cat "$work/server.out" "$work/server.log"; fail "the installed server does not serve HTTPS"; }
kill -TERM "$server"
wait "$server" || fail "the installed server did not stop cleanly"

"$root/usr/bin/zentra-bot" --help >/dev/null || fail "the installed zentra-bot does not run"

# The installed client shows its login page on an X server of its own.
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  LC_ALL=en_US.UTF-8 LANG=en_US.UTF-8 QT_QPA_PLATFORM=xcb "$1/usr/bin/MeriskDemo" >"$2/client.out" 2>&1 &
  client=$!
  for _ in $(seq 1 100); do
    if xwininfo -root -tree | grep -q "\"Log in\""; then kill "$client"; exit 0; fi
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  kill "$client" 2>/dev/null
  exit 1' _ "$root" "$work" || { cat "$work/client.out"; fail "the installed client showed no login page"; }
# It keeps nothing beside its executable.
[ ! -e "$root/usr/bin/MeriskDemo.ini" ] || fail "the installed client wrote into its program folder"
echo "packages install and start"
