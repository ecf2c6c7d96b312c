# The build's identity, baked into ${PROJECT_BINARY_DIR}/gen/build_info.h: the project version
# (project(... VERSION ...)) and the commit the tree was configured from, as git names it
# (12 hexadecimal digits, "-dirty" when tracked files had changes), or "unknown" outside a
# checkout or without git. It is read when CMake configures the tree: a commit made later shows
# after the next configure run.
set(TDP_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE tdp_head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE tdp_head_rc ERROR_QUIET)
  if(tdp_head_rc EQUAL 0 AND tdp_head MATCHES "^[0-9a-f]+$")
    set(TDP_COMMIT ${tdp_head})
    execute_process(COMMAND ${GIT_EXECUTABLE} diff-index --quiet HEAD --
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    RESULT_VARIABLE tdp_dirty_rc OUTPUT_QUIET ERROR_QUIET)
    if(tdp_dirty_rc EQUAL 1)
      string(APPEND TDP_COMMIT "-dirty")
    endif()
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.h.in ${PROJECT_BINARY_DIR}/gen/build_info.h
               @ONLY)
