# liblo's headers, for the synth editors' OSC link. Only the headers: the module loads
# liblo itself when an editor opens, so a host without it never pays for it.
#   Liblo_FOUND, Liblo_INCLUDE_DIR, and the target Liblo::Headers.
find_path(Liblo_INCLUDE_DIR lo/lo.h)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Liblo REQUIRED_VARS Liblo_INCLUDE_DIR)
if(Liblo_FOUND AND NOT TARGET Liblo::Headers)
    add_library(Liblo::Headers INTERFACE IMPORTED)
    set_target_properties(Liblo::Headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${Liblo_INCLUDE_DIR})
endif()
mark_as_advanced(Liblo_INCLUDE_DIR)
