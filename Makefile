# Wraps CMake: `make demo` and `make test` are all a new user needs.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake
PREFIX ?= /usr/local
# Installs what a target needs and is missing (apt-get, as root or via sudo).
SETUP ?= scripts/setup.sh

.PHONY: all build demo test bench clean install

all: build

# Configuring again each time lets the tests switch on once GoogleTest is in.
define configure_and_build
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build $(BUILD) -j $(JOBS)
endef

build:
	$(SETUP) build
	$(configure_and_build)

demo: build
	$(BUILD)/blorbinfo -A $(BUILD)/sample.blb

test:
	$(SETUP) test
	$(configure_and_build)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# Benchmarks, in a Release build of their own (needs Google Benchmark,
# hyperfine and strace): map creation and lookup, blorbinfo -s of 1 GiB
# against cp, blorbinfo -c against a walker over the mapped file and the
# bytes -c reads from a sparse 3.75 GiB collection, --json against -A on
# 10^4 and 10^5 chunks, and the bytes --contents reads of 512 MiB.
# SCAN_BEFORE=path names another blorbinfo (an earlier build) to time beside
# this one in the scan benchmark.
# Last, blorbinfo over hostile collections (20,000-level nesting, a 3.9 GiB
# sparse text, a 1,000,000-entry index, a 50 MB record): time and peak
# memory of each mode against the goals of 1 s and 256 MB.
BENCH_BUILD ?= build-bench
SCAN_BEFORE ?=
bench:
	$(SETUP) bench
	$(CMAKE) -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBLORBMAP_BUILD_BENCH=ON -DBLORBMAP_BUILD_TESTS=OFF
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS) --target bench_blorbmap make_split_collection \
	  make_scan_collection mmap_chunk_walker make_info_collection blorbinfo
	$(BENCH_BUILD)/bench/bench_blorbmap
	bash bench/split_vs_cp.sh $(BENCH_BUILD)/blorbinfo $(BENCH_BUILD)/bench/make_split_collection
	bash bench/scan_vs_mmap.sh $(BENCH_BUILD)/blorbinfo $(BENCH_BUILD)/bench/mmap_chunk_walker \
	  $(BENCH_BUILD)/bench/make_scan_collection $(SCAN_BEFORE)
	bash bench/json_vs_text.sh $(BENCH_BUILD)/blorbinfo $(BENCH_BUILD)/bench/make_info_collection
	bash bench/contents_reads.sh $(BENCH_BUILD)/blorbinfo $(BENCH_BUILD)/bench/make_info_collection
	bash bench/check_cost.sh $(BENCH_BUILD)/blorbinfo $(BENCH_BUILD)/bench/make_scan_collection
	$(MAKE) bench-web
	/usr/bin/python3 bench/hostile_inputs.py $(BENCH_BUILD)/blorbinfo

# Header, static and shared library, blorbinfo, its man page, the CMake
# package and blorbmap.pc under PREFIX; DESTDIR, when set, stages the copy.
install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD)

# Hardening: sanitizers, fuzzing, static analysis and coverage, each in a
# build folder of its own (build-asan, build-fuzz, build-static, build-cov).
FUZZ_SECONDS ?= 60
CLANG_CC ?= clang-14
CLANG_CXX ?= clang++-14
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: check-sanitize build-asan fuzz corpus check-tool-corpus check-static coverage

build-asan:
	$(SETUP) test
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBLORBMAP_SANITIZE=ON
	$(CMAKE) --build build-asan -j $(JOBS)

