# Two entry points: `make demo` and `make test`. Both install what is missing.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
MAKEFLAGS += --no-print-directory

.PHONY: all setup build test demo mipsel size fuzz clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@bash scripts/run-tests.sh $(BUILD)

demo: build
	@bash demo/run-demo.sh $(BUILD)

# Device build: Debian's mipsel cross compiler, tested under qemu-user.
mipsel:
	@bash scripts/setup-mipsel.sh
	@cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTAL_BUILD_DEMO=OFF >/dev/null
	@cmake --build build-mipsel -j $(JOBS)

size: build mipsel
	@bash scripts/size-report.sh $(BUILD)/kestal-supervisor build-mipsel/kestal-supervisor

fuzz:
	@bash scripts/fuzz.sh

clean:
	rm -rf $(BUILD) build-*
