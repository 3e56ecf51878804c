# Front door: everything needs only make and root or sudo on Debian 12. Each command installs
# what it needs (scripts/install-deps).
BUILD ?= build
# Tests are built once asked for (make test, TESTS=ON), and from then on in that build folder.
TESTS ?= $(if $(shell grep -sx 'QU4RN_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt),ON,OFF)
SANITIZE ?=
WERROR ?= OFF
BUILD_TYPE ?= RelWithDebInfo
# Working directory of `make run`: config.json is read from and created in it.
DIR ?= $(CURDIR)
FUZZ_SECONDS ?= 60
# make install: PREFIX=~/.local installs for one user (the unit then goes to share/systemd/user).
PREFIX ?= /usr/local
SYSTEMD_USER_DIR ?= $(if $(filter $(HOME)/%,$(PREFIX)),share/systemd/user,lib/systemd/user)
CTEST_ARGS ?=

.PHONY: all deps build test run demo bench fuzz install uninstall deb clean
all: build

# Everything the tests, benchmarks and fuzzers need.
deps:
	./scripts/install-deps test

build:
	./scripts/install-deps build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DQU4RN_SANITIZE=$(SANITIZE) -DQU4RN_WERROR=$(WERROR) -DQU4RN_TESTS=$(TESTS)
	cmake --build $(BUILD)

test:
	./scripts/install-deps test
	$(MAKE) build TESTS=ON
	ctest --test-dir $(BUILD) --output-on-failure $(CTEST_ARGS)

run:
	$(MAKE) build
	cd "$(DIR)" && exec "$(CURDIR)/$(BUILD)/qu4rn-companion"

# The whole job on a private virtual display, on any machine.
demo:
	./scripts/install-deps demo
	$(MAKE) build
	./scripts/demo $(BUILD)/qu4rn-companion

# DESTDIR stages the files elsewhere; the unit still names the binary under PREFIX.
install:
	./scripts/install-deps install
	cmake -S . -B build-install -G Ninja -DCMAKE_BUILD_TYPE=Release -DQU4RN_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DQU4RN_SYSTEMD_USER_UNIT_DIR=$(SYSTEMD_USER_DIR)
	cmake --build build-install
	cmake --install build-install

uninstall:
	@test -f build-install/install_manifest.txt || { echo "nothing installed from here"; exit 1; }
	xargs -d '\n' rm -fv -- < build-install/install_manifest.txt

# Speed and memory figures, from an optimised build of their own.
bench:
	./scripts/install-deps bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQU4RN_BENCH=ON -DQU4RN_TESTS=OFF
	cmake --build build-bench
	./bench/run build-bench

# The JSON reader and the PNG encoder under libFuzzer with ASan and UBSan, FUZZ_SECONDS seconds
# each. The PNG seeds describe wide images in a few bytes; 16 KiB inputs hold a whole wide row of
# literal pixels.
fuzz:
	./scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQU4RN_FUZZ=ON -DQU4RN_TESTS=OFF -DQU4RN_WERROR=$(WERROR)
	cmake --build build-fuzz --target fuzz_config fuzz_png
	mkdir -p build-fuzz/corpus build-fuzz/corpus-png
	build-fuzz/fuzz/fuzz_config -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 \
	  -rss_limit_mb=2048 -print_final_stats=1 build-fuzz/corpus tests/data/json-test-suite/test_parsing
	build-fuzz/fuzz/fuzz_png -max_total_time=$(FUZZ_SECONDS) -max_len=16384 -timeout=30 \
	  -rss_limit_mb=2048 -print_final_stats=1 build-fuzz/corpus-png fuzz/seeds-png

# A Debian package of what `make install` installs, checked by lintian: build-deb/*.deb.
deb:
	./scripts/install-deps deb
	./scripts/build-deb

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench build-install build-deb
