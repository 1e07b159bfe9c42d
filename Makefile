# The two commands of the README. Everything else is CMake (see CMakePresets.json).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# CI treats warnings as errors.
export BRIVAN_WERROR := $(if $(filter true,$(CI)),ON,OFF)
# The sanitizer build uses clang when it is there (libFuzzer comes with it), else the default compiler.
export BRIVAN_ASAN_CC := $(shell command -v clang >/dev/null 2>&1 && echo clang || echo cc)
export BRIVAN_ASAN_CXX := $(shell command -v clang++ >/dev/null 2>&1 && echo clang++ || echo c++)
# Browser tests need a display: run under a virtual one where none exists.
DISPLAY_WRAP := $(if $(DISPLAY)$(WAYLAND_DISPLAY),,xvfb-run -a -s "-screen 0 1280x1024x24")
# The thread sanitizer of clang 14 cannot map its shadow memory on kernels that randomise addresses
# with more bits than it knows: its tests run without address randomisation where the machine allows it.
NO_ASLR := $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo setarch $$(uname -m) -R)

.PHONY: test demo

test:
	scripts/bootstrap
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	$(DISPLAY_WRAP) ctest --preset dev -j $(JOBS)
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	$(DISPLAY_WRAP) ctest --preset asan -j $(JOBS)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	$(DISPLAY_WRAP) $(NO_ASLR) ctest --preset tsan -j $(JOBS)

demo:
	scripts/bootstrap
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target brivan-demo
	$(DISPLAY_WRAP) build/dev/bin/brivan-demo
