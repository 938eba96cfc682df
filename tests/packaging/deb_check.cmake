# Builds the Debian package from this build tree, checks its file list and control fields
# with dpkg-deb, unpacks it with dpkg -x and runs the unpacked w6host on the unpacked
# module wrapping hexter, as a user's system would after installing the package.
#   -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch> -DVERSION=<project version>
#   -DVENDOR_VERSION=<the module's vendor version number>
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/out
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB debs ${WORK_DIR}/out/*.deb)
list(LENGTH debs count)
if(NOT result EQUAL 0 OR NOT count EQUAL 1)
    message(FATAL_ERROR "cpack -G DEB: ${result}, ${count} packages\n${out}\n${err}")
endif()
execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT debs MATCHES "/w6dssi_${VERSION}_${arch}\\.deb$")
    message(FATAL_ERROR "package named ${debs}, not w6dssi_${VERSION}_${arch}.deb")
endif()

# Exactly these files: the master copy where no host scans, nothing of the tests.
execute_process(COMMAND dpkg-deb --contents ${debs} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --contents: ${result}")
endif()
string(REGEX MATCHALL "\\./usr/[^\n]*[^/\n]\n" entries "${listing}")
set(files)
foreach(entry ${entries})
    string(STRIP "${entry}" entry)
    list(APPEND files "${entry}")
endforeach()
list(SORT files)
set(expected
    ./usr/bin/w6host
    ./usr/bin/w6wrap
    ./usr/lib/dssi/w6synth.so
    ./usr/lib/w6dssi/w6dssi-helper
    ./usr/lib/w6dssi/w6dssi.so
    ./usr/share/man/man1/w6host.1.gz
    ./usr/share/man/man1/w6wrap.1.gz)
if(NOT files STREQUAL expected)
    message(FATAL_ERROR "package files:\n${files}\nexpected:\n${expected}\n${listing}")
endif()

# Control fields: name and version from the project, dependencies worked out from the
# libraries the binaries link (the tools' audio file library among them).
foreach(field Package Version Depends)
    execute_process(COMMAND dpkg-deb --field ${debs} ${field} OUTPUT_VARIABLE ${field}
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
endforeach()
if(NOT Package STREQUAL "w6dssi" OR NOT Version STREQUAL "${VERSION}")
    message(FATAL_ERROR "package ${Package} ${Version}, expected w6dssi ${VERSION}")
endif()
foreach(dependency "libc6 \\(>= " "libstdc\\+\\+6 \\(>= " "libsndfile1 \\(>= ")
    if(NOT Depends MATCHES "(^|, )${dependency}")
        message(FATAL_ERROR "Depends lacks ${dependency}: ${Depends}")
    endif()
endforeach()

# Unpacked, the tools run on the module copy beside a .cfg naming hexter.
set(root ${WORK_DIR}/root)
execute_process(COMMAND dpkg -x ${debs} ${root} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg -x: ${result}")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/vst ${WORK_DIR}/home)
file(COPY_FILE ${root}/usr/lib/w6dssi/w6dssi.so ${WORK_DIR}/vst/hexter.so)
file(WRITE ${WORK_DIR}/vst/hexter.cfg "filename \"/usr/lib/dssi/hexter.so\"\nindex 0\n")
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env HOME=${WORK_DIR}/home XDG_CONFIG_HOME=${WORK_DIR}/home/.config
            XDG_DATA_HOME=${WORK_DIR}/home/.local/share
            ${root}/usr/bin/w6host info --json ${WORK_DIR}/vst/hexter.so
    RESULT_VARIABLE result OUTPUT_VARIABLE info ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "unpacked w6host info: ${result}\n${info}\n${err}")
endif()
string(JSON name GET "${info}" name)
string(JSON vendor_version GET "${info}" vendorVersion)
string(JSON parameters LENGTH "${info}" parameters)
string(JSON programs LENGTH "${info}" programs)
if(NOT name MATCHES "^hexter DX7" OR NOT vendor_version EQUAL VENDOR_VERSION OR parameters EQUAL 0
   OR programs EQUAL 0)
    message(FATAL_ERROR "unpacked module wrapping hexter: ${name}, vendor version ${vendor_version}, "
                        "${parameters} parameters, ${programs} programs\n${info}")
endif()

# The tools and their man pages carry the same version.
foreach(tool w6host w6wrap)
    execute_process(COMMAND ${root}/usr/bin/${tool} --version OUTPUT_VARIABLE version_line RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT version_line MATCHES "^${tool} ${VERSION}\n?$")
        message(FATAL_ERROR "unpacked ${tool} --version: ${result} '${version_line}', expected ${tool} ${VERSION}")
    endif()
    execute_process(COMMAND gzip -dc ${root}/usr/share/man/man1/${tool}.1.gz OUTPUT_VARIABLE page)
    string(TOUPPER ${tool} upper)
    if(NOT page MATCHES "\n\\.TH ${upper} \"1\" \"[^\"]*\" \"${tool} ${VERSION}\"")
        message(FATAL_ERROR "man page of ${tool} lacks its header with version ${VERSION}:\n${page}")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
