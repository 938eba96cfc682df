# Man pages for the tools and the Debian package. Included by the top level once every
# target exists.

# Man pages from the tools' own --help, so they cannot drift from the code. Sanitized
# builds ship nothing and skip them.
set(W6_MAN_PAGES)
if(W6_BUILD_TOOLS AND W6_SANITIZE STREQUAL "")
    find_program(W6_HELP2MAN help2man)
    if(W6_HELP2MAN)
        set(w6_man_names
            w6host "inspect, render and validate VST 2.4 modules"
            w6wrap "wrap DSSI synths as VST 2.4 instruments")
        while(w6_man_names)
            list(POP_FRONT w6_man_names tool description)
            set(page ${PROJECT_BINARY_DIR}/man/${tool}.1.gz)
            add_custom_command(OUTPUT ${page}
                COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${W6_HELP2MAN} -DTOOL=$<TARGET_FILE:${tool}>
                        -DNAME=${description} -DVERSION=${PROJECT_VERSION} -DOUTPUT=${page}
                        -DBUILD_MODULE=$<$<TARGET_EXISTS:w6dssi>:$<TARGET_FILE:w6dssi>>
                        -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                        -P ${PROJECT_SOURCE_DIR}/cmake/w6_man_page.cmake
                DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/w6_man_page.cmake
                COMMENT "Man page of ${tool}")
            list(APPEND W6_MAN_PAGES ${page})
        endwhile()
        file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
        add_custom_target(w6_man_pages ALL DEPENDS ${W6_MAN_PAGES})
        install(FILES ${W6_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    else()
        message(STATUS "w6dssi: no help2man, no man pages")
    endif()
endif()

# The licence and the history, where Debian keeps them for every package: the copyright
# file names the licences of what is compiled in from other projects' headers too.
set(W6_CHANGELOG ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${W6_CHANGELOG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${W6_CHANGELOG}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
    COMMENT "Changelog")
add_custom_target(w6_changelog ALL DEPENDS ${W6_CHANGELOG})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${W6_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack -G DEB: what cmake --install puts under the prefix, as /usr, with the library
# dependencies worked out by dpkg-shlibdeps from what the binaries link (w6_cpack_deb.cmake:
# CPack's own run of it would add ldconfig calls for the plug-ins, which lie in folders of
# their own that the loader never searches).
set(W6_PACKAGED_BINARIES)
foreach(target w6dssi w6synth w6host w6wrap_installed)
    list(APPEND W6_PACKAGED_BINARIES "$<$<TARGET_EXISTS:${target}>:$<TARGET_FILE:${target}>>")
endforeach()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/w6_packaged_binaries.txt CONTENT "$<JOIN:${W6_PACKAGED_BINARIES},\n>\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/w6_cpack_deb.cmake)
set(CPACK_W6_BINARY_LIST ${PROJECT_BINARY_DIR}/w6_packaged_binaries.txt)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME w6dssi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "w6dssi maintainers <maintainers@w6dssi.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DSSI soft synths as VST 2.4 instruments")
set(CPACK_PACKAGE_DESCRIPTION "A VST 2.4 instrument module that plays the DSSI synth named in a .cfg
file beside it. w6wrap makes one module copy and .cfg per installed DSSI
synth in a folder VST hosts scan; w6host inspects, renders and validates
VST 2.4 modules. Includes an example synth.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# The module opens the synths and (for editors) liblo and XCB at run time: no linker sees those.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "hexter, amsynth, whysynth, xsynth-dssi, fluidsynth-dssi")
if(W6_EDITOR_ENABLED)
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "liblo7, libxcb1")
endif()
include(CPack)
