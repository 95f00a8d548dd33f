# Convenience wrapper around CMake. `make` builds build/quarrow (release);
# `make check` installs missing test tools (as root), builds and runs every test.
# `make fuzz` builds the libFuzzer targets (clang) and runs each for FUZZ_TIME seconds.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 30
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build check check-asan fuzz demo install deps format clean bench generated

all: build

build:
	@command -v cmake >/dev/null || tools/install-deps.sh build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

deps:
	tools/install-deps.sh test

check: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARROW_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Each target starts from its corpus in $(FUZZ_BUILD)/corpus/NAME (kept between
# runs; those of the ISO 9660 reader and the session import are seeded with
# small images of the program while they are empty); its output goes to NAME.log there, shown when it finds a fault.
# The scratch files the targets write go to tmp/ there, removed after each run.
fuzz: build
	tools/install-deps.sh fuzz
	cmake -S tests/fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUARROW_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	tests/fuzz/iso_reader_seeds.sh $(BUILD)/quarrow $(FUZZ_BUILD)/corpus/iso_reader_fuzz
	tests/fuzz/iso_reader_seeds.sh $(BUILD)/quarrow $(FUZZ_BUILD)/corpus/session_import_fuzz
	@set -e; cd $(FUZZ_BUILD); for target in *_fuzz; do \
	  mkdir -p corpus/$$target tmp; echo "fuzz: $$target for $(FUZZ_TIME) s"; \
	  TMPDIR=$$PWD/tmp ./$$target -max_total_time=$(FUZZ_TIME) -artifact_prefix=$$PWD/$$target- $$PWD/corpus/$$target \
	    >$$target.log 2>&1 || { grep -av '^quarrow: ' $$target.log | tail -60; exit 1; }; \
	  rm -rf tmp; \
	done

demo: build
	tools/demo.sh $(BUILD)/quarrow

# Program, manual page and bash completion under PREFIX (bin, share/man/man1,
# share/bash-completion/completions).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The manual page and the bash completion from the option table: run it in the
# same commit as any change to the options.
generated: build
	cmake --build $(BUILD) --target generated

bench: build
	tools/install-deps.sh bench
	tests/bench/run.sh $(BUILD)/quarrow

format:
	find src tests tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) demo.iso
