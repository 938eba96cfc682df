# The tracked C and C++ sources must be as the root .clang-format writes them.
#   -DSOURCE_DIR=<tree> -DCLANG_FORMAT=<clang-format or empty> -DGIT=<git or empty>
# Outside a git checkout (a source tarball) there is no list of tracked files: skipped.
if(NOT GIT)
    message("format check skipped: no git")
    return()
endif()
# Only the tree's own checkout: a tarball unpacked inside another repository is not one.
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                RESULT_VARIABLE result OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
file(REAL_PATH "${SOURCE_DIR}" source)
if(result EQUAL 0)
    file(REAL_PATH "${top}" top)
endif()
if(NOT result EQUAL 0 OR NOT top STREQUAL source)
    message("format check skipped: ${SOURCE_DIR} is not a git checkout")
    return()
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} -c core.quotePath=false ls-files -- *.c *.cc *.cpp *.h *.hpp
                RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_QUIET)
if(NOT result EQUAL 0)
    message("format check skipped: ${SOURCE_DIR} is not a git checkout")
    return()
endif()
if(NOT CLANG_FORMAT)
    message(FATAL_ERROR "clang-format not found (Debian package clang-format)")
endif()
string(REPLACE "\n" ";" listing "${listing}")
set(files)
foreach(file IN LISTS listing)
    # A tracked file deleted in the working tree is not this check's business.
    if(NOT file STREQUAL "" AND EXISTS ${SOURCE_DIR}/${file})
        list(APPEND files ${file})
    endif()
endforeach()
if(NOT files)
    message(FATAL_ERROR "no tracked C or C++ sources found in ${SOURCE_DIR}")
endif()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files} WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "not formatted (run clang-format -i on these files):\n${err}")
endif()
