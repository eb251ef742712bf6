# SPDX-License-Identifier: MIT
# Entry points: `make demo`, `make test`, and `make test-NAME` for one of the
# configurations listed in tests/configurations. All install what is missing.
# Each build step writes its output to a log in its tree and prints one line
# ("build-asan ok"); a failed one prints the log's last 30 lines. V=1 shows
# every command and its output. The project's own builds turn compiler
# warnings into errors (KESTAL_WERROR).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
V ?= 0
export V
MAKEFLAGS += --no-print-directory
comma := ,
STEP := bash scripts/step.sh

# The configurations, one word NAME:TREE,TREE... per row of tests/configurations
# (rows start with a letter).
CONFIG_ROWS := $(shell awk '/^[a-z]/ {print $$1 ":" $$2}' tests/configurations)
CONFIGS := $(foreach row,$(CONFIG_ROWS),$(firstword $(subst :, ,$(row))))
# The build steps that configurations $(1) need: host is the step `build`
# (the tree $(BUILD)), any other tree T the step build-T (the tree build-T).
config_trees = $(filter-out -,$(subst $(comma), ,$(foreach n,$(1),$(patsubst $(n):%,%,$(filter $(n):%,$(CONFIG_ROWS))))))
config_steps = $(patsubst build-host,build,$(addprefix build-,$(call config_trees,$(1))))
# The device's own C library, uClibc-ng, and OpenWrt's, musl
# (scripts/build-device.sh), and the emulated boards.
DEVICE_BUILDS := $(filter uclibc-% musl-%,$(CONFIGS))
BOARDS := $(filter board-%,$(CONFIGS))

.PHONY: all setup build asan test configs demo mipsel size fuzz soak schedules reliability bench bench-fallback bench-independent powercut clean sdk \
  board board-shell $(DEVICE_BUILDS) $(addprefix build-,asan mipsel $(DEVICE_BUILDS) $(BOARDS)) \
  $(addprefix test-,$(CONFIGS)) $(addsuffix -image,$(BOARDS))

all: build

setup:
	@$(STEP) setup $(BUILD)/setup.log bash scripts/setup.sh

build: setup
	@$(STEP) build $(BUILD)/build.log sh -c 'cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_WERROR=ON && \
	  cmake --build $(BUILD) -j $(JOBS)'

# Every configuration (scripts/run-tests.sh): the build steps they need,
# made one at a time beside the runs, each configuration run as soon as its
# trees are built; one summary line each and the total as the last line.
# `make test-NAME` is one of them: only what NAME needs is built, first.
test: setup
	@BUILD=$(BUILD) bash scripts/run-tests.sh --build

# Each configuration and the build steps it needs, one line each.
configs:
	@$(foreach config,$(CONFIGS),echo '$(config): $(call config_steps,$(config))';)

define config_rule
test-$(1): setup $(call config_steps,$(1))
	@BUILD=$(BUILD) bash scripts/run-tests.sh $(1)
endef
$(foreach config,$(CONFIGS),$(eval $(call config_rule,$(config))))

# Power cuts replayed at every write: four updates are recorded write by
# write, and the storage as it stood after each write is mounted and checked.
# On disks (ext4, f2fs: qemu-system-x86_64, TCG, Debian's kernel,
# dm-log-writes) and on the big-endian board's NOR flash (JFFS2, UBIFS, an
# overlay on JFFS2: qemu-system-mips, the board's kernel, QEMU's blklogwrites
# under the flash). One line per file system and update path. Also part of
# make test, in two configurations: test-powercut-disk (ext4, f2fs and the
# simulated NAND) and test-powercut-flash (the board's flash).
powercut: build $(call config_steps,powercut-flash)
	@bash scripts/vm/powercut.sh $(BUILD)

# The whole suite again with AddressSanitizer, UBSan and leak checking.
build-asan: setup
	@$(STEP) build-asan build-asan/build.log sh -c 'cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTAL_SANITIZE=ON \
	  -DKESTAL_BUILD_DEMO=OFF -DKESTAL_WERROR=ON && cmake --build build-asan -j $(JOBS)'

# The demo builds only what it runs (the supervisor, kestal-status and the
# demo engine), then tells its story in a sandbox (demo/run-demo.sh, ~45 s).
demo: setup
	@$(STEP) demo-build $(BUILD)/demo-build.log sh -c 'cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_WERROR=ON && \
	  cmake --build $(BUILD) -j $(JOBS) --target kestal-supervisor kestal-status demo-engine'
	@bash demo/run-demo.sh $(BUILD)

# Device build: Debian's mipsel cross compiler, tested under qemu-user.
build-mipsel:
	@$(STEP) build-mipsel build-mipsel/build.log sh -c 'bash scripts/setup-mipsel.sh && \
	  cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_BUILD_DEMO=OFF -DKESTAL_WERROR=ON && cmake --build build-mipsel -j $(JOBS)'

