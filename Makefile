# Kestrilo: `make run` starts the local service and the window; `make test` runs every suite.
SHELL := /bin/bash
ROOT := $(CURDIR)
BUILD ?= $(ROOT)/build
BUILD_ASAN ?= $(ROOT)/build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build frontend native asan test run install format clean

all: build

deps:
	@tools/scripts/deps.sh

frontend: deps
	cd frontend && npm run --silent build -- --configuration production

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

native: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target all unit-tests

# The front end first: the native program embeds its output.
build: frontend
	$(MAKE) --no-print-directory native

$(BUILD_ASAN)/build.ninja:
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRILO_SANITIZE=ON \
	  -DKESTRILO_BUILD_BENCH=OFF $(CMAKE_FLAGS)

# The unit suites under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target unit-tests

# The unit suites run from the sanitizer build only; from $(BUILD) the suites need the rest of
# the tree, `all` (the programs, the benchmarks and every test that is not a unit test).
test: frontend asan $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@BUILD=$(BUILD) BUILD_ASAN=$(BUILD_ASAN) tests/run-all.sh

run: build
	@BUILD=$(BUILD) tools/scripts/run-local.sh

# For the current user: the program under $(PREFIX), a desktop entry handling kestrilo: links.
PREFIX ?= $(HOME)/.local
install: build
	@BUILD=$(BUILD) PREFIX=$(PREFIX) tools/scripts/install-user.sh

# Rewrites the layout that the first suite (tests/suites/05-conventions.sh) checks.
format: deps
	git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 -r clang-format -i
	cd frontend && npx prettier --write --log-level warn .

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(ROOT)/build-wine dist test-artifacts
