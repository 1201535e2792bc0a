# Two entry points: `make run` builds and starts the service, `make test`
# builds with sanitizers and runs every test. Both install what is missing.
JOBS ?= $(shell nproc)
RUN_DIR := build/release
TEST_DIR := build/test
PORT ?= 8787

.PHONY: deps build run test bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_TESTS=OFF >/dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS)

run: build
	@QUORVANE_PORT=$(PORT) $(RUN_DIR)/quorvane-service

test: deps
	@scripts/run-tests

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_TESTS=ON -DQUORVANE_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
