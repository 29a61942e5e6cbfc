# The two commands of this project:
#   make run   - set up, build, and boot the default simulated machine with bootsim
#   make test  - set up, build both flavours, run every test under ASan/UBSan
JOBS ?= $(shell nproc)

.PHONY: run test setup build efi clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset host >/dev/null
	cmake --build build/host -j $(JOBS)

efi: setup
	cmake --preset efi >/dev/null
	cmake --build build/efi -j $(JOBS)

run: build
	@bash scripts/run.sh

test: build
	ctest --test-dir build/host --output-on-failure -j $(JOBS)

clean:
	rm -rf build