# The whole test suite under AddressSanitizer (leaks included) and UBSan.
check-sanitize: build-asan
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# libFuzzer on each of FUZZ_TARGETS in turn, FUZZ_SECONDS in all (shared
# evenly, at least 10 s each).  The library target's new inputs land in
# build-fuzz/corpus-new, each other target's in build-fuzz/TARGET/corpus-new.
# A new target: its name here and its builds in fuzz/CMakeLists.txt.
FUZZ_TARGETS ?= fuzz_blorbmap fuzz_tool fuzz_extract
fuzz:
	$(SETUP) hardening
	$(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLORBMAP_BUILD_TESTS=OFF \
	  -DBLORBMAP_FUZZ=ON -DCMAKE_C_COMPILER=$(CLANG_CC) -DCMAKE_CXX_COMPILER=$(CLANG_CXX)
	$(CMAKE) --build build-fuzz --target $(FUZZ_TARGETS) -j $(JOBS)
	@each=$$(( $(FUZZ_SECONDS) / $(words $(FUZZ_TARGETS)) )); [ $$each -ge 10 ] || each=10; \
	for t in $(FUZZ_TARGETS); do \
	  scratch=build-fuzz; [ $$t = fuzz_blorbmap ] || scratch=build-fuzz/$$t; \
	  echo "== $$t for $$each s"; \
	  fuzz/run_fuzz.sh build-fuzz/fuzz/$$t $$each $$scratch || exit 1; \
	done

# Rewrites the committed seed corpus in fuzz/corpus.
corpus: build
	$(CMAKE) --build $(BUILD) --target corpus

# The sanitized tool, run with -As, with --metadata --contents, with
# --json -s and with --check (and --check --json) over the seed corpus, the kept crashers, whatever the fuzzer
# saved and the real collections beside the project.
check-tool-corpus: build-asan
	fuzz/run_tool_corpus.sh build-asan/blorbinfo fuzz/corpus fuzz/crashers \
	  build-fuzz/corpus-new build-fuzz/artifacts ../shared/realdata \
	  build-fuzz/fuzz_tool/corpus-new build-fuzz/fuzz_tool/artifacts

check-static:
	$(SETUP) hardening
	scripts/check_static.sh

coverage:
	$(SETUP) hardening
	scripts/coverage.sh

# The browser page: the library, the tool's gather step and its JSON
# presentation built with the distribution's emscripten (expat from its
# source package) into a site that opens from disk or any static host:
# $(WEB_BUILD)/site/ (index.html, the stylesheet, the page's modules and
# blorbmap.mjs with the wasm inside), and blorbinfo for node in
# $(WEB_BUILD)/cmake/blorbinfo.js.
WEB_BUILD ?= build-web
.PHONY: web
web:
	SETUP_WEB_DEPS=$(WEB_BUILD)/deps $(SETUP) web
	JOBS=$(JOBS) scripts/build_web.sh $(WEB_BUILD)

# The site in chromium (playwright-core drives the distribution's browser):
# every real collection, the sample, the bare story files and made-up
# records as the page shows them against
# native blorbinfo --json --check, refused files, downloads, paging through
# 100,000 chunks, the editor's downloads against native blorbpack --edit and
# --mend; screenshots in $(WEB_BUILD)/shots/.  Then blorbinfo for
# wasm under node against the native one over the seed corpus and the real
# files.
REALDATA ?= ../shared/realdata
STORIES ?= ../shared/stories
.PHONY: check-web
check-web: build web
	cd web/test && BLORBMAP_SITE=../../$(WEB_BUILD)/site BLORBINFO=../../$(BUILD)/blorbinfo BLORBPACK=../../$(BUILD)/blorbpack \
	  BLORBMAP_SAMPLE=../../$(BUILD)/sample.blb BLORBMAP_REALDATA=../../$(REALDATA) BLORBMAP_STORIES=../../$(STORIES) \
	  BLORBMAP_SHOTS=../../$(WEB_BUILD)/shots node --test page.test.mjs
	scripts/check_web_tool.sh $(BUILD)/blorbinfo $(WEB_BUILD)/cmake/blorbinfo.js fuzz/corpus $(REALDATA)

# The page's figures (also run by make bench): analysis in the page against
# native blorbinfo --json --check on the largest real collection and on 10^4
# chunks, the time from a drop to the first screen, and blorbmap.mjs gzipped.
.PHONY: bench-web
bench-web: web
	$(SETUP) bench
	$(CMAKE) -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBLORBMAP_BUILD_BENCH=ON -DBLORBMAP_BUILD_TESTS=OFF
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS) --target make_info_collection blorbinfo
	node bench/web_bench.mjs $(WEB_BUILD)/site $(BENCH_BUILD)/blorbinfo $(BENCH_BUILD)/bench/make_info_collection $(REALDATA)
# The blurb reader's fuzz target, run by `make fuzz` before the library's
# (FUZZ_SECONDS each); new inputs land in build-fuzz/blurb-corpus-new.
.PHONY: fuzz-blurb
fuzz: fuzz-blurb
fuzz-blurb:
	$(SETUP) hardening
	$(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLORBMAP_BUILD_TESTS=OFF \
	  -DBLORBMAP_FUZZ=ON -DCMAKE_C_COMPILER=$(CLANG_CC) -DCMAKE_CXX_COMPILER=$(CLANG_CXX)
	$(CMAKE) --build build-fuzz --target fuzz_blurb -j $(JOBS)
	fuzz/run_fuzz_blurb.sh build-fuzz/fuzz/fuzz_blurb $(FUZZ_SECONDS) build-fuzz

# blorbpack's benchmark, run by `make bench` before the others: building
# from 1 GiB of resources and extracting it against cat, and peak memory at
# 8 MiB and 512 MiB of resources.
.PHONY: bench-pack
bench: bench-pack
bench-pack:
	$(SETUP) bench
	$(CMAKE) -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBLORBMAP_BUILD_BENCH=ON -DBLORBMAP_BUILD_TESTS=OFF
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS) --target blorbpack peak_rss
	bash bench/pack_vs_cat.sh $(BENCH_BUILD)/blorbpack $(BENCH_BUILD)/bench/peak_rss
