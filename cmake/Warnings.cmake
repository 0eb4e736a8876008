# Warnings for the project's own targets; third-party headers come in as system headers.
function(torvak_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    # A switch over an enum that misses a value fails every build: the format and mode switches
    # have no default, so a new value must get its case everywhere (-Werror includes it).
    if(TORVAK_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    else()
        target_compile_options(${target} PRIVATE -Werror=switch)
    endif()
endfunction()
