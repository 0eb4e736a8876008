# Build-time checks of the shader sources, so that a typo fails the build rather than a draw.

# torvak_check_glsl(<stamps-var> <file>...): validates each OpenGL GLSL file (stage from its
# extension) with glslangValidator and sets <stamps-var> to the stamp files to depend on.
function(torvak_check_glsl stamps_var)
    set(stamps "")
    foreach(source IN LISTS ARGN)
        get_filename_component(path ${source} ABSOLUTE)
        file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${path})
        set(stamp ${CMAKE_CURRENT_BINARY_DIR}/shader-checks/${relative}.checked)
        add_custom_command(
            OUTPUT ${stamp}
            COMMAND ${GLSLANG_VALIDATOR} ${path}
            COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
            DEPENDS ${path}
            COMMENT "Checking ${relative}"
            VERBATIM)
        list(APPEND stamps ${stamp})
    endforeach()
    set(${stamps_var} ${stamps} PARENT_SCOPE)
endfunction()
