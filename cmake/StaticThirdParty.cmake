# tdp_static_executable(NAME SRCS main.cc DEPS our_lib1 our_lib2 ...)
#
# An executable linked as the shipped plugin is: with TDP_STATIC_THIRD_PARTY=ON, gRPC, Protocol
# Buffers, Abseil, OpenSSL, c-ares, RE2 and zlib come from their static archives (the list that
# `pkg-config --static` gives for grpc++, protobuf and openssl), and libstdc++/libgcc are linked
# statically too. DEPS must name every library of ours the program needs (transitively): they
# are linked by file inside one archive group, never through their shared third-party
# dependencies. With the option OFF this is a plain tdp_executable.
function(tdp_static_executable name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  if(NOT TDP_STATIC_THIRD_PARTY)
    tdp_executable(${name} SRCS ${ARG_SRCS} DEPS ${ARG_DEPS})
    return()
  endif()
  if(NOT TDP_STATIC_THIRD_PARTY_ARCHIVES)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l grpc++ protobuf openssl
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(archives)
    set(system)
    foreach(flag IN LISTS flags)
      string(REGEX REPLACE "^-l" "" lib "${flag}")
      if(lib IN_LIST archives OR lib IN_LIST system)
        continue()
      endif()
      find_file(tdp_archive_${lib} lib${lib}.a PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib
                NO_DEFAULT_PATH)
      if(tdp_archive_${lib} AND NOT lib MATCHES "^(dl|pthread|m|rt|atomic|c)$")
        list(APPEND archives ${tdp_archive_${lib}})
      else()
        list(APPEND system -l${lib})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES archives)
    list(REMOVE_DUPLICATES system)
    set(TDP_STATIC_THIRD_PARTY_ARCHIVES "${archives}" CACHE INTERNAL "")
    set(TDP_STATIC_THIRD_PARTY_SYSTEM "${system}" CACHE INTERNAL "")
  endif()
  add_executable(${name} ${ARG_SRCS})
  target_compile_options(${name} PRIVATE ${TDP_WARNINGS})
  set(ours)
  foreach(dep IN LISTS ARG_DEPS)
    add_dependencies(${name} ${dep})
    target_include_directories(${name} PRIVATE
                               $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    list(APPEND ours $<TARGET_FILE:${dep}>)
  endforeach()
  # Third-party headers (the imported targets carry include paths only into compilation).
  target_include_directories(${name} PRIVATE
                             $<TARGET_PROPERTY:gRPC::grpc++,INTERFACE_INCLUDE_DIRECTORIES>
                             $<TARGET_PROPERTY:protobuf::libprotobuf,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(${name} PRIVATE -Wl,--start-group ${ours} ${TDP_STATIC_THIRD_PARTY_ARCHIVES}
                        -Wl,--end-group ${TDP_STATIC_THIRD_PARTY_SYSTEM} -pthread)
  target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()
