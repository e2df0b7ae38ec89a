# Everyday entry points. `make run` and `make test` are all a newcomer needs.
SHELL := /bin/bash

BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# The project's own builds treat warnings in our code as errors; a plain
# CMake build (a packager's) does not.
WERROR = -DCORVANE_WERROR=ON
# `make package` builds as a packager does, with warnings as warnings;
# .ci/run sets ON, so that a warning in the release configuration fails it.
PACKAGE_WERROR ?= OFF
# Seconds that `make fuzz` runs all its targets for, shared evenly.
FUZZ_SECONDS ?= 90
# 1 repeats the same exploration each run; 0 lets libFuzzer choose a seed.
FUZZ_SEED ?= 1
RELEASE_BUILD ?= build-release
JOBS ?= 8
# The build folder of `make build`, `make test` and `make run` is optimised
# with debug information, as users and packagers build it; the sanitizer
# builds keep their own settings.
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
# The development service's port for `make run`.
DEV_PORT ?= 58443

.PHONY: setup configure build test run sanitize tsan fuzz lint contract package

setup:
	tools/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	tools/test-env.sh ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# Only what `make run` starts: the development executable, the newer
# release the local service offers it and the install program both bundles
# carry (the page and the asset table come with them); `make build` and `make test` build everything.
RUN_TARGETS = corvane_desktop_companion_dev corvane_desktop_companion_dev_next corvane_install_update
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	BUILD=$(BUILD) DEV_PORT=$(DEV_PORT) tools/run-dev.sh

# The native tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (tests labelled "tools" or "web" exercise no native code of ours).
sanitize: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCORVANE_SANITIZE=ON $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/sanitize/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	tools/test-env.sh ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) -LE 'tools|web'

# The task layer, the sync supervisor and schedule, the concurrent sync
# run / connection check / consent / overview test, the extraction with its
# decoding thread, and the process runner with its forking thread and the
# tests that start real children through it (children start with a plain
# fork in this build), under ThreadSanitizer.
# Tests that go through TLS are left out: OpenSSL is not instrumented, so its
# session cache would be reported as racing.
TSAN_TESTS = ^(Concurrency|Supervisor|Schedule|AdvanceSchedule|Notify|Gate|ThreadPool|ManualClock|SystemClock|Trigger|Waits|Extraction|PosixProcessRunner|RecordingProcessRunner|Children|Host|Pkexec|Probe|RestoreSync)\.
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCORVANE_TSAN=ON -DCORVANE_BUILD_SHELL=OFF \
	  -DCORVANE_PLACEHOLDER_PAGE=ON $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	tools/test-env.sh ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS) -R '$(TSAN_TESTS)'

# Every reader of outside bytes under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, on the seed corpus and the kept regressions.
fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCORVANE_FUZZ=ON -DCORVANE_BUILD_SHELL=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_PLACEHOLDER_PAGE=ON \
	  $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target corvane_fuzz_targets
	BUILD=$(FUZZ_BUILD) SECONDS_TOTAL=$(FUZZ_SECONDS) FUZZ_SEED=$(FUZZ_SEED) tools/fuzz.sh

# The C++ format, the layering of the native tree and the web folder's lint
# (ESLint and the strict type check), when the web folder has one.
CXX_SOURCES = $(shell find src tests bench tools fuzz -name '*.h' -o -name '*.cpp')
lint: setup
	@echo "lint: clang-format"
	@clang-format --dry-run -Werror $(CXX_SOURCES)
	tools/check_layers.py
	if grep -q '"lint":' web/package.json; then npm --prefix web run lint; fi

# The page's command contract, written from the native command table.
contract: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target print_contract
	$(BUILD)/tests/commands/print_contract > web/src/bridge/contract.generated.ts

# The release archive a user installs (the application and its install
# program): the release configuration, stripped,
# packed by tools/package/package.sh into out/orlend-<version>-linux-<arch>.tar.gz,
# once README.md's list of runtime libraries is found to be the executable's.
package: setup
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCORVANE_WERROR=$(PACKAGE_WERROR) -DCORVANE_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target corvane_desktop_companion corvane_install_update
	tools/package/package.sh --executable $(RELEASE_BUILD)/src/app/corvane_desktop_companion --check-readme
	tools/package/package.sh --executable $(RELEASE_BUILD)/src/app/corvane_desktop_companion --out out --strip