# uClibc-ng and musl builds: the C library and cJSON are built from Debian's
# sources once (cached outside the tree), then the supervisor as the device's
# SDK would build it, into build-uclibc-*/ and build-musl-*/.
$(addprefix build-,$(DEVICE_BUILDS)): build-%:
	@$(STEP) build-$* build-$*/build.log bash scripts/build-device.sh $*

# The older names of the build steps.
asan mipsel $(DEVICE_BUILDS): %: build-%

# The README's SDK blocks, run as written in a directory laid out as an
# OpenWrt SDK with its cJSON package built (made from the musl sysroot). Also
# part of make test.
sdk: test-sdk

# The boards (scripts/vm/board.sh): a Malta board per byte order under
# qemu-system with a real kernel, busybox as init and userland, both uClibc-ng
# builds (the little-endian board also the static musl build), and /data on
# ext4. Kernels and busybox are built or fetched once and
# cached outside the tree; the images are made afresh from the builds.
# The builds a board carries are those its row of tests/configurations names.
$(foreach board,$(BOARDS),$(eval build-$(board): $(filter-out build-$(board),$(call config_steps,$(board)))))
$(addprefix build-,$(BOARDS)): build-board-%:
	@$(STEP) build-board-$* build-board-$*/build.log bash scripts/vm/board.sh $* image
$(addsuffix -image,$(BOARDS)): %-image: build-%

# Both boards' scenarios, one summary line per board (a few minutes).
board: setup $(call config_steps,$(BOARDS))
	@BUILD=$(BUILD) bash scripts/run-tests.sh $(BOARDS)

# A shell on a board, on this terminal: make board-shell [BOARD_ARCH=mips].
BOARD_ARCH ?= mipsel
board-shell: build-board-$(BOARD_ARCH)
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
	@$(BUILD)/tests/soak/soak_tests --gtest_brief=1

# Random supervision schedules (tests/schedules/, doc/testing.md): the
# supervisor of git revision REF (the default is at the top of
# scripts/schedules.sh; built once into the cache) and this tree's play out
# the same SCHEDULES schedules, from number FIRST on, SCHEDULE_JOBS at a time;
# the first difference of each schedule whose outcomes differ is printed with
# its number. REF=tree compares the tree's binary with itself (the control);
# POLICY=serial or independent keeps to one restart policy. SCHEDULES=1
# FIRST=N replays the schedule of number N.
SCHEDULES ?= 200
FIRST ?= 1
REF ?=
POLICY ?= any
SCHEDULE_JOBS ?= 2
schedules: build
	@$(if $(filter tree,$(REF)),true,$(STEP) schedules-reference $(BUILD)/schedules-reference.log bash scripts/schedules.sh reference $(REF))
	@bash scripts/schedules.sh run $(BUILD) "$(REF)" --count $(SCHEDULES) --first $(FIRST) --jobs $(SCHEDULE_JOBS) \
	  --policy $(POLICY) $(if $(filter 1,$(SCHEDULES)),--dump)

# Regenerates RELIABILITY.md from the fault suite and the last soak figures.
reliability: build
	@bash scripts/reliability.sh $(BUILD)

# Side by side with runit and s6: memory, idle wake-ups, restart overhead,
# start-up and sizes, and the watchdog's own costs; prints one table, writes
# build/bench/bench.tsv and puts the table into doc/benchmark.md. Builds only
# what it runs; about 6 minutes.
bench: setup
	@$(STEP) bench-build $(BUILD)/bench-build.log sh -c 'cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_WERROR=ON && \
	  cmake --build $(BUILD) -j $(JOBS) --target kestal-supervisor kestal_bench'
	@$(STEP) bench-build-mipsel build-mipsel/bench-build.log sh -c 'bash scripts/setup-mipsel.sh && \
	  cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_BUILD_DEMO=OFF -DKESTAL_WERROR=ON && \
	  cmake --build build-mipsel -j $(JOBS) --target kestal-supervisor'
	@BUILD=$(BUILD) bash scripts/bench.sh

# The plugin fallback's figures: for a plugin engine that dies at every start,
# the supervisor's own delays until the device runs in normal mode again, with
# and without the setting (a few minutes: the runs without one are followed
# through a day of delays).
bench-fallback: setup
	@$(STEP) bench-build $(BUILD)/bench-build.log sh -c 'cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_WERROR=ON && \
	  cmake --build $(BUILD) -j $(JOBS) --target kestal_fallback_bench'
	@$(BUILD)/bench/kestal_fallback_bench

# Independent restarts beside the plain mode: a crash-looping neighbour over a
# day and the wake-ups, on the supervisor's clocks sped up 600 times (about 3
# minutes), and the stripped size of the uClibc-ng mipsel build when that tree
# is there (make build-uclibc-mipsel first for a fresh one).
bench-independent: setup
	@$(STEP) bench-build $(BUILD)/bench-build.log sh -c 'cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_WERROR=ON && \
	  cmake --build $(BUILD) -j $(JOBS) --target kestal_independent_bench'
	@$(BUILD)/bench/kestal_independent_bench $(wildcard build-uclibc-mipsel/kestal-supervisor)

clean:
	rm -rf $(BUILD) build-*
