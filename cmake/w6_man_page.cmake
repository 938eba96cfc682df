# Writes one tool's man page from its own --help, at build time: help2man for the page, one
# section per subcommand from "<tool> <subcommand> --help", gzip as Debian ships man pages.
#   -DHELP2MAN=... -DTOOL=<built executable> -DNAME=<one-line description>
#   -DVERSION=<project version> -DOUTPUT=<page>.1.gz
get_filename_component(tool_dir ${TOOL} DIRECTORY)
get_filename_component(tool_name ${TOOL} NAME)
get_filename_component(work ${OUTPUT} DIRECTORY)
set(env ${CMAKE_COMMAND} -E env "PATH=${tool_dir}:$ENV{PATH}")

# Run by name on PATH, so the pages show "w6host", not the build folder.
execute_process(COMMAND ${env} ${tool_name} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${tool_name} --help failed: ${result}")
endif()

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
execute_process(COMMAND gzip -9 -n -c ${work}/${tool_name}.1 OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${tool_name}.1: ${result}")
endif()
