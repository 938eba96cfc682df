# Writes one tool's man page from its own --help, at build time: help2man for the page, one
# section per subcommand from "<tool> <subcommand> --help", gzip as Debian ships man pages.
#   -DHELP2MAN=... -DTOOL=<built executable> -DNAME=<one-line description>
#   -DVERSION=<project version> -DOUTPUT=<page>.1.gz
#   -DBUILD_MODULE=<the module this build made> -DSOURCE_DIR=... -DBUILD_DIR=...
# The page describes the installed tool to its reader, not this build: defaults read as words.
get_filename_component(tool_dir ${TOOL} DIRECTORY)
get_filename_component(tool_name ${TOOL} NAME)
get_filename_component(work ${OUTPUT} DIRECTORY)
# HOME is "~" so a default under the reader's home prints as ~/.vst, whoever builds (the test
# command builds with a temporary HOME).
set(env ${CMAKE_COMMAND} -E env "PATH=${tool_dir}:$ENV{PATH}" "HOME=~")
# The build tree's tool falls back to the module this build made; the installed one uses the
# installed master first.
set(module_words "the installed master module, else the build tree's")
macro(describe_defaults text)
    if(NOT BUILD_MODULE STREQUAL "")
        string(REPLACE "(default ${BUILD_MODULE})" "(default: ${module_words})" ${text} "${${text}}")
        string(REPLACE "${BUILD_MODULE}" "${module_words}" ${text} "${${text}}")
    endif()
endmacro()

# Run by name on PATH, so the pages show "w6host", not the build folder.
execute_process(COMMAND ${env} ${tool_name} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${tool_name} --help failed: ${result}")
endif()
describe_defaults(help)

# The subcommands the tool lists under "Subcommands:", each with its own options.
string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" listing "${help}")
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${listing}")
set(include "[SUBCOMMANDS]\n")
foreach(name ${names})
    string(STRIP "${name}" name)
    execute_process(COMMAND ${env} ${tool_name} ${name} --help OUTPUT_VARIABLE text RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${tool_name} ${name} --help failed: ${result}")
    endif()
    describe_defaults(text)
    # Kept as the tool prints it: roff sees backslashes and leading dots as its own.
    string(REPLACE "\\" "\\e" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    string(APPEND include ".SS \"${tool_name} ${name}\"\n.nf\n${text}.fi\n")
endforeach()
file(WRITE ${work}/${tool_name}.h2m "${include}")

execute_process(
    COMMAND ${env} ${HELP2MAN} --no-info --no-discard-stderr --version-string=${VERSION}
            --name=${NAME} --section=1 --include=${work}/${tool_name}.h2m
            --output=${work}/${tool_name}.1 ${tool_name}
    RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "help2man ${tool_name}: ${result}\n${err}")
endif()
# help2man's own part comes from "<tool> --help" too. Nothing of the builder's machine may
# remain: its source and build trees, its home.
file(READ ${work}/${tool_name}.1 page)
describe_defaults(page)
set(leaks ${SOURCE_DIR} ${BUILD_DIR})
if(NOT "$ENV{HOME}" STREQUAL "" AND NOT "$ENV{HOME}" STREQUAL "/")
    list(APPEND leaks "$ENV{HOME}")
endif()
foreach(leak ${leaks})
    string(REPLACE "-" "\\-" escaped "${leak}")   # help2man writes a dash as \-
    string(FIND "${page}" "${leak}" at)
    string(FIND "${page}" "${escaped}" at_escaped)
    if(NOT at EQUAL -1 OR NOT at_escaped EQUAL -1)
        message(FATAL_ERROR "the man page of ${tool_name} names the builder's ${leak}: describe that default in words")
    endif()
endforeach()
file(WRITE ${work}/${tool_name}.1 "${page}")
execute_process(COMMAND gzip -9 -n -c ${work}/${tool_name}.1 OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${tool_name}.1: ${result}")
endif()
