#!/usr/bin/env bash
# Installs what a purpose needs and is missing (Debian/Ubuntu, apt-get).
#   scripts/setup.sh [--check] PURPOSE...
# Purposes:
#   build      compiler, CMake, make, expat, nlohmann-json, libmd (MD5, for
#              the library's IFIDs), libspng (the cover's pixels) and zlib
#              (the tests and the corpus writer deflate pictures) (make
#              build, make demo)
#   test       build + GoogleTest, pkg-config, jsonschema for /usr/bin/python3,
#              strace, groff (make test, make check-sanitize)
#   bench      build + Google Benchmark, strace, hyperfine, python3 (make bench)
#   hardening  build + test + clang 14 with its sanitizer and libFuzzer
#              runtimes, llvm 14 (coverage tools), clang-tidy 14, cppcheck
#              (make fuzz, make check-static, make coverage)
#   web        build + emscripten, chromium, node and npm, dpkg-dev; then
#              the source packages of expat, libmd, libspng and zlib unpacked
#              under $SETUP_WEB_DEPS
#              (build-web/deps) for the wasm build, and `npm ci` of the
#              browser tests' driver in web/test (make web, make check-web)
# Each package is looked for by what it provides (a command, a header the
# compiler finds, a library the linker finds, a Python module), not by the
# package database.  When everything is present nothing is installed and no
# package list is touched.  Otherwise it runs `apt-get update` and
# `apt-get install -y` with the missing packages: directly as root, through
# `sudo -n` where sudo works without a password, else it prints the command to
# run and exits 1.  --check only prints what would be installed (exit 1 when
# something is missing, 0 otherwise) and installs nothing; it looks at packages
# only, not at web's source package and node modules.
# SETUP_PRETEND_MISSING="pkg ..." treats those packages as missing (used by
# scripts/test_setup.sh to exercise the install path without uninstalling).
set -euo pipefail

me=scripts/setup.sh
usage() { echo "usage: $me [--check] build|test|bench|hardening|web..."; exit 2; }

check=0
purposes=()
for arg in "$@"; do
    case $arg in
    --check) check=1 ;;
    build | test | bench | hardening | web) purposes+=("$arg") ;;
    *) usage ;;
    esac
done
[ ${#purposes[@]} -gt 0 ] || usage

cxx=${CXX:-}
if [ -z "$cxx" ]; then
    cxx=$(command -v c++ || command -v g++ || true)
fi
have_cxx() { [ -n "$cxx" ] && command -v "$cxx" >/dev/null 2>&1; }

have_cmd() { command -v "$1" >/dev/null 2>&1; }

# A header the C++ compiler finds on its default include path.
have_header() {
    if have_cxx; then
        printf '#include <%s>\n' "$1" | "$cxx" -std=c++17 -E -x c++ - -o /dev/null >/dev/null 2>&1
    else
        [ -f "/usr/include/$1" ] || [ -f "/usr/local/include/$1" ]
    fi
}

# A library (lib$1.so or lib$1.a) the linker finds on its default path.
have_lib() {
    local kind path
    for kind in so a; do
        if have_cxx; then
            path=$("$cxx" -print-file-name="lib$1.$kind" 2>/dev/null || true)
            [ "$path" != "lib$1.$kind" ] && [ -e "$path" ] && return 0
        else
            compgen -G "/usr/lib/lib$1.$kind" >/dev/null && return 0
            compgen -G "/usr/lib/*/lib$1.$kind" >/dev/null && return 0
            compgen -G "/usr/local/lib/lib$1.$kind" >/dev/null && return 0
        fi
    done
    return 1
}

# Whether the package's contents are present.
present() {
    case " ${SETUP_PRETEND_MISSING:-} " in *" $1 "*) return 1 ;; esac
    case $1 in
    g++) have_cxx ;;
    cmake | make | pkg-config | strace | hyperfine | cppcheck) have_cmd "$1" ;;
    libexpat1-dev) have_header expat.h && have_lib expat ;;
    nlohmann-json3-dev) have_header nlohmann/json.hpp ;;
    libgtest-dev) have_header gtest/gtest.h && have_lib gtest && have_lib gtest_main ;;
    libbenchmark-dev) have_header benchmark/benchmark.h && have_lib benchmark ;;
    python3) [ -x /usr/bin/python3 ] ;;
    python3-jsonschema) [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1 ;;
    groff-base) have_cmd groff ;;
    clang-14) have_cmd clang-14 && have_cmd clang++-14 ;;
    libclang-rt-14-dev) compgen -G '/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ;;
    llvm-14) have_cmd llvm-profdata-14 && have_cmd llvm-cov-14 ;;
    clang-tidy-14) have_cmd clang-tidy-14 ;;
    libmd-dev) have_header md5.h && have_lib md ;;
    libspng-dev) have_header spng.h && have_lib spng ;;
    zlib1g-dev) have_header zlib.h && have_lib z ;;
    emscripten) have_cmd emcc && have_cmd emcmake ;;
    chromium) [ -x /usr/lib/chromium/chromium ] || have_cmd chromium ;;
    nodejs) have_cmd node ;;
    npm) have_cmd npm ;;
    dpkg-dev) have_cmd dpkg-source ;;
    *) echo "$me: no check for package $1" >&2; return 1 ;;
    esac
}

