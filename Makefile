# ferrimond: make run / make test / make bench. Every target installs what it is missing first, and only that:
# `make build` compiles the daemon alone, `make test` adds the tests and what they need.
JOBS ?= $(shell nproc)
BUILD ?= build
CTEST_ARGS ?=
FUZZ_SECONDS ?= 30

.PHONY: deps deps-build deps-run deps-test deps-fuzz deps-format deps-package build test run bench sanitize test-asan test-tsan fuzz format format-check ci clean install package
PREFIX ?= /usr/local

deps:
	@./scripts/install-deps

DEP_SETS := build run test fuzz format package
$(addprefix deps-,$(DEP_SETS)):
	@./scripts/install-deps $(@:deps-%=%)

# A new build directory starts without the tests; `make test` switches them on.
$(BUILD)/CMakeCache.txt: | deps-build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRI_TESTS=OFF

build: deps-build $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target ferrimond

test: deps-test $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -DFERRI_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)

run: deps-run build
	@./examples/run-example.sh $(BUILD)/ferrimond

bench: deps-run build
	@./bench/run.sh $(BUILD)/ferrimond

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps-test
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFERRI_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j $(JOBS) --output-on-failure

# The engine's tests under ThreadSanitizer.
test-tsan: deps-test
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DFERRI_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest -j $(JOBS) --output-on-failure -R 'tunnel|relay|tls'

sanitize: test-asan test-tsan

# libFuzzer targets, each run for FUZZ_SECONDS on its seed corpus.
fuzz: deps-fuzz
	CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRI_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	./tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# Honours PREFIX and DESTDIR; the systemd unit's ExecStart names $(PREFIX)/sbin/ferrimond.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package in $(BUILD)/.
package: deps-package build
	cd $(BUILD) && cpack -G DEB

format: deps-format
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'bench/*.cpp')

format-check: deps-format
	clang-format --dry-run -Werror $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'bench/*.cpp')

ci: test sanitize fuzz format-check

clean:
	rm -rf build build-asan build-tsan build-fuzz
