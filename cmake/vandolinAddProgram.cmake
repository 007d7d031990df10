# vandolin_add_program(<name> APPDIR <dir> [MAIN <relpath>] [LEVEL <n>]
#                      [WINDOW_LOG <n>] [EXTRACTION_SPEC <spec>] [OUTPUT <file>]
#                      [REUSE check|verify] [REUSE_KEEP_DAYS <n>] [STRICT]
#                      [EXCLUDE <pattern>...] [EXCLUDE_FROM <file>]
#                      [DEPENDS <target-or-file>...] [PORTABLE [ALLOW_MISSING]])
#
# The options are those of `vandolin pack` of the same names (REUSE check is
# --reuse, REUSE verify is --reuse=verify).
# Packs the tree below APPDIR into the one-file program OUTPUT (default
# ${CMAKE_CURRENT_BINARY_DIR}/onefile/<name>) at build time, as part of the
# custom target <name> (built by default). The output may not be
# ${CMAKE_CURRENT_BINARY_DIR}/<name>: Makefile generators would take the file
# for the target itself and pack on every build. The target's property VANDOLIN_OUTPUT
# holds the program's path, for add_test or install(PROGRAMS). PORTABLE packs
# with --portable: the libraries the tree's ELF files need from outside it
# are carried (ALLOW_MISSING: one not found is a warning).
#
# The program is packed again when a file of the tree changes, when files
# appear or disappear (the tree is globbed with CONFIGURE_DEPENDS, so the
# next build notices and reconfigures), when an option changes, and when the
# packer or its stub changes. Files that the build itself puts
# into APPDIR are known only after they exist: name the targets that make
# them in DEPENDS, so that the first build waits for them.
include_guard(GLOBAL)

function(vandolin_add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "STRICT;PORTABLE;ALLOW_MISSING"
    "APPDIR;MAIN;LEVEL;WINDOW_LOG;EXTRACTION_SPEC;OUTPUT;REUSE;REUSE_KEEP_DAYS;EXCLUDE_FROM" "EXCLUDE;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vandolin_add_program(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_APPDIR)
    message(FATAL_ERROR "vandolin_add_program(${name}): APPDIR is required")
  endif()
  if(NOT TARGET vandolin::vandolin)
    message(FATAL_ERROR "vandolin_add_program(${name}): no vandolin::vandolin target; use find_package(vandolin)")
  endif()

  get_filename_component(appdir "${arg_APPDIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/onefile/${name}")
  if(arg_OUTPUT)
    get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    if(output STREQUAL "${CMAKE_CURRENT_BINARY_DIR}/${name}")
      message(FATAL_ERROR "vandolin_add_program(${name}): OUTPUT ${output} has the target's own name; "
                          "choose another name or directory")
    endif()
  endif()

  set(options "")
  if(DEFINED arg_MAIN)
    list(APPEND options --main "${arg_MAIN}")
  endif()
  if(DEFINED arg_LEVEL)
    list(APPEND options --level "${arg_LEVEL}")
  endif()
  if(DEFINED arg_WINDOW_LOG)
    list(APPEND options --window-log "${arg_WINDOW_LOG}")
  endif()
  if(DEFINED arg_EXTRACTION_SPEC)
    list(APPEND options --extraction-spec "${arg_EXTRACTION_SPEC}")
  endif()
  if(DEFINED arg_REUSE)
    if(arg_REUSE STREQUAL "check")
      list(APPEND options --reuse)
    elseif(arg_REUSE STREQUAL "verify")
      list(APPEND options --reuse=verify)
    else()
      message(FATAL_ERROR "vandolin_add_program(${name}): REUSE takes check or verify, not '${arg_REUSE}'")
    endif()
  endif()
  if(DEFINED arg_REUSE_KEEP_DAYS)
    list(APPEND options --reuse-keep-days "${arg_REUSE_KEEP_DAYS}")
  endif()
  if(arg_STRICT)
    list(APPEND options --strict)
  endif()
  if(arg_PORTABLE)
    list(APPEND options --portable)
    if(arg_ALLOW_MISSING)
      list(APPEND options --allow-missing)
    endif()
  elseif(arg_ALLOW_MISSING)
    message(FATAL_ERROR "vandolin_add_program(${name}): ALLOW_MISSING needs PORTABLE")
  endif()
  foreach(pattern IN LISTS arg_EXCLUDE)
    list(APPEND options --exclude "${pattern}")
  endforeach()
  set(exclude_from "")
  if(DEFINED arg_EXCLUDE_FROM)
    get_filename_component(exclude_from "${arg_EXCLUDE_FROM}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND options --exclude-from "${exclude_from}")
  endif()

  # Dangling links cannot be build dependencies; they still travel, and the
  # manifest below notices when they come or go.
  file(GLOB_RECURSE found LIST_DIRECTORIES false CONFIGURE_DEPENDS "${appdir}/*")
  set(files "")
  foreach(file IN LISTS found)
    if(EXISTS "${file}")
      list(APPEND files "${file}")
    endif()
  endforeach()

  # The build tool sees a changed file by its time, not a removed one or a
  # changed option: those change the manifest, which is rewritten only when
  # its content differs.
  set(manifest "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.vandolin-manifest")
  string(REPLACE ";" "\n" manifest_content "${options};${found}")
  set(old_content "")
  if(EXISTS "${manifest}")
    file(READ "${manifest}" old_content)
  endif()
  if(NOT old_content STREQUAL manifest_content)
    file(WRITE "${manifest}" "${manifest_content}")
  endif()

  set(packer_files "$<TARGET_FILE:vandolin::vandolin>")
  get_target_property(stub vandolin::vandolin VANDOLIN_STUB)
  if(stub)
    list(APPEND packer_files "${stub}")
  endif()

  get_filename_component(output_dir "${output}" DIRECTORY)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
    COMMAND vandolin::vandolin pack "${appdir}" -o "${output}" ${options}
    DEPENDS ${files} "${manifest}" ${packer_files} ${exclude_from} ${arg_DEPENDS}
    COMMENT "Packing ${name} from ${appdir}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
  set_target_properties(${name} PROPERTIES VANDOLIN_OUTPUT "${output}")
endfunction()