packages_for() {
    case $1 in
    build) echo g++ cmake make libexpat1-dev nlohmann-json3-dev libmd-dev libspng-dev zlib1g-dev ;;
    test) packages_for build; echo libgtest-dev pkg-config python3-jsonschema strace groff-base ;;
    bench) packages_for build; echo libbenchmark-dev strace hyperfine python3 ;;
    hardening)
        packages_for test
        echo clang-14 libclang-rt-14-dev llvm-14 clang-tidy-14 cppcheck
        ;;
    web) packages_for build; echo emscripten chromium nodejs npm dpkg-dev ;;
    esac
}

# Each wanted package once, in order of first mention.
wanted=()
for purpose in "${purposes[@]}"; do
    for pkg in $(packages_for "$purpose"); do
        case " ${wanted[*]:-} " in *" $pkg "*) ;; *) wanted+=("$pkg") ;; esac
    done
done

# The web purpose's steps after its packages: the source packages of the
# library's dependencies (expat, libmd, libspng and the zlib under it) for the
# wasm build, and the browser tests' node modules.  Each is skipped when its
# result is there already.
web_deps=${SETUP_WEB_DEPS:-build-web/deps}
web_test=${SETUP_WEB_TEST:-web/test}
apt_etc=${SETUP_APT_ETC:-/etc/apt}

# Whether a source package is unpacked: expat keeps its library under
# expat/lib, libmd its sources under src, libspng under spng, zlib at its top.
have_source() {
    case $1 in
    expat) compgen -G "$web_deps/expat-*/expat/lib/xmlparse.c" >/dev/null ;;
    libmd) compgen -G "$web_deps/libmd-*/src/md5.c" >/dev/null ;;
    libspng) compgen -G "$web_deps/libspng-*/spng/spng.c" >/dev/null ;;
    zlib) compgen -G "$web_deps/zlib-*/inflate.c" >/dev/null ;;
    esac
}

# A deb-src twin of the machine's own apt entries (the same archives and
# suites), written into the folder $1: from the deb822 files in
# sources.list.d, or else from the one-line sources.list.
write_source_entries() {
    local f n=0
    for f in "$apt_etc"/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        n=$((n + 1))
        sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$1/web-src-$n.sources"
    done
    if [ "$n" -eq 0 ] && [ -f "$apt_etc/sources.list" ]; then
        sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$apt_etc/sources.list" >"$1/web-src.list"
        [ -s "$1/web-src.list" ] && n=1
    fi
    [ "$n" -gt 0 ]
}

