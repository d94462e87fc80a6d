# Entry points. `make test` is the one command that sets up, builds and runs every test.
SHELL := /bin/bash
BUILD ?= build
RELEASE_BUILD ?= build-release
JOBS ?= $(shell nproc)

.PHONY: setup configure build test run bench fuzz clean

setup:
	bash scripts/setup

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_SANITIZE=ON -DVELQUIN_TESTS=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: setup build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

release:
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_TESTS=OFF -DVELQUIN_BENCH=ON
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

bench: setup release

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD)
