#!/usr/bin/env bash
# shellcheck disable=SC2015  # "A && B || fail": fail when any of A, B does not hold
# Checks the decisions of scripts/setup.sh without installing or removing
# anything: apt-get, sudo and id are replaced by stand-ins on PATH that log
# how they were called, and SETUP_PRETEND_MISSING stands for a missing package.
#   scripts/test_setup.sh PURPOSE...   (purposes whose packages are all present
#                                       here; the rest of the cases use build)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "usage: $0 PURPOSE..."; exit 2; }
purposes=("$@")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
log=$tmp/calls
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Stand-ins: uid from FAKE_UID; sudo -n works unless FAKE_SUDO=password.
mkdir "$tmp/bin"
cat >"$tmp/bin/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>"$log"
EOF
cat >"$tmp/bin/sudo" <<EOF
#!/bin/sh
echo "sudo \$*" >>"$log"
[ "\${FAKE_SUDO:-}" = password ] && exit 1
[ "\$1" = -n ] && shift
exec "\$@"
EOF
cat >"$tmp/bin/id" <<'EOF'
#!/bin/sh
[ "$1" = -u ] && { echo "${FAKE_UID:-0}"; exit 0; }
exec /usr/bin/id "$@"
EOF
chmod +x "$tmp/bin/"*

# run NAME ENV... -- ARGS...: runs the script with the stand-ins; output in
# $tmp/NAME.out, exit status in $status, calls in $log.
run() {
    local name=$1
    shift
    local envs=()
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    : >"$log"
    status=0
    env PATH="$tmp/bin:$PATH" "${envs[@]}" bash scripts/setup.sh "$@" >"$tmp/$name.out" 2>&1 || status=$?
}
calls() { cat "$log"; }

# 1. Everything present: no call at all, nothing printed, status 0; --check says so.
run present FAKE_UID=0 -- "${purposes[@]}"
[ "$status" -eq 0 ] || fail "all present: exit status $status ($(cat "$tmp/present.out"))"
[ ! -s "$log" ] || fail "all present: called $(calls)"
[ ! -s "$tmp/present.out" ] || fail "all present: printed $(cat "$tmp/present.out")"
run check FAKE_UID=0 -- --check "${purposes[@]}"
[ "$status" -eq 0 ] && grep -q ': nothing to install$' "$tmp/check.out" ||
    fail "--check with all present: status $status, $(cat "$tmp/check.out")"

# 2. --check with two missing: names them, touches nothing, status 1.
run check2 FAKE_UID=0 "SETUP_PRETEND_MISSING=nlohmann-json3-dev cmake" -- --check build
[ "$status" -eq 1 ] && grep -qx 'scripts/setup.sh build: would install cmake nlohmann-json3-dev' "$tmp/check2.out" ||
    fail "--check with two missing: status $status, $(cat "$tmp/check2.out")"
[ ! -s "$log" ] || fail "--check called $(calls)"

# 3. As root: update, then install exactly the missing ones, without sudo.
run root FAKE_UID=0 "SETUP_PRETEND_MISSING=libexpat1-dev nlohmann-json3-dev" -- build
expected="apt-get update
apt-get install -y libexpat1-dev nlohmann-json3-dev"
[ "$status" -eq 0 ] || fail "as root: exit status $status ($(cat "$tmp/root.out"))"
[ "$(calls)" = "$expected" ] || fail "as root: called $(calls)"

# 4. Not root, sudo without a password: the same calls through sudo -n.
run sudo FAKE_UID=1000 "SETUP_PRETEND_MISSING=libexpat1-dev" -- build
expected="sudo -n true
sudo -n apt-get update
apt-get update
sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y libexpat1-dev
apt-get install -y libexpat1-dev"
[ "$status" -eq 0 ] || fail "through sudo: exit status $status ($(cat "$tmp/sudo.out"))"
[ "$(calls)" = "$expected" ] || fail "through sudo: called $(calls)"

