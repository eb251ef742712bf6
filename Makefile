# SPDX-License-Identifier: MIT
# Two entry points: `make demo` and `make test`. Both install what is missing.
# The project's own builds turn compiler warnings into errors (KESTAL_WERROR).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
MAKEFLAGS += --no-print-directory
# The device's own C library, both byte orders, shared and static.
UCLIBC_BUILDS := uclibc-mipsel uclibc-mips uclibc-mipsel-static uclibc-mips-static
# OpenWrt's C library, musl, little-endian, shared and static.
MUSL_BUILDS := musl-mipsel musl-mipsel-static
DEVICE_BUILDS := $(UCLIBC_BUILDS) $(MUSL_BUILDS)
# The emulated Malta boards that run the uClibc-ng builds on a real kernel.
BOARD_IMAGES := board-mipsel-image board-mips-image

.PHONY: all setup build asan test demo mipsel size fuzz soak reliability bench bench-fallback powercut clean $(DEVICE_BUILDS) sdk \
  board board-shell $(BOARD_IMAGES)

all: build

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Every configuration (scripts/run-tests.sh): the host build, the same tests
# against a sanitizer build, the glibc mipsel binary, the uClibc-ng ones
# (both byte orders, shared and static) and the musl ones with MIPS children,
# a build with the README's SDK command in an OpenWrt-like staging_dir, and the
# end-to-end suite with busybox's tools and without close_range, and the
# power-cut replay (make powercut) and the scenarios on the two boards.
test: build asan mipsel $(DEVICE_BUILDS) $(BOARD_IMAGES)
	@bash scripts/run-tests.sh $(BUILD) build-asan build-mipsel

# Power cuts replayed at the block level: in a VM (qemu-system-x86_64, TCG,
# Debian's kernel), every block write of four updates is recorded with
# dm-log-writes, and the device as it stood after each write is mounted and
# checked, on ext4 and f2fs. One line per file system and update path. Also
# part of make test.
powercut: build
	@bash scripts/vm/powercut.sh $(BUILD)

# The whole suite again with AddressSanitizer, UBSan and leak checking.
asan: setup
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTAL_SANITIZE=ON -DKESTAL_BUILD_DEMO=OFF -DKESTAL_WERROR=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)

demo: build
	@bash demo/run-demo.sh $(BUILD)

# Device build: Debian's mipsel cross compiler, tested under qemu-user.
mipsel:
	@bash scripts/setup-mipsel.sh
	@cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_BUILD_DEMO=OFF -DKESTAL_WERROR=ON >/dev/null
	@cmake --build build-mipsel -j $(JOBS)

# uClibc-ng and musl builds: the C library and cJSON are built from Debian's
# sources once (cached outside the tree), then the supervisor as the device's
# SDK would build it, into build-uclibc-*/ and build-musl-*/.
$(DEVICE_BUILDS):
	@bash scripts/build-device.sh $@

# The README's SDK command, run as written in a directory laid out as an
# OpenWrt SDK's staging_dir (made from the musl sysroot). Also part of make test.
sdk:
	@KESTAL_TEST_ONLY=sdk bash scripts/run-tests.sh $(BUILD) build-asan build-mipsel

# The boards (scripts/vm/board.sh): a Malta board per byte order under
# qemu-system with a real kernel, busybox as init and userland, both uClibc-ng
# builds (the little-endian board also the static musl build), and /data on
# ext4. Kernels and busybox are built or fetched once and
# cached outside the tree; the images are made afresh from the builds.
board-mipsel-image: uclibc-mipsel uclibc-mipsel-static musl-mipsel-static
	@bash scripts/vm/board.sh mipsel image
board-mips-image: uclibc-mips uclibc-mips-static
	@bash scripts/vm/board.sh mips image

# Both boards' scenarios, one summary line per board (a few minutes).
board: $(BOARD_IMAGES)
	@KESTAL_TEST_ONLY="board-mipsel board-mips" bash scripts/run-tests.sh $(BUILD) build-asan build-mipsel

# A shell on a board, on this terminal: make board-shell [BOARD_ARCH=mips].
BOARD_ARCH ?= mipsel
board-shell: board-$(BOARD_ARCH)-image
	@bash scripts/vm/board.sh $(BOARD_ARCH) shell

size: build mipsel $(DEVICE_BUILDS)
	@bash scripts/size-report.sh $(BUILD)/kestal-supervisor build-mipsel/kestal-supervisor \
	  $(foreach b,$(DEVICE_BUILDS),build-$(b)/kestal-supervisor) \
	  $(BUILD)/kestal-status build-mipsel/kestal-status \
	  $(foreach b,$(DEVICE_BUILDS),build-$(b)/kestal-status)

fuzz:
	@bash scripts/fuzz.sh

# 10 000 restart cycles and 1 000 full passes; prints descriptors, memory and
# zombies at the start and the end, and fails if they grew; prints the run
# file's size, and the pace and CPU time of a loop of full passes.
soak: build
	@$(BUILD)/tests/soak/soak_tests

# Regenerates RELIABILITY.md from the fault suite and the last soak figures.
reliability: build
	@bash scripts/reliability.sh $(BUILD)

# Side by side with runit and s6: memory, idle wake-ups, restart overhead,
# start-up and sizes; prints one table, writes build/bench/bench.tsv and puts
# the table into doc/benchmark.md. Builds only what it runs; about 3 minutes.
bench: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target kestal-supervisor kestal_bench
	@bash scripts/setup-mipsel.sh
	@cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_BUILD_DEMO=OFF -DKESTAL_WERROR=ON >/dev/null
	@cmake --build build-mipsel -j $(JOBS) --target kestal-supervisor
	@BUILD=$(BUILD) bash scripts/bench.sh

# The plugin fallback's figures: for a plugin engine that dies at every start,
# the supervisor's own delays until the device runs in normal mode again, with
# and without the setting (a few minutes: the runs without one are followed
# through a day of delays).
bench-fallback: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target kestal_fallback_bench
	@$(BUILD)/bench/kestal_fallback_bench

clean:
	rm -rf $(BUILD) build-*
