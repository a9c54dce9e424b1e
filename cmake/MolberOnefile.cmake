# molber_add_onefile(<name> APP <target> [FILES src[=dest]...]
#                    [DIRECTORIES dir[=dest]...] [LEVEL n] [WINDOWED])
#
# Packs the application library <target> (its run_code is the program),
# the files and the directory trees listed into <name>.exe in the current
# binary folder, each time the library or a listed file changes. The target
# that builds it is <name>_onefile and is part of ALL. WINDOWED packs it
# into the windowed launcher, for a GUI application: no console opens.
#
# MOLBER_PACK_EXECUTABLE names the packer, MOLBER_LAUNCHER_STUB the launcher
# stub and MOLBER_LAUNCHER_WINDOWED_STUB the windowed one; each may be a
# path or, inside the project that builds them, a target.
include_guard(GLOBAL)

function(_molber_onefile_tool variable out_path out_depends)
  set(value "${${variable}}")
  if(value STREQUAL "")
    message(FATAL_ERROR "molber_add_onefile: ${variable} is not set")
  endif()
  if(TARGET "${value}")
    set(${out_path} "$<TARGET_FILE:${value}>" PARENT_SCOPE)
    set(${out_depends} "${value}" PARENT_SCOPE)
  else()
    set(${out_path} "${value}" PARENT_SCOPE)
    set(${out_depends} "${value}" PARENT_SCOPE)
  endif()
endfunction()

# The source part of src[=dest], made absolute from the current source folder.
function(_molber_onefile_source item out_source out_argument)
  string(FIND "${item}" "=" eq)
  if(eq EQUAL -1)
    set(source "${item}")
    set(rest "")
  else()
    string(SUBSTRING "${item}" 0 ${eq} source)
    string(SUBSTRING "${item}" ${eq} -1 rest)
  endif()
  get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(${out_source} "${source}" PARENT_SCOPE)
  set(${out_argument} "${source}${rest}" PARENT_SCOPE)
endfunction()

function(molber_add_onefile name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WINDOWED" "APP;LEVEL" "FILES;DIRECTORIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "molber_add_onefile(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_APP OR NOT TARGET "${arg_APP}")
    message(FATAL_ERROR "molber_add_onefile(${name}): APP must name a library target")
  endif()
  _molber_onefile_tool(MOLBER_PACK_EXECUTABLE pack pack_depends)
  if(arg_WINDOWED)
    _molber_onefile_tool(MOLBER_LAUNCHER_WINDOWED_STUB stub stub_depends)
    set(windowed --windowed)
  else()
    _molber_onefile_tool(MOLBER_LAUNCHER_STUB stub stub_depends)
    set(windowed)
  endif()

  set(adds)
  set(depends ${arg_APP} ${pack_depends} ${stub_depends})
  foreach(item IN LISTS arg_FILES)
    _molber_onefile_source("${item}" source argument)
    list(APPEND adds --add "${argument}")
    list(APPEND depends "${source}")
  endforeach()
  foreach(item IN LISTS arg_DIRECTORIES)
    _molber_onefile_source("${item}" source argument)
    list(APPEND adds --add "${argument}")
    # New files in the tree are seen at the next configure.
    file(GLOB_RECURSE tree_files CONFIGURE_DEPENDS "${source}/*")
    list(APPEND depends ${tree_files})
  endforeach()
  set(level)
  if(arg_LEVEL)
    set(level --level ${arg_LEVEL})
  endif()

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}.exe")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${pack}" build --app "$<TARGET_FILE:${arg_APP}>" ${adds} ${level} ${windowed} --stub "${stub}" --quiet -o "${out}"
    DEPENDS ${depends}
    COMMENT "Packing ${name}.exe"
    VERBATIM)
  add_custom_target(${name}_onefile ALL DEPENDS "${out}")
endfunction()
