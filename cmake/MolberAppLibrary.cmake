# molber_add_app_library(<name> [SOURCES src...] [OBJECTS objlib...]
#                        [ENTRY function] [WMAIN] [ANSI] [LANGUAGE C|CXX]
#                        [RUN_CODE source])
#
# Builds the application library <name>.dll from an existing console
# program, for molber_add_onefile(... APP <name>):
#   SOURCES   the program's sources (those of its add_executable); they are
#             compiled for this library with main (wmain with WMAIN) defined
#             as ENTRY, so the executable built from them stays as it is;
#   OBJECTS   object libraries linked in as they are, with their usage
#             requirements; one that holds main must have it renamed and
#             name it as ENTRY;
#   ENTRY     the program's main under its new name (molber_program_main);
#   WMAIN     the program's main has the form int (int, wchar_t**);
#   ANSI      its narrow arguments are in the ANSI code page, not UTF-8;
#   LANGUAGE  the language of the source that defines ENTRY (C), which
#             decides the linkage of the entry's declaration;
#   RUN_CODE  a source that defines run_code itself (see
#             molber/main_adapter.h), in place of the one made here.
# Include directories, definitions and libraries the program needs are added
# to <name> as to any target.
include_guard(GLOBAL)

function(molber_add_app_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WMAIN;ANSI" "ENTRY;LANGUAGE;RUN_CODE" "SOURCES;OBJECTS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "molber_add_app_library(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES AND NOT arg_OBJECTS)
    message(FATAL_ERROR "molber_add_app_library(${name}): give the program's SOURCES or OBJECTS")
  endif()
  foreach(objects IN LISTS arg_OBJECTS)
    if(NOT TARGET "${objects}")
      message(FATAL_ERROR "molber_add_app_library(${name}): OBJECTS ${objects} is not a target")
    endif()
  endforeach()
  if(NOT arg_ENTRY)
    set(arg_ENTRY molber_program_main)
  endif()
  if(NOT arg_LANGUAGE)
    set(arg_LANGUAGE C)
  endif()

  if(arg_RUN_CODE)
    get_filename_component(entry_source "${arg_RUN_CODE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  else()
    set(entry_source "${CMAKE_CURRENT_BINARY_DIR}/${name}_run_code")
    if(arg_LANGUAGE STREQUAL "C")
      string(APPEND entry_source ".c")
    elseif(arg_LANGUAGE STREQUAL "CXX")
      string(APPEND entry_source ".cpp")
    else()
      message(FATAL_ERROR "molber_add_app_library(${name}): LANGUAGE is C or CXX, not ${arg_LANGUAGE}")
    endif()
    set(text "// Made by molber_add_app_library: the program's main as run_code.\n")
    if(arg_ANSI)
      string(APPEND text "#define MOLBER_MAIN_ANSI\n")
    endif()
    string(APPEND text "#include <molber/main_adapter.h>\n")
    if(arg_WMAIN)
      string(APPEND text "int ${arg_ENTRY}(int argc, wchar_t** argv);\nMOLBER_RUN_WMAIN(${arg_ENTRY})\n")
    else()
      string(APPEND text "int ${arg_ENTRY}(int argc, char** argv);\nMOLBER_RUN_MAIN(${arg_ENTRY})\n")
    endif()
    file(CONFIGURE OUTPUT "${entry_source}" CONTENT "${text}" @ONLY)
  endif()

  add_library(${name} SHARED "${entry_source}" ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  # Every source of the library, this entry's too, sees the program's main
  # under its new name; the objects are compiled apart and keep theirs.
  set(renamed main)
  if(arg_WMAIN)
    set(renamed wmain)
  endif()
  target_compile_definitions(${name} PRIVATE ${renamed}=${arg_ENTRY})
  if(arg_OBJECTS)
    target_link_libraries(${name} PRIVATE ${arg_OBJECTS})
  endif()
  if(TARGET Molber::app)
    target_link_libraries(${name} PRIVATE Molber::app)
  else()
    target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../include")
  endif()
endfunction()