# 5. Not root, sudo asks for a password: one line naming the command, status 1,
#    apt-get never run.
run password FAKE_UID=1000 FAKE_SUDO=password "SETUP_PRETEND_MISSING=libexpat1-dev" -- build
line="scripts/setup.sh: needs libexpat1-dev; run: sudo sh -c 'apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y libexpat1-dev'"
[ "$status" -eq 1 ] || fail "sudo with a password: exit status $status"
[ "$(cat "$tmp/password.out")" = "$line" ] || fail "sudo with a password: printed $(cat "$tmp/password.out")"
[ "$(calls)" = "sudo -n true" ] || fail "sudo with a password: called $(calls)"

# 6. A purpose pulls in the packages of the ones it builds on: hardening
#    installs a missing build and test package too, each package only once.
if [[ " ${purposes[*]} " == *" hardening "* ]]; then
    run layered FAKE_UID=0 "SETUP_PRETEND_MISSING=nlohmann-json3-dev strace cppcheck" -- build hardening test
    [ "$(tail -n 1 "$log")" = "apt-get install -y nlohmann-json3-dev strace cppcheck" ] ||
        fail "layered purposes: called $(calls)"
fi

# 7. An unknown purpose is a usage error, with no call.
run unknown FAKE_UID=0 -- tests
[ "$status" -eq 2 ] && [ ! -s "$log" ] && grep -q '^usage:' "$tmp/unknown.out" ||
    fail "unknown purpose: status $status, $(cat "$tmp/unknown.out")"

# 8. libmd (MD5 for the library) belongs to the build: found here by its
#    header and library, and installed when it is missing.
run libmd FAKE_UID=0 "SETUP_PRETEND_MISSING=libmd-dev" -- --check build
[ "$status" -eq 1 ] && grep -qx 'scripts/setup.sh build: would install libmd-dev' "$tmp/libmd.out" ||
    fail "--check with libmd missing: status $status, $(cat "$tmp/libmd.out")"
run libmd2 FAKE_UID=0 "SETUP_PRETEND_MISSING=libmd-dev" -- test
[ "$(tail -n 1 "$log")" = "apt-get install -y libmd-dev" ] || fail "libmd missing for test: called $(calls)"
# 8b. So does libspng (the cover's pixels), the same way.
run libspng FAKE_UID=0 "SETUP_PRETEND_MISSING=libspng-dev" -- --check build
[ "$status" -eq 1 ] && grep -qx 'scripts/setup.sh build: would install libspng-dev' "$tmp/libspng.out" ||
    fail "--check with libspng missing: status $status, $(cat "$tmp/libspng.out")"
run libspng2 FAKE_UID=0 "SETUP_PRETEND_MISSING=libspng-dev" -- test
[ "$(tail -n 1 "$log")" = "apt-get install -y libspng-dev" ] || fail "libspng missing for test: called $(calls)"
# zlib: the tests and the corpus writer deflate PNG pictures themselves.
run zlib FAKE_UID=0 "SETUP_PRETEND_MISSING=zlib1g-dev" -- --check build
[ "$status" -eq 1 ] && grep -qx 'scripts/setup.sh build: would install zlib1g-dev' "$tmp/zlib.out" ||
    fail "zlib missing: status $status, $(cat "$tmp/zlib.out")"
