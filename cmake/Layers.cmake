# The build graph, as scripts/check_layers.py reads it.
#
# At the end of configuration every target of ours is written to ${PROJECT_BINARY_DIR}/layers.json:
# its type, folder, sources, the headers it declares (HDRS of tdp_library), its link
# dependencies (PRIVATE ones too, and those a program takes in by archive path), the objects it
# takes from other targets, and its rules. The check runs as the CTest test `layers` on that file,
# so what it enforces is what the build declares.
#
# Rules, as target properties:
#   TDP_FORBIDDEN_INCLUDES  include prefixes ("grpcpp/") the target's own files never include
#                           (set with tdp_forbid_includes)
#   TDP_TESTING             a test fixture: its files live in a `testing/` (or other test) folder
#                           and no shipped program links it (tdp_library ... TESTING)
#   TDP_SHIPPED             a shipped program: what it links is production code, which includes
#                           no test code (tdp_shipped)
# and as a folder property:
#   TDP_NOT_BUILT           sources of the folder that no target compiles (a test compiles them
#                           by its own command); the check reads nothing else about them

# tdp_forbid_includes(target prefix...): the target's own files never include these prefixes.
function(tdp_forbid_includes target)
  set_property(TARGET ${target} APPEND PROPERTY TDP_FORBIDDEN_INCLUDES ${ARGN})
endfunction()

# tdp_shipped(target...): executables that are shipped.
function(tdp_shipped)
  foreach(target IN LISTS ARGN)
    set_property(TARGET ${target} PROPERTY TDP_SHIPPED ON)
  endforeach()
endfunction()

function(_tdp_json_list out)
  set(items)
  foreach(item IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" item "${item}")
    string(REPLACE "\"" "\\\"" item "${item}")
    list(APPEND items "\"${item}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

function(_tdp_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tdp_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_tdp_collect_not_built dir out)
  get_property(files DIRECTORY ${dir} PROPERTY TDP_NOT_BUILT)
  set(result)
  foreach(f IN LISTS files)
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${dir})
    list(APPEND result ${abs})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tdp_collect_not_built(${sub} sub_files)
    list(APPEND result ${sub_files})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_tdp_get out target property)
  get_target_property(value ${target} ${property})
  if(NOT value)
    set(value)
  endif()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

function(_tdp_write_layer_graph)
  _tdp_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(entries)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    _tdp_get(sources ${t} SOURCES)
    _tdp_get(headers ${t} TDP_HEADERS)
    _tdp_get(interface ${t} INTERFACE_LINK_LIBRARIES)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      _tdp_get(links ${t} LINK_LIBRARIES)
    endif()
    _tdp_get(archived ${t} TDP_PLUGIN_DEPS)
    _tdp_get(forbidden ${t} TDP_FORBIDDEN_INCLUDES)
    _tdp_get(testing ${t} TDP_TESTING)
    _tdp_get(shipped ${t} TDP_SHIPPED)
    foreach(var sources headers interface links archived forbidden)
      _tdp_json_list(${var}_json ${${var}})
    endforeach()
    set(flags)
    if(testing)
      set(flags "\"testing\"")
    endif()
    if(shipped)
      set(flags "\"shipped\"")
    endif()
    list(APPEND entries
         "  \"${t}\": {\"type\": \"${type}\", \"dir\": \"${dir}\", \"sources\": ${sources_json}, \
\"headers\": ${headers_json}, \"links\": ${links_json}, \"interface\": ${interface_json}, \
\"archived\": ${archived_json}, \"forbidden\": ${forbidden_json}, \"flags\": [${flags}]}")
  endforeach()
  list(JOIN entries ",\n" body)
  _tdp_collect_not_built(${PROJECT_SOURCE_DIR} not_built)
  _tdp_json_list(not_built_json ${not_built})
  _tdp_json_list(root_json ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  file(WRITE ${PROJECT_BINARY_DIR}/layers.json
"{\"roots\": ${root_json},\n\"not_built\": ${not_built_json},\n\"targets\": {\n${body}\n}}\n")
endfunction()

# Called by the top-level CMakeLists.txt once every package has been added.
macro(tdp_record_layer_graph)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tdp_write_layer_graph)
endmacro()
