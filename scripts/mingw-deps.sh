#!/usr/bin/env bash
# Brings the third-party sources that the Windows (MinGW-w64) build needs and
# that Debian packages for Linux only.  Called by scripts/setup.sh; run it by
# hand to refresh.  Nothing it fetches enters the source tree.
#
#  - GoogleTest: Debian's googletest package ships its sources in
#    /usr/src/googletest; the mingw build compiles them itself, so nothing is
#    fetched for it here (setup.sh installs the package).
#  - cJSON: Debian's source package, fetched with `apt-get source` and
#    unpacked (Debian's patches applied) into the cache folder below, where
#    the mingw configure finds it.  apt runs on a private sources list whose
#    deb-src entries are derived from this machine's own apt sources, with
#    private lists and cache folders: the machine's apt configuration and
#    state are left as they are, and no host is named here.
#
# Cache folder: $CLT_MINGW_DEPS_DIR, else $XDG_CACHE_HOME/clt_net/mingw-deps,
# else $HOME/.cache/clt_net/mingw-deps, else (no HOME, as in some CI runs)
# /var/cache/clt_net/mingw-deps: the same rule as cmake/clt_windows.cmake.
# It ends up holding
#   cjson/          the unpacked source (cJSON.c, cJSON.h, ...)
#   cjson.version   the Debian version it came from
set -euo pipefail

if [ -n "${CLT_MINGW_DEPS_DIR:-}" ]; then
  deps=$CLT_MINGW_DEPS_DIR
elif [ -n "${XDG_CACHE_HOME:-}" ]; then
  deps=$XDG_CACHE_HOME/clt_net/mingw-deps
elif [ -n "${HOME:-}" ]; then
  deps=$HOME/.cache/clt_net/mingw-deps
else
  deps=/var/cache/clt_net/mingw-deps
fi
[ -f "$deps/cjson/cJSON.c" ] && [ -f "$deps/cjson.version" ] && exit 0

apt_dir=$deps/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"

# deb-src twins of every enabled "deb" entry, in both of apt's formats.
: >"$apt_dir/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -E 's/^([[:space:]]*Types:).*/\1 deb-src/' \
    "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
)
# apt's download user could not write into a private folder of root's.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o "APT::Sandbox::User=root")
echo "mingw-deps: fetching Debian's cjson source into $deps"
apt-get "${apt_opts[@]}" -qq update
work=$(mktemp -d "$deps/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get "${apt_opts[@]}" -qq source cjson >/dev/null)

src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'cjson-*' | head -n 1)
[ -n "$src" ] && [ -f "$src/cJSON.c" ] || { echo "mingw-deps: no cJSON.c in the cjson source package" >&2; exit 1; }
version=$(sed -n 's/^Version: //p' "$work"/cjson_*.dsc | head -n 1)

rm -rf "$deps/cjson"
mv "$src" "$deps/cjson"
echo "$version" >"$deps/cjson.version"
rm -rf "$apt_dir"
echo "mingw-deps: cjson $version ready"
