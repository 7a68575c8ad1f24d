# SPDX-License-Identifier: BSD-2-Clause-Patent
# The interface:
#   make image      (default) build/ARCH/Kavu.efi, KavuCheck.efi, the checker that runs it and prints its
#                   verdicts, and KavuConsole.efi, the console suite; ARCH=ia32 (default), x64, aa64, arm or riscv64
#   make run        run it from the UEFI Shell in ARCH's firmware under QEMU; ARGS="a b" for a command line;
#                   FIRMWARE=u-boot boots U-Boot's UEFI, FIRMWARE=CODE.fd VARS=VARS.fd your own pflash firmware,
#                   FIRMWARE=u-boot.bin your own U-Boot; RELEASE=trixie another Debian release's firmware;
#                   SHELL=disk|firmware which UEFI Shell runs (the firmware's own where it has one);
#                   riscv64 (U-Boot, no shell): the boot manager starts KavuCheck.efi, which runs Kavu
#   make shell      build/ARCH/Shell.efi: the UEFI Shell taken out of Debian's firmware for ARCH
#   make usb        build/ARCH/Kavu-usb.img: a USB stick image, the shell as its boot file running Kavu and
#                   KavuCheck on the stick it finds by its mark; SHELL=Shell.efi a shell of your own;
#                   KEY=key.pem CERT=cert.pem for Secure Boot: the signed KavuCheck boots and runs the signed Kavu
#   make test       every test: host, image checks, fuzz, firmware on all targets
#   make fuzz       fuzz the string path for SECONDS (default 60)
#   make bench      sizes and run times per target, make test timed on all cores and on two (taskset) with its five
#                   costliest tests, also in build/bench.md
#   make sign       KEY=key.pem CERT=cert.pem: build/ARCH/Kavu.signed.efi
#   make check      every check on ARCH's firmware (FIRMWARE=u-boot, FIRMWARE=secure-boot, or FIRMWARE=CODE.fd
#                   VARS=VARS.fd your own): a table, build/ARCH/check/report.md and report.xml (JUnit); exit 1 on a failure
#                   IMAGES=kit: every check on make kit's images instead (built first only as make kit would with
#                   the settings they were built with), reports in build/ARCH/kit/check/; IMAGES=DIR: on the Kavu.efi
#                   and KavuCheck.efi in DIR (built anywhere), reports in build/ARCH/images/check/
#   make kit        build/ARCH/kit/Kavu.efi and KavuCheck.efi built by the EDK II kit (Debian's edk2 source at the
#                   firmware's version, fetched and set up once in ~/.cache/kavu); KIT=bookworm, trixie, sid: that
#                   release's edk2; ARCH=ia32, x64, aa64 or arm, TOOLCHAIN= one the kit's tools_def has (GCC5, or GCC
#                   where the kit deprecates GCC5; CLANGDWARF, CLANGPDB), TARGET=RELEASE (default) or DEBUG;
#                   EDK2=path an EDK II tree of your own (see docs/kit.md)
#   make matrix     make check on every Debian firmware and target: build/matrix.md and build/matrix.xml;
#                   RELEASES="bookworm trixie" each release's, a column per release; FIRMWARE="a.fd b.fd" yours too
#   make lava       build/ARCH/lava/kavu.yaml: a LAVA job (qemu device type) booting the stick make usb writes, one
#                   test case per check, and beside it the files it deploys; FIRMWARE=u-boot for U-Boot's UEFI,
#                   URL=https://host/path/ for a lab that fetches those files from there
#   make lava-run   run make lava's job here with LAVA's own dispatcher (lava-run, as root), as a lab would: each test
#                   case and the job's result; exit 1 when the job failed (see docs/lava.md)
#   make soak       ARCH= BOOTS=300: boot ARCH's firmware BOOTS times in parallel; stalls and median boot time
#                   (CURE=off: without the stall cure, to measure what it cures)
#   make fresh      RELEASE=trixie (default): the README's make run and make test, as root, in a fresh Debian root of
#                   RELEASE made by debootstrap (cached in ~/.cache/kavu/roots), on a clean clone of this checkout's HEAD
#   make debug      boot as make run does and open gdb-multiarch stopped at Kavu's main, with the symbols of
#                   build/ARCH/Kavu.debug.efi where the firmware loaded Kavu.efi; GDBCMDS=file runs those gdb
#                   commands and exits; quitting gdb stops QEMU (riscv64, no shell: Kavu as KavuCheck.efi runs it)
# make usb SHELL=Shell.efi names a UEFI Shell for the stick: taken here,
# as typed, before make would run anything with it; make's own shell stays
# /bin/sh. It reaches the recipes through the environment, as USB_SHELL.
USB_SHELL := $(if $(filter command line,$(origin SHELL)),$(value SHELL))
override SHELL := /bin/sh
export USB_SHELL
ARCH ?= ia32
SECONDS ?= 60
BOOTS ?= 300
# ARGS as typed: a simple variable holding its text unexpanded, so that make
# never expands it, in a recipe or when exporting it; made so before the
# first $(shell), to which make 4.4 exports the values typed on the command
# line, expanded. ARGS, FIRMWARE and VARS reach the script through the
# environment, never through a shell line. Your own firmware boots the
# shell from the disk.
override ARGS := $(value ARGS)
export ARGS
# The same for every other value a user types that a recipe hands on: the
# recipes read them as "$$KEY", never as text make put into a shell line.
override KEY := $(value KEY)
override CERT := $(value CERT)
override TOOLCHAIN := $(value TOOLCHAIN)
override KIT := $(value KIT)
override TARGET := $(value TARGET)
override SECONDS := $(value SECONDS)
override BOOTS := $(value BOOTS)
override RELEASE := $(value RELEASE)
# RELEASE= another Debian release's (firmware, or make fresh's root),
# RELEASE_ROOT= one unpacked already, RELEASES= make matrix's columns.
override RELEASE_ROOT := $(value RELEASE_ROOT)
override RELEASES := $(value RELEASES)
export KEY CERT TOOLCHAIN KIT TARGET SECONDS BOOTS RELEASE RELEASE_ROOT RELEASES
# Every target, and those whose Debian firmware has a UEFI Shell, from the one
# table of targets; python3 reads it, so that comes first.
$(if $(shell command -v python3),,$(shell sh Scripts/deps.sh python >&2))
# Debian's python3 where there is one: the screen reader needs its python3-pil,
# and it starts at once where python3 on PATH is a wrapper script (pyenv's).
DEBIAN_PYTHON := $(or $(wildcard /usr/bin/python3),python3)
# One python3 for the three lists: make reads this file on every make run.
TARGET_LISTS := $(shell $(DEBIAN_PYTHON) Tools/targets.py lists arches shell-arches elf-arches)
ARCHES := $(patsubst arches:%,%,$(filter arches:%,$(TARGET_LISTS)))
SHELL_ARCHES := $(patsubst shell-arches:%,%,$(filter shell-arches:%,$(TARGET_LISTS)))
ELF_ARCHES := $(patsubst elf-arches:%,%,$(filter elf-arches:%,$(TARGET_LISTS)))
$(if $(ARCHES),,$(error python3 Tools/targets.py failed: install python3))
BUILD := build
# What every path below is made of, checked before anything runs: one line
# each, not a stray tree or CMake's errors.
$(if $(filter 1,$(words $(ARCH))),,$(error ARCH=$(ARCH): not one target; one of: $(ARCHES)))
$(if $(filter $(ARCH),$(ARCHES)),,$(error ARCH=$(ARCH): not a target; one of: $(ARCHES)))
$(if $(filter 1,$(words $(BUILD))),,$(error BUILD=$(BUILD): not one folder name (no spaces; empty is none)))
IMAGE := $(BUILD)/$(ARCH)/Kavu.efi
# ctest's jobs: one more than the cores make may use, as some tests mostly
# wait (timeouts they test, LAVA's dispatcher, QMP): on two cores three at
# once kept them busy 96% of the time, two 87%. More than one more slowed 15
# cores (23 jobs: 67-70 s, 15: 58-62 s), whose run its longest tests bound.
JOBS := $(shell echo $$(($$(nproc 2>/dev/null || echo 1) + 1)))
SHELL_EFI := $(BUILD)/$(ARCH)/Shell.efi
KIT_DIR := $(BUILD)/$(ARCH)/kit
# IMAGES=kit: make kit's images; IMAGES=DIR: a folder of one's own, which
# reaches the script through the environment, as typed.
override IMAGES := $(value IMAGES)
export IMAGES
IMAGES_KIT := $(and $(filter kit,$(IMAGES)),$(filter 1,$(words $(IMAGES))))
IMAGES_DIR := $(if $(IMAGES_KIT),$(KIT_DIR),$(if $(IMAGES),$(BUILD)/$(ARCH)/images))

