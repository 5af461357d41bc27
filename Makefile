# The two commands of the README: `make run` and `make test`. Both install what is missing and build from nothing.
.PHONY: run test build deps bench bench-download bench-batch bench-window

BUILD_DIR ?= build
APT_PACKAGES := cmake ninja-build g++ pkg-config libboost1.81-dev libboost-json1.81-dev \
  libssl-dev libsodium-dev libavahi-client-dev libicu-dev avahi-daemon avahi-utils dbus libgtest-dev \
  iproute2 curl openssl nodejs nginx-light procps ccache strace \
  chromium fonts-inter zbar-tools \
  libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb libgl1-mesa-dri x11-utils libxtst-dev

run: build
	./$(BUILD_DIR)/zelk-transfer

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $$(nproc) --timeout 900

build: deps
	cmake --preset default -B $(BUILD_DIR) >/dev/null
	cmake --build $(BUILD_DIR) -j $$(nproc)

bench: build
	./bench/transfer/run.sh

bench-download: build
	./bench/download/run.sh

bench-batch: build
	./bench/batch/run.sh

bench-window: build
	./bench/window/run.sh

deps:
	@./tools/install-deps.sh $(APT_PACKAGES)
