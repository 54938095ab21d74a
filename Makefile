# The two commands a newcomer needs: `make test` and `make demo`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSA_BUILD ?= build-tsa
TSAN_BUILD ?= build-tsan
CMAKE_FLAGS ?=

.PHONY: all setup build package demo test test-fast test-asan test-fuzz fuzz test-thread-safety test-tsan bench clean

all: build

setup:
	@scripts/setup

build:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The Debian package $(BUILD)/ulvane_<version>_amd64.deb (packaging/): the
# program, its manual page, bash completion and the systemd service. Builds
# only the program, not the tests.
package: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target deb

# A mail server on loopback with two mailboxes and a letter between them.
demo: setup build
	@scripts/demo

# Every test: the naming check over src/ (clang-tidy, .clang-tidy), unit,
# end-to-end, interop and package (it builds the .deb) on the release build, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz harnesses for
# a short while each, the lock annotations checked by clang, and the unit tests
# that run threads under ThreadSanitizer.
test: setup build
	@JOBS=$(JOBS) scripts/naming $(BUILD)
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 900
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-fuzz
	@$(MAKE) --no-print-directory test-thread-safety
	@$(MAKE) --no-print-directory test-tsan

# The release build's tests only, without installing anything.
test-fast: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 900

test-asan:
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULVANE_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) -L unit -j $(JOBS) --output-on-failure --timeout 900

# The libFuzzer harnesses of tests/fuzz (clang 16, own build folder): each
# replays its seed corpus, then fuzzes for FUZZ_TIME seconds; `make fuzz`
# fuzzes longer. Findings are kept in $(FUZZ_BUILD)/artifacts/.
test-fuzz:
	@FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) FUZZ_TIME=$(or $(FUZZ_TIME),25) scripts/fuzz

fuzz: setup
	@FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) FUZZ_TIME=$(or $(FUZZ_TIME),600) scripts/fuzz

# The locks' annotations, checked by clang-16 over the libraries (no program
# is linked or run).
test-thread-safety:
	@cmake -S . -B $(TSA_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DULVANE_THREAD_SAFETY=ON >/dev/null
	@cmake --build $(TSA_BUILD) -j $(JOBS) --target ulvane_libraries

# The unit tests whose code runs threads, under ThreadSanitizer.
test-tsan:
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULVANE_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target ulvane_unit_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) -L unit -j $(JOBS) --output-on-failure --timeout 900

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSA_BUILD) $(TSAN_BUILD)