.PHONY: image images shell run debug usb lava lava-run host test fuzz bench sign check kit matrix soak fresh clean \
  kit-images stale-reports
.DEFAULT_GOAL := image

# The reports of an earlier make check or make matrix go before anything is
# built: a run that fails or is killed before it judges leaves none, so none
# is taken for its own.
CHECK_OUT := $(or $(IMAGES_DIR),$(BUILD)/$(ARCH))/check
STALE_REPORTS := $(if $(filter check,$(MAKECMDGOALS)),$(CHECK_OUT)/report.* $(CHECK_OUT)/status) \
  $(if $(filter matrix,$(MAKECMDGOALS)),$(BUILD)/matrix.*)
ifneq ($(strip $(STALE_REPORTS)),)
image images shell kit kit-images: stale-reports
endif
stale-reports:
	@rm -f -- $(STALE_REPORTS)

# locked,ARCH: what follows runs alone in the tree of ARCH (two make check
# at once build it one after the other: ninja keeps no lock of its own).
locked = mkdir -p $(BUILD)/$(1) && flock $(BUILD)/$(1)/.build.lock
# configure,ARCH: the cross build tree of one target
configure = $(call locked,$(1)) cmake -S . -B $(BUILD)/$(1) -G Ninja --log-level=WARNING \
  "-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/Scripts/cmake/uefi-toolchain.cmake" -DUEFI_ARCH=$(1) >/dev/null

