# Cross-builds a UEFI application: clang++ for a Windows target gives COFF
# objects with the UEFI calling convention; lld-link makes the PE image.
# lld-link has no RISC-V: there clang++ makes ELF objects, ld.lld links a
# position-independent ELF, and Build/elf2pe.py writes the PE image from it
# (uefi_image() adds that step).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(UEFI_ARCH ia32 CACHE STRING "UEFI target: ia32, x64, aa64, arm or riscv64")
set_property(CACHE UEFI_ARCH PROPERTY STRINGS ia32 x64 aa64 arm riscv64)

# Integer registers only: the firmware does not save vector state for us.
if(UEFI_ARCH STREQUAL "ia32")
  set(UEFI_TRIPLE i686-unknown-windows)
  set(UEFI_MACHINE x86)
  set(UEFI_ARCH_FLAGS "-mno-sse -mno-mmx")
elseif(UEFI_ARCH STREQUAL "x64")
  set(UEFI_TRIPLE x86_64-unknown-windows)
  set(UEFI_MACHINE x64)
  set(UEFI_ARCH_FLAGS "-mno-sse -mno-mmx -mno-red-zone")
elseif(UEFI_ARCH STREQUAL "aa64")
  set(UEFI_TRIPLE aarch64-unknown-windows)
  set(UEFI_MACHINE arm64)
  set(UEFI_ARCH_FLAGS "-mgeneral-regs-only")
elseif(UEFI_ARCH STREQUAL "arm")
  # Thumb-2; uefi_image() rewrites the Machine that lld-link writes.
  # Addresses come from literal pools, not MOVW/MOVT pairs: U-Boot's loader
  # applies only whole-word (HIGHLOW) base relocations, not ARM_MOV32T.
  set(UEFI_TRIPLE thumbv7-unknown-windows)
  set(UEFI_MACHINE arm)
  set(UEFI_ARCH_FLAGS "-mfpu=none -mno-movt")
elseif(UEFI_ARCH STREQUAL "riscv64")
  # No F or D extension: integer registers only, LP64 (the UEFI calling
  # convention on RISC-V); code that runs wherever it is loaded. Globals are
  # reached PC-relative, not through a GOT: a static PIE has no other copy
  # of them, and the image then has no pointer to relocate.
  set(UEFI_TRIPLE riscv64-unknown-elf)
  set(UEFI_ARCH_FLAGS "-march=rv64imac -mabi=lp64 -mcmodel=medany -fpie -fdirect-access-external-data")
else()
  message(FATAL_ERROR "UEFI_ARCH=${UEFI_ARCH}: not a target we build")
endif()

set(CMAKE_CXX_COMPILER clang++)
if(UEFI_ARCH STREQUAL "riscv64")
  find_program(UEFI_LINKER ld.lld REQUIRED)
  # GNU ar's index does not know RISC-V objects.
  find_program(CMAKE_AR llvm-ar REQUIRED)
  find_program(CMAKE_RANLIB llvm-ranlib REQUIRED)
else()
  find_program(UEFI_LINKER lld-link REQUIRED)
endif()

set(CMAKE_CXX_FLAGS_INIT
    "--target=${UEFI_TRIPLE} -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics \
-fno-stack-protector -mno-stack-arg-probe -fno-asynchronous-unwind-tables -fno-unwind-tables \
-ffunction-sections -fdata-sections ${UEFI_ARCH_FLAGS}")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-Os")  # ARM: -Oz, added by the top-level CMakeLists.txt

# No C runtime: the image links only its own objects. Constants go in with
# the code (read-only, executable), so the image has one section fewer and
# its headers fit one file-alignment unit; no section is writable and
# executable. Not on ARM: there lld-link sets the Thumb bit (bit 0) in every
# address it writes of a symbol in an executable section, so each merged
# constant would be read one byte off. There they go in with the data
# instead: with a section of their own the headers (a 120-byte DOS header and
# stub, which lld-link 14 cannot shorten, and four section headers) take 536
# bytes, one file-alignment unit more than three section headers do.
if(UEFI_ARCH STREQUAL "arm")
  set(UEFI_MERGE_RDATA "/merge:.rdata=.data")
else()
  set(UEFI_MERGE_RDATA "/merge:.rdata=.text")
endif()
if(UEFI_ARCH STREQUAL "riscv64")
  # A static PIE: no interpreter, unused sections dropped, constants in the
  # code's segment (as /merge:.rdata=.text does), no RELRO segment, each
  # segment starting a page; its dynamic relocations become the PE's base
  # relocations.
  set(CMAKE_CXX_LINK_EXECUTABLE
      "${UEFI_LINKER} -pie --no-dynamic-linker --gc-sections --no-rosegment -z norelro -z separate-loadable-segments \
<LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> -o <TARGET>")
else()
  set(CMAKE_CXX_LINK_EXECUTABLE
      "${UEFI_LINKER} /nologo /machine:${UEFI_MACHINE} /subsystem:efi_application \
/nodefaultlib /dynamicbase /opt:ref ${UEFI_MERGE_RDATA} /Brepro /debug:none <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
endif()