# 9. The web purpose's source fetch: a deb-src twin of the machine's apt
#    entries (deb822 files first, else the one-line list) in a private list,
#    apt-get source tried from the newest version the lists offer to the
#    next when one does not come (libspng and zlib come at the newest), and
#    a clear failure when none does; npm ci
#    only while the installed modules are not the lock file's.
if [[ " ${purposes[*]} " == *" web "* ]]; then
    etc=$tmp/etc
    mkdir -p "$etc/sources.list.d" "$tmp/deps" "$tmp/webtest"
    printf 'Types: deb\nURIs: file:/srv/mirror\nSuites: stable\nComponents: main\n' >"$etc/sources.list.d/a.sources"
    echo '{"lockfileVersion": 3}' >"$tmp/webtest/package-lock.json"
    # apt-cache names two versions; apt-get source brings only the older one
    # (into the folder it runs in), and keeps a copy of the private list.
    printf '%s\n' '#!/bin/sh' \
        "for p; do :; done" \
        "printf 'Package: %s\\nVersion: 2.5.0-1\\n\\nPackage: %s\\nVersion: 2.5.0-2\\n' \"\$p\" \"\$p\"" >"$tmp/bin/apt-cache"
    printf '%s\n' '#!/bin/sh' \
        "echo \"apt-get \$*\" >>'$log'" \
        "for a in \"\$@\"; do case \$a in Dir::Etc::SourceParts=*) cat \"\${a#*=}\"/* >'$tmp/list.seen' ;; esac; done" \
        "case \" \$* \" in" \
        "*' source expat=2.5.0-1 '*) [ -n \"\${FAKE_NO_SOURCE:-}\" ] && exit 100; mkdir -p expat-2.5.0/expat/lib && touch expat-2.5.0/expat/lib/xmlparse.c ;;" \
        "*' source libmd=2.5.0-1 '*) mkdir -p libmd-2.5.0/src && touch libmd-2.5.0/src/md5.c ;;" \
        "*' source libspng=2.5.0-2 '*) mkdir -p libspng-2.5.0/spng && touch libspng-2.5.0/spng/spng.c ;;" \
        "*' source zlib=2.5.0-2 '*) mkdir -p zlib-2.5.0 && touch zlib-2.5.0/inflate.c ;;" \
        "*' source '*) exit 100 ;;" \
        "esac" >"$tmp/bin/apt-get"
    printf '%s\n' '#!/bin/sh' "echo \"npm \$*\" >>'$log'" >"$tmp/bin/npm"
    chmod +x "$tmp/bin/apt-cache" "$tmp/bin/apt-get" "$tmp/bin/npm"
    web_env=(FAKE_UID=0 "SETUP_APT_ETC=$etc" "SETUP_WEB_DEPS=$tmp/deps" "SETUP_WEB_TEST=$tmp/webtest")
    run web "${web_env[@]}" -- web
    [ "$status" -eq 0 ] || fail "web fetch: exit status $status ($(cat "$tmp/web.out"))"
    grep -qx 'Types: deb-src' "$tmp/list.seen" && grep -qx 'URIs: file:/srv/mirror' "$tmp/list.seen" ||
        fail "web fetch: the private list was $(cat "$tmp/list.seen")"
    [ "$(grep -c ' source expat=' "$log")" -eq 2 ] && grep -q ' source expat=2.5.0-2$' "$log" ||
        fail "web fetch: source calls $(grep source "$log")"
    [ -f "$tmp/deps/expat-2.5.0/expat/lib/xmlparse.c" ] && [ -f "$tmp/deps/libmd-2.5.0/src/md5.c" ] &&
        [ -f "$tmp/deps/libspng-2.5.0/spng/spng.c" ] && [ -f "$tmp/deps/zlib-2.5.0/inflate.c" ] ||
        fail "web fetch: no source unpacked"
    [ "$(tail -n 1 "$log")" = "npm ci --no-audit --no-fund" ] || fail "web fetch: last call $(tail -n 1 "$log")"
    # Everything there: nothing called.  (The lock file's copy is the stand-in
    # npm's doing: setup.sh makes it after npm ci.)
    run web-again "${web_env[@]}" -- web
    [ "$status" -eq 0 ] && [ ! -s "$log" ] || fail "web again: status $status, called $(calls)"
    rm -rf "${tmp:?}/deps/"*
    run web-none "${web_env[@]}" FAKE_NO_SOURCE=1 -- web
    [ "$status" -eq 1 ] && grep -q 'apt-get source expat brought no expat source' "$tmp/web-none.out" ||
        fail "web fetch without a source: status $status, $(cat "$tmp/web-none.out")"
    rm -f "$etc/sources.list.d/a.sources"
    echo 'deb [arch=amd64] file:/srv/mirror stable main' >"$etc/sources.list"
    run web-list "${web_env[@]}" -- web
    grep -qx 'deb-src \[arch=amd64\] file:/srv/mirror stable main' "$tmp/list.seen" ||
        fail "web fetch from sources.list: the private list was $(cat "$tmp/list.seen")"
    # The later cases use the plain stand-ins again.
    rm -f "$tmp/bin/apt-cache" "$tmp/bin/npm"
    printf '%s\n' '#!/bin/sh' "echo \"apt-get \$*\" >>'$log'" >"$tmp/bin/apt-get"
fi

[ "$failures" -eq 0 ] || exit 1
echo "setup.sh decisions hold (present here: ${purposes[*]})"