image:
	@sh Scripts/deps.sh build $(ARCH)
	@$(call configure,$(ARCH))
	@$(call locked,$(ARCH)) cmake --build $(BUILD)/$(ARCH)
	@echo "image: $(IMAGE) ($$(stat -c %s $(IMAGE)) bytes)"

# extract_shell,ARCH: build/ARCH/Shell.efi out of Debian's firmware for ARCH
extract_shell = $(DEBIAN_PYTHON) Tools/shell.py "$$($(DEBIAN_PYTHON) Tools/targets.py code $(1))" $(BUILD)/$(1)/Shell.efi

# Every target's images and the shell the firmware tests boot from disks.
images:
	@sh Scripts/deps.sh test "$(ARCHES)"
	@set -e; for a in $(ARCHES); do $(call configure,$$a); $(call locked,$$a) cmake --build $(BUILD)/$$a --target Kavu KavuCheck KavuConsole; \
	  case " $(SHELL_ARCHES) " in *" $$a "*) $(call extract_shell,$$a) ;; esac; done

shell:
	@case " $(SHELL_ARCHES) " in *" $(ARCH) "*) ;; *) echo "shell: Debian has no EDK II firmware, and so no UEFI Shell, for $(ARCH)" >&2; exit 1 ;; esac
	@sh Scripts/deps.sh shell $(ARCH)
	@mkdir -p $(BUILD)/$(ARCH)
	@$(call extract_shell,$(ARCH))
	@echo "shell: $(SHELL_EFI) ($$(stat -c %s $(SHELL_EFI)) bytes)"

run: image $(if $(filter $(ARCH),$(SHELL_ARCHES)),shell)
	@sh Scripts/deps.sh run $(ARCH)
	@$(DEBIAN_PYTHON) Tools/run.py --arch $(ARCH) --image $(IMAGE) --shell $(SHELL_EFI) --checker $(BUILD)/$(ARCH)/KavuCheck.efi \
	  --shell-from "$$USB_SHELL"

# Kavu.efi as make image writes it runs; gdb reads the symbols of its debug
# copy (a target linked as an ELF: the ELF gdb reads). GDBCMDS, ARGS,
# FIRMWARE and VARS reach the script through the environment.
DEBUG_SYMBOLS := $(BUILD)/$(ARCH)/Kavu.debug.$(if $(filter $(ARCH),$(ELF_ARCHES)),elf,efi)
debug: image $(if $(filter $(ARCH),$(SHELL_ARCHES)),shell)
	@sh Scripts/deps.sh run $(ARCH)
	@command -v gdb-multiarch >/dev/null || sh Scripts/deps.sh debug $(ARCH)
	@$(call locked,$(ARCH)) cmake --build $(BUILD)/$(ARCH) --target KavuDebug >/dev/null
	@$(DEBIAN_PYTHON) Tools/debug.py --arch $(ARCH) --image $(IMAGE) --symbols $(DEBUG_SYMBOLS) --shell $(SHELL_EFI) \
	  --checker $(BUILD)/$(ARCH)/KavuCheck.efi