# apt-get source of each package named, through private lists: the
# system's own lists, caches and sources stay as they are, and no root is
# needed.
fetch_sources() {
    local tmp
    tmp=$(mktemp -d)
    mkdir -p "$tmp/parts" "$tmp/lists/partial" "$tmp/cache/archives/partial"
    if ! write_source_entries "$tmp/parts"; then
        rm -rf "$tmp"
        echo "$me: no apt sources in $apt_etc to make a deb-src entry from"
        exit 1
    fi
    local opts=(-o "Dir::Etc::SourceList=$tmp/none.list" -o "Dir::Etc::SourceParts=$tmp/parts"
                -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache")
    echo "$me web: fetching the source packages of $* into $web_deps"
    apt-get "${opts[@]}" update || echo "$me: not every deb-src list came; trying with those that did"
    mkdir -p "$web_deps"
    # The newest version first; an archive may not hold every version its
    # lists name, so the next one is tried when one does not come whole.
    local pkg version
    for pkg in "$@"; do
        for version in $(apt-cache "${opts[@]}" showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -rVu); do
            (cd "$web_deps" && apt-get "${opts[@]}" source "$pkg=$version") && break
            rm -rf "$web_deps/$pkg"[-_]*
        done
        have_source "$pkg" || { rm -rf "$tmp"; echo "$me: apt-get source $pkg brought no $pkg source into $web_deps"; exit 1; }
    done
    rm -rf "$tmp"
}

# npm ci when the installed modules are not those of the lock file (the
# lock file's copy beside them says which were installed).
install_test_driver() {
    cmp -s "$web_test/package-lock.json" "$web_test/node_modules/.installed-lock.json" && return 0
    echo "$me web: npm ci in $web_test"
    (cd "$web_test" && npm ci --no-audit --no-fund)
    mkdir -p "$web_test/node_modules"
    cp "$web_test/package-lock.json" "$web_test/node_modules/.installed-lock.json"
}

web_steps() {
    case " ${purposes[*]} " in *" web "*) ;; *) return 0 ;; esac
    local pkg fetch=()
    for pkg in expat libmd libspng zlib; do
        have_source "$pkg" || fetch+=("$pkg")
    done
    [ ${#fetch[@]} -eq 0 ] || fetch_sources "${fetch[@]}"
    install_test_driver
}

missing=()
for pkg in "${wanted[@]}"; do
    present "$pkg" || missing+=("$pkg")
done

if [ ${#missing[@]} -eq 0 ]; then
    [ "$check" -eq 1 ] && echo "$me ${purposes[*]}: nothing to install"
    [ "$check" -eq 1 ] || web_steps
    exit 0
fi
if [ "$check" -eq 1 ]; then
    echo "$me ${purposes[*]}: would install ${missing[*]}"
    exit 1
fi

install_line="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}"
if ! have_cmd apt-get; then
    echo "$me: needs ${missing[*]} (Debian package names) and finds no apt-get; install them and run make again"
    exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif have_cmd sudo && sudo -n true >/dev/null 2>&1; then
    as_root=(sudo -n)
else
    if have_cmd sudo; then
        echo "$me: needs ${missing[*]}; run: sudo sh -c '$install_line'"
    else
        echo "$me: needs ${missing[*]}; run as root: $install_line"
    fi
    exit 1
fi

echo "$me ${purposes[*]}: installing ${missing[*]}"
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"

# Whatever the packages did not bring is worth one clear line.
still=()
for pkg in "${missing[@]}"; do
    case " ${SETUP_PRETEND_MISSING:-} " in *" $pkg "*) continue ;; esac
    present "$pkg" || still+=("$pkg")
done
if [ ${#still[@]} -gt 0 ]; then
    echo "$me: installed, but still not found: ${still[*]}"
    exit 1
fi

web_steps
