# Installation: the library, the public header and what it includes, a CMake package and torvak.pc.
include(CMakePackageConfigHelpers)

# The library and the archives beneath it that it links: the Direct3D 12 layer (off Windows) and
# the support library. A program names torvak alone; pkg-config and the CMake package add them.
set(TORVAK_ARCHIVES torvak torvak_platform_support)
if(TARGET torvak_d3d12_layer)
    list(APPEND TORVAK_ARCHIVES torvak_d3d12_layer)
endif()
install(TARGETS ${TORVAK_ARCHIVES} EXPORT torvakTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/torvak)
if(TARGET torvak_d3d12_platform_headers)
    install(TARGETS torvak_d3d12_platform_headers EXPORT torvakTargets)
endif()
# glslang's libraries as one name, found again by the package's find_dependency(glslang).
install(TARGETS torvak_glslang EXPORT torvakTargets)

# With link-time optimisation the archive's objects are fat: the installed copy keeps only their
# ordinary code, or every link of a user's program would optimise the whole library again.
if(CMAKE_INTERPROCEDURAL_OPTIMIZATION AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    foreach(archive_target IN LISTS TORVAK_ARCHIVES)
        install(CODE "
            set(archive \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${archive_target}>\")
            execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.gnu.lto_*
                                    --remove-section=.gnu.debuglto_* \"\${archive}\"
                            RESULT_VARIABLE status)
            if(NOT status EQUAL 0)
                message(FATAL_ERROR \"Unable to remove the link-time code from \${archive}\")
            endif()")
    endforeach()
endif()

foreach(header IN LISTS TORVAK_PUBLIC_HEADERS)
    get_filename_component(dir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/src/${header}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/torvak/${dir})
endforeach()

# A game writes #include <torvak.h>; what it includes is found under the same root.
install(FILES ${PROJECT_SOURCE_DIR}/src/torvak/torvak.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/torvak)

install(EXPORT torvakTargets NAMESPACE torvak:: FILE torvakTargets.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/torvak)
configure_package_config_file(cmake/torvakConfig.cmake.in
    ${CMAKE_BINARY_DIR}/torvakConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/torvak)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/torvakConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/torvakConfig.cmake ${CMAKE_BINARY_DIR}/torvakConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/torvak)

# The prefix is found from the .pc file's own place, so an installed tree can be moved.
# The archives beneath torvak, in link order after it.
set(TORVAK_PC_OWN_LIBS "")
if(TARGET torvak_d3d12_layer)
    string(APPEND TORVAK_PC_OWN_LIBS " -ltorvak_d3d12_layer")
endif()
string(APPEND TORVAK_PC_OWN_LIBS " -ltorvak_platform_support")
file(RELATIVE_PATH TORVAK_PC_PREFIX_REL "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(cmake/torvak.pc.in ${CMAKE_BINARY_DIR}/torvak.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/torvak.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Shaders and fonts, for the installed data directory.
install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/shaders ${CMAKE_BINARY_DIR}/bin/assets
    DESTINATION ${CMAKE_INSTALL_DATADIR}/torvak)