USB_IMAGE := $(BUILD)/$(ARCH)/Kavu-usb.img
# KEY= CERT=: the stick for Secure Boot, whose boot file is the signed
# checker (Debian's shell refuses to run under Secure Boot), or with SHELL=
# the user's shell, signed with the rest.
usb: image $(if $(USB_SHELL)$(KEY)$(CERT),,shell)
	@sh Scripts/deps.sh usb $(ARCH)
ifneq ($(KEY)$(CERT),)
	@test -n "$$KEY" -a -n "$$CERT" || { echo "usage: make usb KEY=key.pem CERT=cert.pem [SHELL=Shell.efi] [ARCH=...]" >&2; exit 1; }
	@command -v sbsign >/dev/null || sh Scripts/deps.sh sign $(ARCH)
	@sh Scripts/sign.sh "$$KEY" "$$CERT" $(IMAGE) $(BUILD)/$(ARCH)/Kavu.signed.efi
	@sh Scripts/sign.sh "$$KEY" "$$CERT" $(BUILD)/$(ARCH)/KavuCheck.efi $(BUILD)/$(ARCH)/KavuCheck.signed.efi
	$(if $(USB_SHELL),@sh Scripts/sign.sh "$$KEY" "$$CERT" "$$USB_SHELL" $(BUILD)/$(ARCH)/UserShell.signed.efi)
	@$(DEBIAN_PYTHON) Tools/usb.py --arch $(ARCH) --secure --image $(BUILD)/$(ARCH)/Kavu.signed.efi \
	  --checker $(BUILD)/$(ARCH)/KavuCheck.signed.efi $(if $(USB_SHELL),--shell $(BUILD)/$(ARCH)/UserShell.signed.efi) \
	  --out $(USB_IMAGE)
else
	@$(DEBIAN_PYTHON) Tools/usb.py --arch $(ARCH) --image $(IMAGE) --checker $(BUILD)/$(ARCH)/KavuCheck.efi \
	  --console $(BUILD)/$(ARCH)/KavuConsole.efi --shell "$${USB_SHELL:-$(SHELL_EFI)}" --out $(USB_IMAGE)
endif

# A LAVA job for the stick make usb writes, and every file it deploys, in
# build/ARCH/lava/. FIRMWARE and URL reach the writer through the environment.
lava: usb
	@sh Scripts/deps.sh run $(ARCH)
	@$(DEBIAN_PYTHON) Tools/lava.py --arch $(ARCH) --stick $(USB_IMAGE) --out $(BUILD)/$(ARCH)/lava

# That job run by LAVA's dispatcher on a qemu device rendered from
# lava-server's templates (unpacked once into build/lava/server), under
# Debian's python3, which sees the packages lava-dispatcher brings. It
# fetches the files beside the job, so URL= (for a lab's job) is refused
# before make lava would write one.
ifneq ($(filter lava-run,$(MAKECMDGOALS)),)
$(if $(URL),$(error URL=$(URL): make lava-run runs the job with the files beside it; URL= is for make lava))
endif
lava-run: lava
	@sh Scripts/deps.sh lava-run $(ARCH)
	@/usr/bin/python3 Tools/lava_run.py --job $(BUILD)/$(ARCH)/lava/kavu.yaml --templates $(BUILD)/lava/server \
	  --out $(BUILD)/$(ARCH)/lava-run

host: images
	@sh Scripts/deps.sh test "$(ARCHES)"
	@CXX=clang++ cmake -S . -B $(BUILD)/host -G Ninja --log-level=WARNING -DUEFI_ARCHES="$(subst $() ,;,$(ARCHES))" \
	  "-DKAVU_BUILD_DIR=$(CURDIR)/$(BUILD)" >/dev/null
	@cmake --build $(BUILD)/host

