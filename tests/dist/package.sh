#!/bin/sh
# Builds the Debian package from this build tree and checks it against the
# install: the same files, the declared dependencies, the conffile, a unit
# that starts the packaged daemon. Leaves the package unpacked in
# OUT/root for the end-to-end test that runs the packaged daemon.
#   package.sh BUILD_DIR OUT_DIR
set -eu
build=$1
out=$2
for tool in cpack dpkg-deb; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool not installed: skipped"; exit 77; }
done
rm -rf "$out/cpack" "$out/installed" "$out/root" "$out/agent.deb"
mkdir -p "$out"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out/cpack" \
  -D CPACK_DEBIAN_FILE_NAME=agent.deb >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
mv "$out/cpack/agent.deb" "$out/agent.deb"
rm -rf "$out/cpack"
DESTDIR="$out/installed" cmake --install "$build" >/dev/null

fail=0
# Files and links, without directories, as paths from the root.
dpkg-deb -c "$out/agent.deb" | awk '$1 !~ /^d/ {print $6}' | sed 's#^\./#/#' | sort >"$out/package.list"
(cd "$out/installed" && find . ! -type d | sed 's#^\./#/#' | sort) >"$out/install.list"
if ! diff -u "$out/install.list" "$out/package.list"; then
  echo "package contents differ from the install (- install, + package)"
  fail=1
fi

field() { dpkg-deb -f "$out/agent.deb" "$1"; }
case "$(field Depends)" in *libuuid1*) ;; *) echo "Depends lacks libuuid1: $(field Depends)"; fail=1 ;; esac
case "$(field Depends)" in *nvme-cli*) ;; *) echo "Depends lacks nvme-cli"; fail=1 ;; esac

dpkg-deb -x "$out/agent.deb" "$out/root"
dpkg-deb -e "$out/agent.deb" "$out/control"
conf=$(grep '^/etc/' "$out/control/conffiles" || true)
[ -n "$conf" ] && [ -f "$out/root$conf" ] || { echo "no configuration conffile: '$conf'"; fail=1; }
for f in $(grep -l '^#!' "$out/control"/post* "$out/control"/pre* 2>/dev/null); do
  sh -n "$f" || { echo "maintainer script does not parse: $f"; fail=1; }
done
rm -rf "$out/control"

# The packaged unit starts the packaged daemon.
unit=$(grep -l '^ExecStart=' $(find "$out/root" -name '*.service') | head -1)
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ -x "$out/root$exec_start" ] || { echo "unit starts $exec_start, which the package lacks"; fail=1; }
# The sysctl drop-in raises the queue limit the daemon needs.
grep -Rqs '^fs.mqueue.msg_max *= *128' "$out/root/usr/lib/sysctl.d" || { echo "no msg_max drop-in"; fail=1; }

[ $fail -eq 0 ] && echo "package matches the install: $(wc -l <"$out/package.list") files"
exit $fail
