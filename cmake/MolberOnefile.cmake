# molber_add_onefile(<name> APP <target> | EXE <target_or_file>
#                    [ARGS text...] [ENV name=value...] [FILES src[=dest]...]
#                    [DIRECTORIES dir[=dest]...] [LEVEL n]
#                    [DEPS_FROM dir...] [ALLOW_MISSING dll...]
#                    [NO_TOOLCHAIN_RUNTIME]
#                    [ICON file.ico] [VERSION_INFO file] [MANIFEST file]
#                    [UAC level] [DPI_AWARE] [RUN_DIR template] [CACHE]
#                    [CACHE_NAME name]
#                    [PRODUCT_NAME text] [FILE_DESCRIPTION text] [COMPANY text]
#                    [COPYRIGHT text] [FILE_VERSION a.b.c.d]
#                    [PRODUCT_VERSION a.b.c.d] [ORIGINAL_FILENAME name]
#                    [INTERNAL_NAME name] [WINDOWED])
#
# Packs the application library <target> (its run_code is the program), or
# with EXE a program (an executable target or a prebuilt .exe file) that the
# launcher starts as it is, with the fixed ARGS before the user's own
# ({RUN_DIR} in them stands for the run directory), the variables of ENV
# set in the application's environment for either kind of entry (--env;
# {RUN_DIR} in a value too; a value with a ';' is split by CMake's lists),
# the files and the directory trees listed into <name>.exe in the current
# binary folder, each time the library or a listed file changes, or a file
# appears in or leaves a listed tree. <name> may equal <target>. The target
# that builds it is <name>_onefile and is part of ALL. WINDOWED packs it
# into the windowed launcher, for a GUI application: no console opens (the
# packer warns when an EXE's subsystem says otherwise).
#
# The DLLs that the packed DLLs import are taken from the DEPS_FROM folders
# and, unless NO_TOOLCHAIN_RUNTIME is given, from the compiler's own runtime
# folders (those of libstdc++-6.dll and libwinpthread-1.dll, as the compiler
# reports them with -print-file-name); a DLL that changes in those folders
# repacks the exe. ALLOW_MISSING names DLLs the target system provides
# itself. A FILES file, a DIRECTORIES folder or an identity file that does
# not exist is reported when CMake configures.
#
# The identity options are molber-pack build's: the icon, version record,
# manifest and run directory of the executable; files are taken from the
# current source folder and repack the executable when they change. CACHE
# is --cache: the payload is unpacked once into a checked per-user cache
# (RUN_DIR then names the cache's folder; CACHE_NAME, --cache-name, names
# the product's folder on purpose, to be shared by its versions).
#
# A build that is not cross-compiling, on Linux, packs a native Linux
# executable <name> (no .exe): APP is then a shared library exporting
# run_code (molber/app_linux.h), EXE a Linux program, and the shared objects
# they need come from DEPS_FROM and the system (WINDOWED and the identity
# options, which are the Windows launcher's, are refused).
#
# MOLBER_PACK_EXECUTABLE names the packer, MOLBER_LAUNCHER_STUB the launcher
# stub, MOLBER_LAUNCHER_WINDOWED_STUB the windowed one and
# MOLBER_LAUNCHER_LINUX_STUB the Linux one; each may be a path or, inside the
# project that builds them, a target.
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

