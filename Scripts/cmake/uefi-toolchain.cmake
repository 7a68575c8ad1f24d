# SPDX-License-Identifier: BSD-2-Clause-Patent
# Cross-builds a UEFI application: clang++ for a Windows target gives COFF
# objects with the UEFI calling convention; lld-link makes the PE image.
# lld-link has no RISC-V: there clang++ makes ELF objects, ld.lld links a
# position-independent ELF, and Scripts/elf2pe.py writes the PE image from it
# (uefi_image() adds that step).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(UEFI_ARCH ia32 CACHE STRING "UEFI target, one of Tools/targets.py's")

# How the target is built comes from the table of targets: clang++'s
# target and flags (UEFI_TRIPLE, UEFI_ARCH_FLAGS), the linker (UEFI_LINK:
# lld-link, or elf for an ELF written as a PE image), lld-link's /machine,
# the PE Machine the image must carry and the one the linker writes when it
# differs, the size flag and where the constants go.
# Debian's python3 first: it starts at once where python3 on PATH is a
# wrapper script (pyenv's), and the build runs it for every image.
find_program(UEFI_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(UEFI_PYTHON python3 REQUIRED)
execute_process(COMMAND ${UEFI_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../../Tools/targets.py cmake ${UEFI_ARCH}
                OUTPUT_VARIABLE UefiTarget ERROR_VARIABLE UefiTargetError RESULT_VARIABLE UefiTargetFailed)
if(UefiTargetFailed)
  string(STRIP "${UefiTargetError}" UefiTargetError)
  message(FATAL_ERROR "${UefiTargetError}")
endif()
cmake_language(EVAL CODE "${UefiTarget}")

set(CMAKE_CXX_COMPILER clang++)
# CMake's checks of a compiler (a build of its own to find the ABI, then
# one per C++ standard for its features) cost a second of each configure;
# the flags below are the target's, and its images are checked themselves.
set(CMAKE_CXX_COMPILER_FORCED TRUE)
# A Generic system gets no dependency files: without them an edited header
# rebuilds nothing. clang writes them as GCC does.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_CXX_DEPFILE_FORMAT gcc)
if(UEFI_LINK STREQUAL "elf")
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
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-Os")  # a target's UEFI_OPTIMISE, added by the top-level CMakeLists.txt

# No C runtime: the image links only its own objects. Constants go in with
# the code (read-only, executable), so the image has one section fewer and
# its headers fit one file-alignment unit; no section is writable and
# executable. Not on ARM (UEFI_CONSTANTS_IN .data): there lld-link sets the
# Thumb bit (bit 0) in every address it writes of a symbol in an executable
# section, so each merged constant would be read one byte off. There they go
# in with the data instead: with a section of their own the headers (a
# 120-byte DOS header and stub, which lld-link 14 cannot shorten, and four
# section headers) take 536 bytes, one file-alignment unit more than three
# section headers do.
set(UEFI_MERGE_RDATA "/merge:.rdata=${UEFI_CONSTANTS_IN}")
if(UEFI_LINK STREQUAL "elf")
  # A static PIE: no interpreter, unused sections dropped, constants in the
  # code's segment (as /merge:.rdata=.text does), no RELRO segment, each
  # segment starting a page; its dynamic relocations become the PE's base
  # relocations.
  set(CMAKE_CXX_LINK_EXECUTABLE
      "${UEFI_LINKER} -pie --no-dynamic-linker --gc-sections --no-rosegment -z norelro -z separate-loadable-segments \
<LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> -o <TARGET>")
else()
  set(CMAKE_CXX_LINK_EXECUTABLE
      "${UEFI_LINKER} /nologo /machine:${UEFI_LLD_MACHINE} /subsystem:efi_application \
/nodefaultlib /dynamicbase /opt:ref ${UEFI_MERGE_RDATA} /Brepro /debug:none <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
endif()
