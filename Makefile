# Front for the CMake build. `make run` and `make test` install what is missing first.
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test fuzz bench clean

all: build

deps:
	bash scripts/install-deps.sh

configure:
	cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

run: deps build
	@if [ -x build/bin/hollowmere ]; then exec ./build/bin/hollowmere; \
	else echo "the desktop program is not built yet (build/bin/hollowmere)"; exit 1; fi

test: deps build
	ctest --preset default

fuzz: deps
	bash scripts/fuzz.sh $(or $(FUZZ_SECONDS),60)

clean:
	rm -rf build
