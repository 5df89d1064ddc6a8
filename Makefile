# Two set-up commands for a fresh Debian machine (as root):
#   make run    install what is missing, build ravlend, start it in the foreground
#   make test   install what is missing, build everything with sanitizers, run every test

JOBS      ?= $(shell nproc)
# Half as many tests again as processors: a quarter of the test run's
# processor time was idle at one test a processor (tests waiting on a
# server's schedule of whole seconds).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + ($(JOBS) + 1) / 2 )))
BUILD     ?= build
VAR       ?= $(CURDIR)/var
CONFIG    ?= $(VAR)/ravlend.conf
CMAKE_GEN  = -G Ninja

# Let ccache share results between checkouts of the tree (CI builds a fresh clone).
export CCACHE_BASEDIR   := $(CURDIR)
export CCACHE_NOHASHDIR := true
# Key each result on the dependency list the compiler writes anyway (-MD): a
# miss then costs one compile, not a preprocessor run before it.
export CCACHE_DEPEND    := true
# Cache the compiles that use a precompiled header (the test programs': see
# cmake/RavlenTesting.cmake); ccache leaves them uncached without this.
export CCACHE_SLOPPINESS := pch_defines,time_macros

export ASAN_OPTIONS  ?= abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

.PHONY: all deps release asan test stress run fuzz fuzz-run tsan tsan-test bench soak format clean

all: release

deps:
	@./scripts/install-deps

$(BUILD)/release/build.ninja:
	cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRVL_TESTS=OFF

release: deps $(BUILD)/release/build.ninja
	cmake --build $(BUILD)/release -j $(JOBS)

$(BUILD)/asan/build.ninja:
	cmake -S . -B $(BUILD)/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DRVL_SANITIZE=ON

asan: deps $(BUILD)/asan/build.ninja
	cmake --build $(BUILD)/asan -j $(JOBS)

# Every tool the tests check against is installed by then: a case that
# finds one missing fails, naming it (tests/support/missing_tool.h).
test: asan
	RVL_TESTS_REQUIRE_TOOLS=1 ctest --test-dir $(BUILD)/asan -j $(TEST_JOBS) --output-on-failure --timeout 600

# Long forms of the crash-consistency tests: more kills, later in each run,
# the starts after a kill with few descriptors (STRESS_NOFILE beyond what an
# idle server holds, as soft and hard limit).
STRESS_ROUNDS ?= 200
STRESS_MAX_MS ?= 2000
STRESS_NOFILE ?= 64
# The test programs run directly: under ctest, each test's own time limit
# would end the long forms early.
stress: asan
	for t in server_objstore_daemon_tests server_submission_crash_tests; do \
	    RVL_CRASH_ROUNDS=$(STRESS_ROUNDS) RVL_CRASH_MAX_MS=$(STRESS_MAX_MS) \
	    RVL_CRASH_NOFILE=$(STRESS_NOFILE) \
	    $(BUILD)/asan/server/$$t --gtest_filter='*CrashConsistency*' || exit 1; \
	done

# The folders of the store are checked before anything is built: every
# folder the server would refuse at start is named at once (VAR=... keeps
# the store elsewhere).
run:
	@./scripts/check-folders "$(VAR)" "$(CONFIG)"
	@$(MAKE) --no-print-directory release
	@./scripts/default-config "$(VAR)" "$(CONFIG)" "$(abspath $(BUILD))/release"
	exec $(BUILD)/release/server/ravlend -f -c "$(CONFIG)"

$(BUILD)/tsan/build.ninja:
	cmake -S . -B $(BUILD)/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DRVL_TSAN=ON

tsan: deps $(BUILD)/tsan/build.ninja
	cmake --build $(BUILD)/tsan -j $(JOBS)

tsan-test: tsan
	ctest --test-dir $(BUILD)/tsan -j $(JOBS) --output-on-failure -L tsan

$(BUILD)/fuzz/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRVL_FUZZ=ON

# Builds every fuzz target with libFuzzer as $(BUILD)/fuzz/fuzz_<component>_<name>,
# its seeds in $(BUILD)/fuzz/corpus/<target>/.
fuzz: deps $(BUILD)/fuzz/build.ninja
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target rvl_fuzz_targets

# Runs every fuzz target from its corpus for SECONDS each, JOBS at a time;
# fails on any crash, leak, timeout or undefined behaviour (saved under
# $(BUILD)/fuzz/findings/<target>/).
SECONDS ?= 60
fuzz-run: fuzz
	./scripts/fuzz-run $(BUILD)/fuzz $(SECONDS) $(JOBS)

$(BUILD)/bench/build.ninja:
	cmake -S . -B $(BUILD)/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DRVL_TESTS=OFF -DRVL_BENCH=ON

bench: deps $(BUILD)/bench/build.ninja
	cmake --build $(BUILD)/bench -j $(JOBS)

# A long mixed load on the release ravlend, then two restarts on its store
# (bench/soak/soak.py; 40 minutes by default: SOAK_ARGS="--minutes 5
# --scale 0.2" for a short one). Not part of `make test`.
SOAK_ARGS ?=
SOAK_PYTHON ?= /usr/bin/python3
soak: deps $(BUILD)/release/build.ninja $(BUILD)/bench/build.ninja
	cmake --build $(BUILD)/release -j $(JOBS) --target ravlend symdump symconvert
	cmake --build $(BUILD)/bench -j $(JOBS) --target e2e_dump
	$(SOAK_PYTHON) bench/soak/soak.py --binary $(BUILD)/release/server/ravlend \
	    --symdump $(BUILD)/release/lib/dumpkit/symdump \
	    --symconvert $(BUILD)/release/server/symconvert \
	    --e2e-dump $(BUILD)/bench/bench/e2e/e2e_dump $(SOAK_ARGS)

# Rewrites every tracked C and C++ source of our own (not contrib/) in the
# style of .clang-format.
format:
	git ls-files -z -- '*.c' '*.cc' '*.h' ':!:contrib/*' | xargs -0 clang-format -i --style=file

clean:
	rm -rf $(BUILD)
