# Installs the build into a prefix and under DESTDIR, checks the files and that the
# installed w6wrap picks the installed module as its default.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install --prefix failed: ${result}")
endif()
foreach(file bin/w6host bin/w6wrap lib/w6dssi/w6dssi.so lib/dssi/w6synth.so)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "not installed: ${prefix}/${file}")
    endif()
endforeach()

if(EXISTS ${prefix}/lib/vst)
    message(FATAL_ERROR "installed into a folder hosts scan: ${prefix}/lib/vst")
endif()

execute_process(COMMAND ${prefix}/bin/w6wrap make ${prefix}/lib/dssi/w6synth.so --into ${WORK_DIR}/vst --dry-run
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "would make ${WORK_DIR}/vst/w6synth.so")
    message(FATAL_ERROR "installed w6wrap make --dry-run: ${result}\n${out}\n${err}")
endif()
if(NOT out MATCHES "a copy of ${prefix}/lib/w6dssi/w6dssi.so")
    message(FATAL_ERROR "installed w6wrap does not default to the installed module:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/stage
                        ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/w6
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install with DESTDIR failed: ${result}")
endif()
foreach(file bin/w6host bin/w6wrap lib/w6dssi/w6dssi.so lib/dssi/w6synth.so)
    if(NOT EXISTS ${WORK_DIR}/stage/opt/w6/${file})
        message(FATAL_ERROR "not staged under DESTDIR: ${file}")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
