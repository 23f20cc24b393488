# Places a built module or program in TROVIK_DIST_DIR the way it ships: stripped, with its debug information
# beside it in NAME.debug, tied to it by a .gnu_debuglink section (gdb and the Windows debuggers that read
# DWARF find it there). The build folder keeps the unstripped file, which the tests use.
function(trovik_ship target)
    set(shipped ${TROVIK_DIST_DIR}/$<TARGET_FILE_NAME:${target}>)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${TROVIK_DIST_DIR}
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${shipped}.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded --add-gnu-debuglink=${shipped}.debug
                $<TARGET_FILE:${target}> ${shipped}
        VERBATIM)
endfunction()
