# SPDX-License-Identifier: BSD-2-Clause-Patent
# uefi_image(Target ENTRY Symbol): a UEFI application image, Target.efi, at
# the top of the build tree, with the Machine that the target's firmware
# requires, entered at Symbol: each image has an entry point of its own.
#
# Each image has a debug copy, target TargetDebug, built only when asked for
# (make debug): Target.debug.efi (RISC-V: Target.debug.elf, which gdb reads),
# from the same sources, flags and link, plus DWARF. Debug information does
# not change the code, so its sections sit at the same addresses with the
# same bytes, and gdb places its symbols where the firmware loaded the image
# that ships. Target.efi itself is built without it.
# The python3 the toolchain found (Debian's where there is one), as it is:
# FindPython3 would start it again to ask where its libraries are (0.4 s
# of each configure, the most of any step).
if(UEFI_PYTHON)
  set(Python3_EXECUTABLE ${UEFI_PYTHON})
else()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()

set(UEFI_DEBUG_COMPILE -g -gdwarf-4)
if(UEFI_LINK STREQUAL "elf")
  set(UEFI_DEBUG_LINK "")  # ld.lld keeps the .debug_* sections by itself
else()
  set(UEFI_DEBUG_LINK /debug:dwarf)  # after the /debug:none of every link: the last one counts
endif()

# The debug twin of a static library: same sources in the same order, same
# include folders and definitions.
function(uefi_debug_library Lib)
  if(TARGET ${Lib}Debug)
    return()
  endif()
  get_target_property(Dir ${Lib} SOURCE_DIR)
  get_target_property(Sources ${Lib} SOURCES)
  list(TRANSFORM Sources PREPEND ${Dir}/ REGEX "^[^/]")
  add_library(${Lib}Debug STATIC EXCLUDE_FROM_ALL ${Sources})
  foreach(Property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    set_property(TARGET ${Lib}Debug PROPERTY ${Property} $<TARGET_PROPERTY:${Lib},${Property}>)
  endforeach()
  set_property(TARGET ${Lib}Debug PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               $<TARGET_PROPERTY:${Lib},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${Lib}Debug PRIVATE ${UEFI_DEBUG_COMPILE})
endfunction()

# The debug twin of an image target, linked against the twins of its
# libraries in the same order.
function(uefi_debug_image Target)
  get_target_property(Sources ${Target} SOURCES)
  add_executable(${Target}Debug EXCLUDE_FROM_ALL ${Sources})
  foreach(Property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_OPTIONS)
    set_property(TARGET ${Target}Debug PROPERTY ${Property} $<TARGET_PROPERTY:${Target},${Property}>)
  endforeach()
  get_target_property(Libraries ${Target} LINK_LIBRARIES)
  foreach(Lib ${Libraries})
    uefi_debug_library(${Lib})
    target_link_libraries(${Target}Debug PRIVATE ${Lib}Debug)
  endforeach()
  target_compile_options(${Target}Debug PRIVATE ${UEFI_DEBUG_COMPILE})
  target_link_options(${Target}Debug PRIVATE ${UEFI_DEBUG_LINK})
  get_target_property(Suffix ${Target} SUFFIX)
  set_target_properties(${Target}Debug PROPERTIES OUTPUT_NAME ${Target}.debug SUFFIX ${Suffix}
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(UEFI_LINKED_MACHINE)
    add_custom_command(TARGET ${Target}Debug POST_BUILD VERBATIM
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/Scripts/pe_machine.py $<TARGET_FILE:${Target}Debug>
              ${UEFI_LINKED_MACHINE} ${UEFI_PE_MACHINE})
  endif()
endfunction()

function(uefi_image Target)
  cmake_parse_arguments(PARSE_ARGV 1 Image "" ENTRY "")
  if(NOT Image_ENTRY)
    message(FATAL_ERROR "uefi_image(${Target}): ENTRY names the image's entry point")
  endif()
  target_link_libraries(${Target} PRIVATE UefiPlatform)
  set_target_properties(${Target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(UEFI_LINK STREQUAL "elf")
    # Linked as Target.elf, then written as a PE image.
    target_link_options(${Target} PRIVATE -e ${Image_ENTRY})
    set_target_properties(${Target} PROPERTIES SUFFIX .elf)
    # A new converter rewrites the image even when no source changed: the
    # converter is elf2pe.py with the PE header tables and the Machine it writes.
    set_property(TARGET ${Target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/Scripts/elf2pe.py
                 ${PROJECT_SOURCE_DIR}/Tools/kavu/formats/pe.py ${PROJECT_SOURCE_DIR}/Tools/kavu/model/targets.py)
    add_custom_command(TARGET ${Target} POST_BUILD VERBATIM BYPRODUCTS ${CMAKE_BINARY_DIR}/${Target}.efi
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/Scripts/elf2pe.py --entry ${Image_ENTRY}
              $<TARGET_FILE:${Target}> ${CMAKE_BINARY_DIR}/${Target}.efi)
    uefi_debug_image(${Target})
    return()
  endif()
  target_link_options(${Target} PRIVATE /entry:${Image_ENTRY})
  set_target_properties(${Target} PROPERTIES SUFFIX .efi)
  # Where lld-link writes another Machine than the firmware requires.
  if(UEFI_LINKED_MACHINE)
    add_custom_command(TARGET ${Target} POST_BUILD VERBATIM
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/Scripts/pe_machine.py $<TARGET_FILE:${Target}>
              ${UEFI_LINKED_MACHINE} ${UEFI_PE_MACHINE})
  endif()
  uefi_debug_image(${Target})
endfunction()
