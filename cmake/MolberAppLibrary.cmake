# molber_add_app_library(<name> [SOURCES src...] [OBJECTS objlib...]
#                        [ENTRY function] [WMAIN] [UTF8] [ANSI]
#                        [LANGUAGE C|CXX] [RUN_CODE source])
#
# Builds the application library <name>.dll from an existing console
# program, for molber_add_onefile(... APP <name>):
#   SOURCES   the program's sources (those of its add_executable), compiled
#             again for this library; the executable built from them stays
#             as it is;
#   OBJECTS   object libraries linked in as they are, with their usage
#             requirements; one of them may hold main;
#   ENTRY     a new name for the program's main (wmain with WMAIN): SOURCES
#             are then compiled with main defined as ENTRY, and ENTRY is
#             what a RUN_CODE calls. Without it main keeps its name, and its
#             implicit "return 0" at the closing brace;
#   WMAIN     the program's entry is a wmain;
#   UTF8      its narrow arguments are UTF-8, not the ANSI code page that a
#             plain build's main gets; ANSI, the default, is accepted too;
#   LANGUAGE  the language of the generated run_code (default C when the
#             project has C enabled, else CXX);
#   RUN_CODE  a source that defines run_code itself (see
#             molber/main_adapter.h), in place of the one made here.
# main (or wmain) may take any of its forms, in C or C++.
# Include directories, definitions and libraries the program needs are added
# to <name> as to any target.
include_guard(GLOBAL)

function(molber_add_app_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WMAIN;ANSI;UTF8" "ENTRY;LANGUAGE;RUN_CODE" "SOURCES;OBJECTS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "molber_add_app_library(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES AND NOT arg_OBJECTS)
    message(FATAL_ERROR "molber_add_app_library(${name}): give the program's SOURCES or OBJECTS")
  endif()
  if(arg_ANSI AND arg_UTF8)
    message(FATAL_ERROR "molber_add_app_library(${name}): ANSI and UTF8 exclude each other")
  endif()
  foreach(objects IN LISTS arg_OBJECTS)
    if(NOT TARGET "${objects}")
      message(FATAL_ERROR "molber_add_app_library(${name}): OBJECTS ${objects} is not a target")
    endif()
  endforeach()
  set(renamed main)
  if(arg_WMAIN)
    set(renamed wmain)
  endif()
  set(entry "${arg_ENTRY}")
  if(NOT entry)
    set(entry ${renamed})
  endif()
  if(NOT arg_LANGUAGE)
    get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    if("C" IN_LIST languages)
      set(arg_LANGUAGE C)
    else()
      set(arg_LANGUAGE CXX)
    endif()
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
    # The program's entry is reached by its symbol, whatever its form and
    # its source's language: a C++ main has no mangled name, and a renamed
    # C++ one gets the plain name from molber/main_entry.h.
    set(text "// Made by molber_add_app_library: the program's ${renamed} as run_code.\n")
    string(APPEND text "#include <molber/main_adapter.h>\n")
    string(APPEND text "#define MOLBER_ENTRY_TEXT_(x) #x\n#define MOLBER_ENTRY_TEXT(x) MOLBER_ENTRY_TEXT_(x)\n")
    set(label "MOLBER_ENTRY_TEXT(__USER_LABEL_PREFIX__) \"${entry}\"")
    if(arg_WMAIN)
      string(APPEND text "MOLBER_EXTERN_C int molber_program_entry(int argc, wchar_t** argv, wchar_t** envp)"
        " __asm__(${label});\nMOLBER_RUN_WMAIN(molber_program_entry)\n")
    else()
      string(APPEND text "MOLBER_EXTERN_C int molber_program_entry(int argc, char** argv, char** envp)"
        " __asm__(${label});\nMOLBER_RUN_MAIN(molber_program_entry)\n")
    endif()
    file(CONFIGURE OUTPUT "${entry_source}" CONTENT "${text}" @ONLY)
  endif()

  add_library(${name} SHARED "${entry_source}" ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  if(arg_ENTRY)
    # The program's sources see its main under the new name; the objects
    # are compiled apart and keep theirs.
    target_compile_definitions(${name} PRIVATE ${renamed}=${arg_ENTRY})
    if(arg_WMAIN)
      target_compile_definitions(${name} PRIVATE MOLBER_MAIN_ENTRY_WIDE)
    endif()
    target_compile_options(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include molber/main_entry.h>")
  endif()
  if(arg_UTF8)
    target_compile_definitions(${name} PRIVATE MOLBER_MAIN_UTF8)
  endif()
  if(arg_OBJECTS)
    target_link_libraries(${name} PRIVATE ${arg_OBJECTS})
  endif()
  if(TARGET Molber::app)
    target_link_libraries(${name} PRIVATE Molber::app)
  else()
    target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../include")
  endif()
endfunction()
