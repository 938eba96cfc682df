# Builds the Debian package from this build tree, checks its file list and control fields
# with dpkg-deb and the whole package with lintian, unpacks it with dpkg -x, makes sure no
# installed file names the builder's trees or temporary folders, and runs the unpacked
# w6host on the unpacked module wrapping hexter, as a user's system would after installing
# the package.
#   -DSOURCE_DIR=<source tree> -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch>
#   -DVERSION=<project version> -DVENDOR_VERSION=<the module's vendor version number>
# lintian and hexter come from the test set of Debian packages: the test command installs
# them and fails without them (W6_TEST_PACKAGES=required); elsewhere their parts are left
# out and the test reports itself skipped.
set(skipped)
macro(need_installed what)
    if("$ENV{W6_TEST_PACKAGES}" STREQUAL "required")
        message(FATAL_ERROR "${what} is missing: run scripts/bootstrap.sh test")
    endif()
    list(APPEND skipped "${what}")
endmacro()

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

# Exactly these files: the master copy where no host scans, the shell where they do, nothing
# of the tests.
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
    ./usr/lib/vst/w6dssi-synths.cfg
    ./usr/lib/vst/w6dssi-synths.so
    ./usr/lib/w6dssi/w6dssi-helper
    ./usr/lib/w6dssi/w6dssi.so
    ./usr/share/doc/w6dssi/changelog.gz
    ./usr/share/doc/w6dssi/copyright
    ./usr/share/man/man1/w6host.1.gz
    ./usr/share/man/man1/w6wrap.1.gz)
if(NOT files STREQUAL expected)
    message(FATAL_ERROR "package files:\n${files}\nexpected:\n${expected}\n${listing}")
endif()

# No maintainer scripts: nothing to do at install time (the plug-ins lie in folders of their
# own, so the loader's cache has nothing to learn).
execute_process(COMMAND dpkg-deb --info ${debs} OUTPUT_VARIABLE info_text)
if(info_text MATCHES "(preinst|postinst|prerm|postrm)")
    message(FATAL_ERROR "the package has maintainer scripts:\n${info_text}")
endif()

# lintian as Debian's archive would run it: no error, no warning.
find_program(LINTIAN lintian)
if(LINTIAN)
    execute_process(COMMAND ${LINTIAN} --fail-on error,warning ${debs}
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "lintian: ${result}\n${out}\n${err}")
    endif()
else()
    need_installed("lintian")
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
# Nothing installed names the builder's machine: its source and build trees, its home (the
# test command's is a temporary folder), a folder mktemp made. Man pages and the changelog
# are read unpacked, binaries by their strings.
set(leaks ${SOURCE_DIR} ${BUILD_DIR})
if(NOT "$ENV{HOME}" STREQUAL "" AND NOT "$ENV{HOME}" STREQUAL "/")
    list(APPEND leaks "$ENV{HOME}")
endif()
foreach(file ${files})
    set(path ${root}/${file})
    if(path MATCHES "\\.gz$")
        execute_process(COMMAND gzip -dc ${path} OUTPUT_VARIABLE text RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "gzip -dc ${file}: ${result}")
        endif()
        string(REPLACE "\\-" "-" text "${text}")   # man pages write a dash as \-
    else()
        file(STRINGS ${path} text)
    endif()
    foreach(leak ${leaks})
        string(FIND "${text}" "${leak}" at)
        if(NOT at EQUAL -1)
            message(FATAL_ERROR "${file} names ${leak}")
        endif()
    endforeach()
    if(text MATCHES "/tmp/tmp\\.[A-Za-z0-9]+")
        message(FATAL_ERROR "${file} names a temporary folder: ${CMAKE_MATCH_0}")
    endif()
endforeach()

# The changelog's latest entry is this version.
execute_process(COMMAND gzip -dc ${root}/usr/share/doc/w6dssi/changelog.gz OUTPUT_VARIABLE changelog)
if(NOT changelog MATCHES "^w6dssi \\(${VERSION}\\) ")
    message(FATAL_ERROR "the changelog's latest entry is not ${VERSION}: add one to cmake/debian/changelog")
endif()

if(NOT EXISTS /usr/lib/dssi/hexter.so)
    need_installed("/usr/lib/dssi/hexter.so")
    file(REMOVE_RECURSE ${WORK_DIR})
    message("w6_debian_package: skipped (${skipped} not installed)")
    return()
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

# The unpacked shell lists hexter among the synths on the DSSI path.
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env HOME=${WORK_DIR}/home DSSI_PATH=/usr/lib/dssi
            ${root}/usr/bin/w6host info ${root}/usr/lib/vst/w6dssi-synths.so
    RESULT_VARIABLE result OUTPUT_VARIABLE info ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT info MATCHES "\n  0x[0-9a-f]+ '[^']*'  hexter DX7")
    message(FATAL_ERROR "unpacked shell does not list hexter: ${result}\n${info}\n${err}")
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
if(skipped)
    message("w6_debian_package: skipped (${skipped} not installed)")
endif()
