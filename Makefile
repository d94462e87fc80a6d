# Entry points. `make test` is the one command that sets up, builds and runs every test;
# `make run` sets up, builds and starts the node service. Every target that
# configures a build tree first installs the packages it needs (scripts/setup,
# quick when all are present).
SHELL := /bin/bash
BUILD ?= build
RELEASE_BUILD ?= build-release
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := cbor_manifest json_manifest base64
P2P_FUZZ_TARGETS := multiaddr noise_handshake yamux_frames kad_message bitswap_message request_response_body identify mdns_packet relay_message dcutr_message
JOBS ?= $(shell nproc)

.PHONY: setup configure build test run run-desktop release release-configure bench fuzz clean

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_SANITIZE=ON -DVELQUIN_TESTS=ON -DVELQUIN_FUZZ=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: setup build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The desktop window on the default home (~/.velquin), with its own node service.
run-desktop: configure
	cmake --build $(BUILD) -j $(JOBS) --target velquin-desktop velquin
	ASAN_OPTIONS=detect_leaks=0 PATH="$(CURDIR)/$(BUILD)/apps/daemon:$$PATH" $(BUILD)/apps/desktop/velquin-desktop

release-configure: setup
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_TESTS=OFF -DVELQUIN_BENCH=ON

release: release-configure
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# Starts the node service on the default home (~/.velquin), installing the
# packages and building the Release `velquin` first when they are missing or
# out of date. Stop it with Ctrl-C (or SIGTERM).
run: release-configure
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target velquin
	$(RELEASE_BUILD)/apps/daemon/velquin --daemon

# Builds the Release tree with the benchmarks and installs the Debian packages
# of the tools transfer_bench compares against (scripts/bench-setup). With
# ANCHORS=DIR (a directory holding bench_wormhole.sh and bench_libtorrent.sh)
# it also runs transfer_bench at 1 GiB beside them and prints the ratios.
ANCHORS ?=
TRANSFER_BENCH_ARGS ?= --runs 3

bench: setup release
	bash scripts/bench-setup
	if [ -n "$(ANCHORS)" ]; then scripts/netns-run $(RELEASE_BUILD)/bench/transfer_bench $(TRANSFER_BENCH_ARGS) --anchors "$(ANCHORS)"; fi

# Builds the libFuzzer targets with clang (fuzz/libfuzzer) and runs each for
# FUZZ_SECONDS; `make test` runs them briefly through CTest.
fuzz: setup
	CC=clang-16 CXX=clang++-16 cmake -S fuzz/libfuzzer -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	for t in $(FUZZ_TARGETS); do fuzz/run $(FUZZ_BUILD)/$${t}_fuzz $(FUZZ_SECONDS) $(FUZZ_BUILD)/work/$$t fuzz/corpus/$$t || exit 1; done
	for t in $(P2P_FUZZ_TARGETS); do fuzz/run $(FUZZ_BUILD)/p2p_$${t}_fuzz $(FUZZ_SECONDS) $(FUZZ_BUILD)/work/p2p_$$t p2p/fuzz/corpus/$$t || exit 1; done

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) $(FUZZ_BUILD)
