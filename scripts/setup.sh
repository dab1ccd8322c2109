#!/usr/bin/env bash
# Installs what a purpose needs and is missing (Debian/Ubuntu, apt-get).
#   scripts/setup.sh [--check] PURPOSE...
# Purposes:
#   build      compiler, CMake, make, expat, nlohmann-json and libmd (MD5, for
#              the library's IFIDs) (make build, make demo)
#   test       build + GoogleTest, pkg-config, jsonschema for /usr/bin/python3,
#              strace, groff (make test, make check-sanitize)
#   bench      build + Google Benchmark, strace, hyperfine, python3 (make bench)
#   hardening  build + test + clang 14 with its sanitizer and libFuzzer
#              runtimes, llvm 14 (coverage tools), clang-tidy 14, cppcheck
#              (make fuzz, make check-static, make coverage)
# Each package is looked for by what it provides (a command, a header the
# compiler finds, a library the linker finds, a Python module), not by the
# package database.  When everything is present nothing is installed and no
# package list is touched.  Otherwise it runs `apt-get update` and
# `apt-get install -y` with the missing packages: directly as root, through
# `sudo -n` where sudo works without a password, else it prints the command to
# run and exits 1.  --check only prints what would be installed (exit 1 when
# something is missing, 0 otherwise) and installs nothing.
# SETUP_PRETEND_MISSING="pkg ..." treats those packages as missing (used by
# scripts/test_setup.sh to exercise the install path without uninstalling).
set -euo pipefail

me=scripts/setup.sh
usage() { echo "usage: $me [--check] build|test|bench|hardening..."; exit 2; }

check=0
purposes=()
for arg in "$@"; do
    case $arg in
    --check) check=1 ;;
    build | test | bench | hardening) purposes+=("$arg") ;;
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
    *) echo "$me: no check for package $1" >&2; return 1 ;;
    esac
}

packages_for() {
    case $1 in
    build) echo g++ cmake make libexpat1-dev nlohmann-json3-dev libmd-dev ;;
    test) packages_for build; echo libgtest-dev pkg-config python3-jsonschema strace groff-base ;;
    bench) packages_for build; echo libbenchmark-dev strace hyperfine python3 ;;
    hardening)
        packages_for test
        echo clang-14 libclang-rt-14-dev llvm-14 clang-tidy-14 cppcheck
        ;;
    esac
}

# Each wanted package once, in order of first mention.
wanted=()
for purpose in "${purposes[@]}"; do
    for pkg in $(packages_for "$purpose"); do
        case " ${wanted[*]:-} " in *" $pkg "*) ;; *) wanted+=("$pkg") ;; esac
    done
done

missing=()
for pkg in "${wanted[@]}"; do
    present "$pkg" || missing+=("$pkg")
done

if [ ${#missing[@]} -eq 0 ]; then
    [ "$check" -eq 1 ] && echo "$me ${purposes[*]}: nothing to install"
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
