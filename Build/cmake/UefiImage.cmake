# uefi_image(Target [ENTRY Symbol]): a UEFI application image, Target.efi, at
# the top of the build tree, with the Machine that the target's firmware
# requires. Its entry point is the platform layer's EfiMain unless named.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(uefi_image Target)
  cmake_parse_arguments(PARSE_ARGV 1 Image "" ENTRY "")
  if(NOT Image_ENTRY)
    set(Image_ENTRY EfiMain)
  endif()
  target_link_libraries(${Target} PRIVATE UefiPlatform)
  set_target_properties(${Target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(UEFI_ARCH STREQUAL "riscv64")
    # Linked as Target.elf, then written as a PE image.
    target_link_options(${Target} PRIVATE -e ${Image_ENTRY})
    set_target_properties(${Target} PROPERTIES SUFFIX .elf)
    add_custom_command(TARGET ${Target} POST_BUILD VERBATIM BYPRODUCTS ${CMAKE_BINARY_DIR}/${Target}.efi
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/Build/elf2pe.py --entry ${Image_ENTRY}
              $<TARGET_FILE:${Target}> ${CMAKE_BINARY_DIR}/${Target}.efi)
    return()
  endif()
  target_link_options(${Target} PRIVATE /entry:${Image_ENTRY})
  set_target_properties(${Target} PROPERTIES SUFFIX .efi)
  if(UEFI_ARCH STREQUAL "arm")
    add_custom_command(TARGET ${Target} POST_BUILD VERBATIM
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/Build/pe_machine.py $<TARGET_FILE:${Target}> 0x1c4 0x1c2)
  endif()
endfunction()
