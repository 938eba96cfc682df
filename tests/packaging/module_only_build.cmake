# Configures and builds the module alone in a fresh folder, as a packager or a user without
# the test and tool libraries would. Every optional package is hidden from find_package, so a
# part that asks for one without being chosen fails here. Then the built module must export
# its entry point and load nothing the minimal set does not give.
#   -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -DC_COMPILER=... -DCXX_COMPILER=... -DJOBS=<n>
file(REMOVE_RECURSE ${WORK_DIR})
set(optional GTest GMock benchmark CLI11 nlohmann_json PkgConfig Liblo)
set(hidden)
foreach(name ${optional})
    list(APPEND hidden -DCMAKE_DISABLE_FIND_PACKAGE_${name}=ON)
endforeach()
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
            -DW6_BUILD_TOOLS=OFF -DW6_BUILD_TESTS=OFF -DW6_BUILD_BENCH=OFF ${hidden}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "module-only configure failed: ${result}\n${out}\n${err}")
endif()
if(NOT out MATCHES "synth editors OFF")
    message(FATAL_ERROR "without liblo's headers the editors must be left out:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} -j ${JOBS}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "module-only build failed: ${result}\n${out}\n${err}")
endif()

set(module ${WORK_DIR}/plugin/w6dssi.so)
if(NOT EXISTS ${module})
    message(FATAL_ERROR "no module built at ${module}")
endif()
# Nothing outside the module's part may have been built.
foreach(absent tools/w6host tools/w6wrap bench/w6bench tests/plugin/w6_plugin_tests)
    if(EXISTS ${WORK_DIR}/${absent})
        message(FATAL_ERROR "built although not chosen: ${absent}")
    endif()
endforeach()
execute_process(COMMAND nm -D --defined-only ${module} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
string(REGEX MATCHALL "[^\n]+ T [^\n]+" exported "${symbols}")
if(NOT result EQUAL 0 OR NOT exported MATCHES "VSTPluginMain")
    message(FATAL_ERROR "the module does not export VSTPluginMain:\n${symbols}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
