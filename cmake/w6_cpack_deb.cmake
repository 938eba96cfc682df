# Read by cpack before each package it makes (CPACK_PROJECT_CONFIG_FILE). For the Debian
# package: Depends from dpkg-shlibdeps over the binaries the package holds, as CPack's own
# run would give, but without its ldconfig calls in postinst and postrm (it adds them for any
# shared object under /usr/lib, and the plug-ins lie in folders the loader never searches).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
file(STRINGS ${CPACK_W6_BINARY_LIST} binaries)   # one per line; a line is empty for a part not built
list(FILTER binaries EXCLUDE REGEX "^$")
set(work ${CPACK_PACKAGE_DIRECTORY}/w6-shlibdeps)
file(MAKE_DIRECTORY ${work}/debian)
file(WRITE ${work}/debian/control "")   # dpkg-shlibdeps wants one, and reads nothing from it
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C dpkg-shlibdeps -O ${binaries}
                WORKING_DIRECTORY ${work}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${work})
if(NOT result EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps ${binaries}: ${result}\n${out}\n${err}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
