# The interface: make image (default), make run, make test.
#   ARCH=ia32      the target (the only one for now)
#   ARGS="a b"     the command line for make run
ARCH ?= ia32
BUILD := build
IMAGE := $(BUILD)/$(ARCH)/Kavu.efi
JOBS := $(shell nproc 2>/dev/null || echo 2)
FIRMWARE := python3 Tests/Firmware/firmware.py

SECONDS ?= 60

.PHONY: image run host test fuzz bench clean
.DEFAULT_GOAL := image

image:
	@sh Build/deps.sh build $(ARCH)
	@cmake -S . -B $(BUILD)/$(ARCH) -G Ninja --log-level=WARNING \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/Build/cmake/uefi-toolchain.cmake -DUEFI_ARCH=$(ARCH)
	@cmake --build $(BUILD)/$(ARCH)
	@echo "image: $(IMAGE) ($$(stat -c %s $(IMAGE)) bytes)"

# ARGS reaches the script through the environment, never through a shell line.
run: image
	@sh Build/deps.sh run $(ARCH)
	@$(FIRMWARE) run --arch $(ARCH) --image $(IMAGE)

host: image
	@sh Build/deps.sh test $(ARCH)
	@cmake --build $(BUILD)/$(ARCH) --target Probe
	@CXX=clang++ cmake -S . -B $(BUILD)/host -G Ninja --log-level=WARNING -DUEFI_ARCHES=$(ARCH) \
	  -DKAVU_BUILD_DIR=$(CURDIR)/$(BUILD)
	@cmake --build $(BUILD)/host

test: host
	@cd $(BUILD)/host && ctest -j$(JOBS) --output-on-failure --timeout 300

# Fuzzes the string path for SECONDS; the corpus grows in build/fuzz/long.
fuzz: host
	@sh Tests/Fuzz/fuzz.sh $(BUILD)/host/Tests/Fuzz/MyOutputStringFuzzer $(SECONDS) $(BUILD)/fuzz/long Tests/Fuzz/corpus

# Sizes and run times, printed and written to build/bench.md.
bench: host
	@python3 Bench/bench.py --arch $(ARCH) --build $(CURDIR)/$(BUILD)

clean:
	rm -rf $(BUILD)
