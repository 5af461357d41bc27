# The two commands of the README: `make run` and `make test`. Both install what is missing and build from nothing.
# `make test` also runs the unit tests under ASan + UBSan and each fuzz target briefly; `make fuzz` fuzzes longer.
.PHONY: run program package test build sanitize-build fuzz-build fuzz deps run-deps bench bench-download bench-batch bench-window bench-idle-tls

BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
# Seconds each fuzz target runs under `make fuzz` (the test suite runs each for a short smoke time).
FUZZ_SECONDS ?= 60
# What building and running the program needs; the tests need the rest as well.
RUN_PACKAGES := cmake ninja-build g++ pkg-config ccache libboost1.81-dev libssl-dev libsodium-dev \
  libavahi-client-dev libicu-dev libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev avahi-daemon dbus fonts-inter
TEST_PACKAGES := $(RUN_PACKAGES) libboost-json1.81-dev libgtest-dev avahi-utils \
  iproute2 curl openssl nodejs nginx-light procps strace \
  chromium zbar-tools webkit2gtk-driver xvfb libgl1-mesa-dri x11-utils libxtst-dev \
  clang-16 libclang-rt-16-dev

run: program
	./$(BUILD_DIR)/zelk-transfer

# The program alone: no test libraries, tools or test programs.
program: run-deps
	cmake --preset default -B $(BUILD_DIR) -DZELK_TESTS=OFF >/dev/null
	cmake --build $(BUILD_DIR) -j $$(nproc) --target zelk-transfer

# A .deb of the program with its desktop entry and icons, in $(BUILD_DIR).
package: program
	cd $(BUILD_DIR) && cpack -G DEB

test: build sanitize-build fuzz-build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $$(nproc) --timeout 900
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $$(nproc) --timeout 900 -L unit
	cd $(FUZZ_DIR) && rm -f fuzz-work/*.summary && ctest --output-on-failure -j $$(nproc) --timeout 900; \
	  status=$$?; cat fuzz-work/*.summary; exit $$status

build: deps
	cmake --preset default -B $(BUILD_DIR) -DZELK_TESTS=ON >/dev/null
	cmake --build $(BUILD_DIR) -j $$(nproc)

sanitize-build: deps
	cmake --preset sanitize -B $(SANITIZE_DIR) >/dev/null
	cmake --build $(SANITIZE_DIR) -j $$(nproc) --target unit_tests

fuzz-build: deps
	cmake --preset fuzz -B $(FUZZ_DIR) >/dev/null
	cmake --build $(FUZZ_DIR) -j $$(nproc) --target fuzz_targets

fuzz: fuzz-build
	cd $(FUZZ_DIR) && rm -f fuzz-work/*.summary && ZELK_FUZZ_SECONDS=$(FUZZ_SECONDS) ZELK_FUZZ_KEEP=1 \
	  ctest --output-on-failure -j $$(nproc) --timeout $$(( $(FUZZ_SECONDS) + 300 )); \
	  status=$$?; cat fuzz-work/*.summary; exit $$status

bench: build
	./bench/transfer/run.sh

bench-download: build
	./bench/download/run.sh

bench-batch: build
	./bench/batch/run.sh

bench-window: build
	./bench/window/run.sh

bench-idle-tls: build
	./$(BUILD_DIR)/bench/zelk-bench-idle-tls

deps:
	@./tools/install-deps.sh --npm $(TEST_PACKAGES)

run-deps:
	@./tools/install-deps.sh $(RUN_PACKAGES)
