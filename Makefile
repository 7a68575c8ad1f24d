# The interface:
#   make image      (default) build/ARCH/Kavu.efi      ARCH=ia32 (default), x64 or aa64
#   make run        run it from the UEFI Shell in ARCH's firmware under QEMU; ARGS="a b" for a command line
#   make test       every test: host, image checks, fuzz, firmware on all targets
#   make fuzz       fuzz the string path for SECONDS (default 60)
#   make bench      sizes and run times per target, also in build/bench.md
#   make sign       KEY=key.pem CERT=cert.pem: build/ARCH/Kavu.signed.efi
ARCH ?= ia32
ARCHES := ia32 x64 aa64
BUILD := build
IMAGE := $(BUILD)/$(ARCH)/Kavu.efi
JOBS := $(shell nproc 2>/dev/null || echo 2)
FIRMWARE := python3 Tests/Firmware/firmware.py
SECONDS ?= 60

.PHONY: image images run host test fuzz bench sign clean
.DEFAULT_GOAL := image

# configure,ARCH: the cross build tree of one target
configure = cmake -S . -B $(BUILD)/$(1) -G Ninja --log-level=WARNING \
  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/Build/cmake/uefi-toolchain.cmake -DUEFI_ARCH=$(1) >/dev/null

image:
	@sh Build/deps.sh build $(ARCH)
	@$(call configure,$(ARCH))
	@cmake --build $(BUILD)/$(ARCH)
	@echo "image: $(IMAGE) ($$(stat -c %s $(IMAGE)) bytes)"

# Every target's image and the firmware tests' probe.
images:
	@sh Build/deps.sh build "$(ARCHES)"
	@set -e; for a in $(ARCHES); do $(call configure,$$a); cmake --build $(BUILD)/$$a --target Kavu Probe; done

# ARGS reaches the script through the environment, never through a shell line.
run: image
	@sh Build/deps.sh run $(ARCH)
	@$(FIRMWARE) run --arch $(ARCH) --image $(IMAGE)

host: images
	@sh Build/deps.sh test "$(ARCHES)"
	@CXX=clang++ cmake -S . -B $(BUILD)/host -G Ninja --log-level=WARNING -DUEFI_ARCHES="$(subst $() ,;,$(ARCHES))" \
	  -DKAVU_BUILD_DIR=$(CURDIR)/$(BUILD) >/dev/null
	@cmake --build $(BUILD)/host

test: host
	@cd $(BUILD)/host && ctest -j$(JOBS) --output-on-failure --timeout 300

# Fuzzes the string path for SECONDS; the corpus grows in build/fuzz/long.
fuzz: host
	@sh Tests/Fuzz/fuzz.sh $(BUILD)/host/Tests/Fuzz/MyOutputStringFuzzer $(SECONDS) $(BUILD)/fuzz/long Tests/Fuzz/corpus

# Sizes and run times, printed and written to build/bench.md.
bench: host
	@python3 Bench/bench.py $(foreach a,$(ARCHES),--arch $(a)) --build $(CURDIR)/$(BUILD)

sign: image
	@test -n "$(KEY)" -a -n "$(CERT)" || { echo "usage: make sign KEY=key.pem CERT=cert.pem [ARCH=...]" >&2; exit 1; }
	@command -v sbsign >/dev/null || sh Build/deps.sh sign $(ARCH)
	@sh Build/sign.sh "$(KEY)" "$(CERT)" $(IMAGE) $(BUILD)/$(ARCH)/Kavu.signed.efi
	@echo "signed: $(BUILD)/$(ARCH)/Kavu.signed.efi"

clean:
	rm -rf $(BUILD)
