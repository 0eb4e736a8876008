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

# torvak_compile_vulkan_variant(<outputs-var> <file> <name> [<define>]): compiles one Vulkan GLSL
# file, with <define> set when given, to build/bin/shaders/vulkan/<name>.spv, checks it with
# spirv-val and appends the output to <outputs-var>.
function(torvak_compile_vulkan_variant outputs_var source name)
    set(define_flag "")
    if(ARGC GREATER 3)
        set(define_flag -D${ARGV3})
    endif()
    get_filename_component(path ${source} ABSOLUTE)
    set(out_dir ${CMAKE_BINARY_DIR}/bin/shaders/vulkan)
    set(output ${out_dir}/${name}.spv)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
        COMMAND ${GLSLANG_VALIDATOR} -V --target-env vulkan1.2 ${define_flag} ${path} -o ${output}
        COMMAND ${SPIRV_VAL} --target-env vulkan1.2 ${output}
        DEPENDS ${path}
        COMMENT "Compiling ${name} to SPIR-V"
        VERBATIM)
    set(${outputs_var} ${${outputs_var}} ${output} PARENT_SCOPE)
endfunction()

# torvak_compile_vulkan(<outputs-var> <file>...): compiles each Vulkan GLSL file to SPIR-V in
# build/bin/shaders/vulkan (<name>.spv) and checks the module with spirv-val.
function(torvak_compile_vulkan outputs_var)
    set(outputs "")
    foreach(source IN LISTS ARGN)
        get_filename_component(name ${source} NAME)
        torvak_compile_vulkan_variant(outputs ${source} ${name})
    endforeach()
    set(${outputs_var} ${outputs} PARENT_SCOPE)
endfunction()
