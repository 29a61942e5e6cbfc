# The two commands of this project:
#   make run   - set up, build, and boot the default simulated machine with bootsim
#   make test  - set up, build both flavours, run every test under ASan/UBSan, fuzz briefly
JOBS ?= $(shell nproc)

.PHONY: run test setup build efi fuzz fuzz-long bench clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset host >/dev/null
	cmake --build build/host -j $(JOBS)

efi: setup
	cmake --preset efi >/dev/null
	cmake --build build/efi -j $(JOBS)

run: build
	@bash scripts/run.sh $(ARGS)

# The libFuzzer targets get a tree of their own (clang's fuzzer instrumentation); the test
# command runs each of them briefly.
fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Every fuzz target side by side for FUZZ_SECONDS (default 600), FUZZ_JOBS (default 8) at a
# time (FUZZ_TARGETS: only those), with a table of executions, coverage and findings per target.
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 8
fuzz-long: fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_TARGETS="$(FUZZ_TARGETS)" bash scripts/fuzz_long.sh

test: build fuzz
	ctest --test-dir build/host --output-on-failure -j $(JOBS)
	ctest --preset fuzz

# The optimised tree (no sanitizers) and the comparison report: each figure measured side by side
# with its anchor in one run, printed as a table and written as CSV.
bench: setup
	cmake --preset host-release >/dev/null
	cmake --build build/host-release -j $(JOBS) --target bench_report
	build/host-release/bench/report/bench_report --csv build/host-release/bench/report.csv

clean:
	rm -rf build