# A boot that needed its retry passed, but it is named afterwards. The tests
# start python3 hundreds of times: its compiled modules are kept in the
# build (never beside the sources), not compiled again by each; those of the
# copies tests made in TMPDIR, gone since, are dropped.
test: host
	@rm -rf "$(CURDIR)/$(BUILD)/pycache$${TMPDIR:-/tmp}"
	@cd $(BUILD)/host && PYTHONDONTWRITEBYTECODE= PYTHONPYCACHEPREFIX="$(CURDIR)/$(BUILD)/pycache" \
	  ctest -j$(JOBS) --output-on-failure --timeout 300
	@retried=$$(find $(BUILD)/firmware -name serial.stalled.log 2>/dev/null); \
	  if [ -n "$$retried" ]; then echo "firmware boots that stalled and were retried:"; echo "$$retried"; fi

# Fuzzes the string path for SECONDS; the corpus grows in build/fuzz/long.
fuzz: host
	@sh Tests/Fuzz/fuzz.sh $(BUILD)/host/Tests/Fuzz/MyOutputStringFuzzer "$$SECONDS" $(BUILD)/fuzz/long Tests/Fuzz/corpus

# Sizes and run times, printed and written to build/bench.md.
bench: host
	@echo "bench: sizes, run times, then the whole make test timed (every firmware boot: minutes)"
	@$(DEBIAN_PYTHON) Bench/bench.py $(foreach a,$(ARCHES),--arch $(a)) --build "$(CURDIR)/$(BUILD)"

sign: image
	@test -n "$$KEY" -a -n "$$CERT" || { echo "usage: make sign KEY=key.pem CERT=cert.pem [ARCH=...]" >&2; exit 1; }
	@command -v sbsign >/dev/null || sh Scripts/deps.sh sign $(ARCH)
	@sh Scripts/sign.sh "$$KEY" "$$CERT" $(IMAGE) $(BUILD)/$(ARCH)/Kavu.signed.efi
	@echo "signed: $(BUILD)/$(ARCH)/Kavu.signed.efi"

# FIRMWARE, VARS, KEY, CERT, RELEASE and SHELL reach the script through the
# environment, so a path may hold spaces.
check: $(if $(IMAGES_KIT),kit-images,$(if $(IMAGES),,image)) $(if $(filter $(ARCH),$(SHELL_ARCHES)),shell)
	@sh Scripts/deps.sh check $(ARCH)
	@$(DEBIAN_PYTHON) Tools/check.py --arch $(ARCH) --build $(BUILD) \
	  $(if $(IMAGES_KIT),--images $(KIT_DIR),$(if $(IMAGES),--images "$$IMAGES")) --out $(CHECK_OUT) --shell-from "$$USB_SHELL"

# KIT, EDK2, TOOLCHAIN and TARGET reach the script through the environment,
# so a path may hold spaces and no value is read as shell.
kit:
	@sh Scripts/deps.sh kit $(ARCH)
	@$(DEBIAN_PYTHON) Tools/kit.py build --arch $(ARCH) --build $(BUILD)

# make check IMAGES=kit judges make kit's images as they were built: made
# again (up to date: nothing rebuilt) with the settings they were built
# with, those given now taking their place; never silently with others.
# Images there that no kit build made are judged as they are.
kit-images:
	@sh Scripts/deps.sh kit $(ARCH)
	@$(DEBIAN_PYTHON) Tools/kit.py build --arch $(ARCH) --build $(BUILD) --as-built

# Only the images: no host tests needed.
matrix: images
	@sh Scripts/deps.sh check "$(ARCHES)"
	@$(DEBIAN_PYTHON) Tools/matrix.py --build $(BUILD) $(if $(filter command line,$(origin ARCH)),--arch $(ARCH))

# Not part of make test: BOOTS boots of ARCH's firmware, in parallel.
soak:
	@sh Scripts/deps.sh run $(ARCH)
	@$(DEBIAN_PYTHON) Bench/soak.py --arch $(ARCH) --boots "$$BOOTS" --out $(BUILD)/soak/$(ARCH) $(if $(filter 0 no off,$(CURE)),--no-cure)

# The README's two commands on a fresh machine of another Debian release:
# a debootstrap root, made once, a run of its own each time (needs root).
# RELEASE reaches the script through the environment.
fresh:
	@sh Scripts/deps.sh fresh
	@$(DEBIAN_PYTHON) Tools/fresh.py --release "$${RELEASE:-trixie}" --out $(BUILD)/fresh/"$${RELEASE:-trixie}"

clean:
	rm -rf $(BUILD)