# The folders of the compiler's runtime DLLs; empty for a compiler that
# knows none (it then prints the bare name back).
function(_molber_onefile_toolchain_runtime out_dirs)
  get_property(dirs GLOBAL PROPERTY _MOLBER_TOOLCHAIN_RUNTIME_DIRS SET)
  if(dirs)
    get_property(dirs GLOBAL PROPERTY _MOLBER_TOOLCHAIN_RUNTIME_DIRS)
    set(${out_dirs} "${dirs}" PARENT_SCOPE)
    return()
  endif()
  set(compiler "${CMAKE_CXX_COMPILER}")
  if(NOT compiler)
    set(compiler "${CMAKE_C_COMPILER}")
  endif()
  set(dirs)
  if(compiler)
    foreach(dll libstdc++-6.dll libwinpthread-1.dll)
      execute_process(COMMAND "${compiler}" -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
      if(NOT failed AND IS_ABSOLUTE "${path}" AND EXISTS "${path}")
        get_filename_component(dir "${path}" DIRECTORY)
        list(APPEND dirs "${dir}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES dirs)
  endif()
  set_property(GLOBAL PROPERTY _MOLBER_TOOLCHAIN_RUNTIME_DIRS "${dirs}")
  set(${out_dirs} "${dirs}" PARENT_SCOPE)
endfunction()

# Writes text to path only when it differs, so that the file's time tells
# when the set of packed files last changed.
function(_molber_onefile_write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

# The identity keywords: single values and the option each becomes.
set(_molber_onefile_identity_files ICON VERSION_INFO MANIFEST)
set(_molber_onefile_identity_values UAC RUN_DIR CACHE_NAME PRODUCT_NAME FILE_DESCRIPTION COMPANY COPYRIGHT FILE_VERSION
  PRODUCT_VERSION ORIGINAL_FILENAME INTERNAL_NAME)

# The molber-pack options for the identity keywords parsed into arg_*, and
# the files they read.
macro(_molber_onefile_identity out_options out_depends)
  set(${out_options})
  set(${out_depends})
  foreach(key IN LISTS _molber_onefile_identity_files _molber_onefile_identity_values)
    if(DEFINED arg_${key})
      string(TOLOWER "${key}" option)
      string(REPLACE "_" "-" option "${option}")
      set(value "${arg_${key}}")
      if(key IN_LIST _molber_onefile_identity_files)
        get_filename_component(value "${value}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        if(NOT EXISTS "${value}" OR IS_DIRECTORY "${value}")
          message(FATAL_ERROR "molber_add_onefile(${name}): the ${key} file '${value}' does not exist")
        endif()
        list(APPEND ${out_depends} "${value}")
      endif()
      list(APPEND ${out_options} "--${option}" "${value}")
    endif()
  endforeach()
  if(arg_DPI_AWARE)
    list(APPEND ${out_options} --dpi-aware)
  endif()
  if(arg_CACHE)
    list(APPEND ${out_options} --cache)
  endif()
endmacro()

function(molber_add_onefile name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_TOOLCHAIN_RUNTIME;DPI_AWARE;WINDOWED;CACHE"
    "APP;EXE;LEVEL;${_molber_onefile_identity_files};${_molber_onefile_identity_values}"
    "ARGS;ENV;FILES;DIRECTORIES;DEPS_FROM;ALLOW_MISSING")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "molber_add_onefile(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_APP AND arg_EXE)
    message(FATAL_ERROR "molber_add_onefile(${name}): APP and EXE exclude each other")
  endif()
  set(entry)
  set(entry_depends)
  if(arg_EXE)
    if(TARGET "${arg_EXE}")
      set(entry --exe "$<TARGET_FILE:${arg_EXE}>")
      set(entry_depends "${arg_EXE}")
    else()
      get_filename_component(exe "${arg_EXE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      set(entry --exe "${exe}")
      set(entry_depends "${exe}")
    endif()
    foreach(text IN LISTS arg_ARGS)
      list(APPEND entry --arg "${text}")
    endforeach()
  elseif(arg_APP AND TARGET "${arg_APP}")
    if(arg_ARGS)
      message(FATAL_ERROR "molber_add_onefile(${name}): ARGS go with EXE")
    endif()
    set(entry --app "$<TARGET_FILE:${arg_APP}>")
    set(entry_depends "${arg_APP}")
  else()
    message(FATAL_ERROR "molber_add_onefile(${name}): APP must name a library target (or EXE a program)")
  endif()
  foreach(setting IN LISTS arg_ENV)
    list(APPEND entry --env "${setting}")
  endforeach()
  _molber_onefile_tool(MOLBER_PACK_EXECUTABLE pack pack_depends)
  set(linux FALSE)
  if(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(linux TRUE)
  endif()
  if(linux)
    if(arg_WINDOWED)
      message(FATAL_ERROR "molber_add_onefile(${name}): WINDOWED is for the Windows launcher; this build packs for Linux")
    endif()
    _molber_onefile_tool(MOLBER_LAUNCHER_LINUX_STUB stub stub_depends)
    set(windowed)
    set(arg_NO_TOOLCHAIN_RUNTIME TRUE)
  elseif(arg_WINDOWED)
    _molber_onefile_tool(MOLBER_LAUNCHER_WINDOWED_STUB stub stub_depends)
    set(windowed --windowed)
  else()
    _molber_onefile_tool(MOLBER_LAUNCHER_STUB stub stub_depends)
    set(windowed)
  endif()

  set(adds)
  set(depends ${entry_depends} ${pack_depends} ${stub_depends})
  set(listed)
  foreach(item IN LISTS arg_FILES)
    _molber_onefile_source("${item}" source argument)
    if(NOT EXISTS "${source}" OR IS_DIRECTORY "${source}")
      message(FATAL_ERROR "molber_add_onefile(${name}): the FILES file '${source}' does not exist"
        " (a folder goes in DIRECTORIES)")
    endif()
    list(APPEND adds --add "${argument}")
    list(APPEND depends "${source}")
    string(APPEND listed "${argument}\n")
  endforeach()
  foreach(item IN LISTS arg_DIRECTORIES)
    _molber_onefile_source("${item}" source argument)
    if(NOT IS_DIRECTORY "${source}")
      message(FATAL_ERROR "molber_add_onefile(${name}): the DIRECTORIES folder '${source}' does not exist")
    endif()
    list(APPEND adds --add "${argument}")
    # New files in the tree are seen at the next configure.
    file(GLOB_RECURSE tree_files CONFIGURE_DEPENDS "${source}/*")
    list(APPEND depends ${tree_files})
    string(APPEND listed "${argument}\n")
    foreach(file IN LISTS tree_files)
      string(APPEND listed "  ${file}\n")
    endforeach()
  endforeach()
  set(deps_from ${arg_DEPS_FROM})
  if(NOT arg_NO_TOOLCHAIN_RUNTIME)
    _molber_onefile_toolchain_runtime(runtime_dirs)
    list(APPEND deps_from ${runtime_dirs})
  endif()
  # The packer picks from these folders the DLLs that the packed ones
  # import, which is known only once it has packed: the exe depends on every
  # DLL in them, a few more than it takes, so that a rebuilt runtime DLL
  # repacks it. A DLL that appears in a folder is seen at the next configure.
  foreach(dir IN LISTS deps_from)
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND adds --deps-from "${dir}")
    string(APPEND listed "--deps-from ${dir}\n")
    if(linux)
      file(GLOB dlls CONFIGURE_DEPENDS "${dir}/*.so" "${dir}/*.so.*")
    else()
      file(GLOB dlls CONFIGURE_DEPENDS "${dir}/*.dll" "${dir}/*.DLL")
    endif()
    list(APPEND depends ${dlls})
  endforeach()
  foreach(dll IN LISTS arg_ALLOW_MISSING)
    list(APPEND adds --allow-missing "${dll}")
    string(APPEND listed "--allow-missing ${dll}\n")
  endforeach()
  set(level)
  if(arg_LEVEL)
    set(level --level ${arg_LEVEL})
  endif()

  _molber_onefile_identity(identity identity_depends)
  list(APPEND depends ${identity_depends})

  # The files packed, as a file of their own: a file that leaves a tree
  # changes it, and the exe is packed again without that file.
  set(work "${CMAKE_CURRENT_BINARY_DIR}/molber_onefile")
  set(file_list "${work}/${name}.files")
  _molber_onefile_write_if_changed("${file_list}" "${listed}")
  list(APPEND depends "${file_list}")

  # The stamp stands for the exe wherever a dependency names it: CMake takes
  # a dependency on <bindir>/<name>.exe for one on the target <name>, so a
  # <name> equal to APP (myapp.dll beside myapp.exe) would never be packed.
  # (An EXE target of the same name would be overwritten: name it otherwise.)
  set(out_name "${name}.exe")
  if(linux)
    set(out_name "${name}")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${out_name}")
  set(stamp "${work}/${name}.packed")
  add_custom_command(OUTPUT "${out}" "${stamp}"
    COMMAND "${pack}" build ${entry} ${adds} ${level} ${windowed} ${identity} --stub "${stub}" --quiet
      -o "${out}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${depends}
    COMMENT "Packing ${out_name}"
    VERBATIM)
  add_custom_target(${name}_onefile ALL DEPENDS "${stamp}")
endfunction()
