# tdp_plugin_executable(NAME SRCS main.cc DEPS lib1 lib2 ...)
#
# The shipped plugin executable. With TDP_STATIC_THIRD_PARTY=ON (the default) gRPC, Protocol
# Buffers, Abseil and their companions (c-ares, RE2, upb, address_sorting, gpr) come from their
# static archives, as listed by `pkg-config --static --libs grpc++ protobuf`, and so do LZ4 and
# Snappy. OpenSSL, libcurl, zlib and the C and C++ runtimes stay shared: libcurl loads the
# shared OpenSSL, and a second, static copy in the same process would not share its state.
# With the option OFF the executable links like any other program of ours.
#
# DEPS are our own targets, as for tdp_executable. Their transitive link dependencies are
# collected when the whole project has been read (every package is defined by then), so the
# helper can be used from any package.
function(tdp_plugin_executable name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  tdp_warnings(${name})
  if(NOT TDP_STATIC_THIRD_PARTY)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    return()
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    target_include_directories(${name} PRIVATE
                               $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    add_dependencies(${name} ${dep})
  endforeach()
  # Arguments of a deferred call are expanded when it runs, so bake the values in now.
  set_property(TARGET ${name} PROPERTY TDP_PLUGIN_DEPS ${ARG_DEPS})
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _tdp_plugin_link [[${name}]])")
endfunction()

# Walks the link dependencies of `item`, appending our archives to `ours_var` and the
# third-party items that stay shared to `shared_var`.
function(_tdp_plugin_walk item ours_var shared_var seen_var)
  set(ours ${${ours_var}})
  set(shared ${${shared_var}})
  set(seen ${${seen_var}})
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
  if(item STREQUAL "" OR item IN_LIST seen)
    return()
  endif()
  list(APPEND seen ${item})
  if(TARGET ${item})
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    if(imported)
      if(item MATCHES "^(gRPC|protobuf|absl)::" OR item MATCHES "^nlohmann_json::")
        # static archives below, or header-only
      elseif(item STREQUAL "PkgConfig::LZ4")
        list(APPEND ours /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/liblz4.a)
      elseif(item STREQUAL "Snappy::snappy")
        list(APPEND ours /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libsnappy.a)
      else()
        list(APPEND shared ${item})  # OpenSSL, libcurl, zlib, threads
      endif()
    else()
      if(type STREQUAL "STATIC_LIBRARY")
        list(APPEND ours $<TARGET_FILE:${item}>)
      endif()
      get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
      if(deps)
        foreach(d IN LISTS deps)
          _tdp_plugin_walk("${d}" ours shared seen)
        endforeach()
      endif()
    endif()
  elseif(item MATCHES "^-" OR NOT item MATCHES "^\\$<")
    list(APPEND shared ${item})  # -lresolv and the like
  endif()
  set(${ours_var} ${ours} PARENT_SCOPE)
  set(${shared_var} ${shared} PARENT_SCOPE)
  set(${seen_var} ${seen} PARENT_SCOPE)
endfunction()

function(_tdp_plugin_link name)
  set(ours)
  set(shared)
  set(seen)
  get_target_property(deps ${name} TDP_PLUGIN_DEPS)
  if(NOT deps)
    set(deps)
  endif()
  foreach(dep IN LISTS deps)
    _tdp_plugin_walk(${dep} ours shared seen)
  endforeach()
  # Computed once per configure run (a global property, not the cache, so a changed rule never
  # meets a stale list).
  get_property(have GLOBAL PROPERTY TDP_PLUGIN_STATIC_ARCHIVES SET)
  if(NOT have)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l grpc++ protobuf
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(archives)
    set(system)
    foreach(flag IN LISTS flags)
      string(REGEX REPLACE "^-l" "" lib "${flag}")
      if(lib MATCHES "^(ssl|crypto|z|curl)$")
        list(APPEND system -l${lib})  # stay shared, see above
        continue()
      endif()
      set(archive /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lib${lib}.a)
      if(EXISTS ${archive} AND NOT lib MATCHES "^(dl|pthread|m|rt|atomic|c)$")
        list(APPEND archives ${archive})
      else()
        list(APPEND system -l${lib})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES archives)
    list(REMOVE_DUPLICATES system)
    set_property(GLOBAL PROPERTY TDP_PLUGIN_STATIC_ARCHIVES "${archives}")
    set_property(GLOBAL PROPERTY TDP_PLUGIN_SYSTEM_LIBS "${system}")
  endif()
  get_property(archives GLOBAL PROPERTY TDP_PLUGIN_STATIC_ARCHIVES)
  get_property(system GLOBAL PROPERTY TDP_PLUGIN_SYSTEM_LIBS)
  list(REMOVE_DUPLICATES shared)
  target_link_libraries(${name} PRIVATE -Wl,--start-group ${ours} ${archives} -Wl,--end-group
                        ${shared} ${system} Threads::Threads)
endfunction()
