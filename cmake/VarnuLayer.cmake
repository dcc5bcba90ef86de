# varnu_layer(<target>
#     FOLDERS <folder>...          sources (*.cpp, *.h) of these folders
#     [FILES <path without extension>...]   single files from other folders
#     [EXCLUDE <path without extension>...] files of FOLDERS left out
#     [PUBLIC <libraries>...] [PRIVATE <libraries>...])
#
# One layer of the program: a static library of the given sources. Its
# headers are linked into an include folder of the layer's own under the
# build folder, with their paths from the source root ("host/network/x.h"),
# and that folder is the only include folder the layer offers. A target sees
# the headers of the layers it links and no others, so an include of a
# header from a layer above does not compile.
function(varnu_layer name)
    cmake_parse_arguments(L "" "" "FOLDERS;FILES;EXCLUDE;PUBLIC;PRIVATE" ${ARGN})
    set(sources)
    foreach(folder IN LISTS L_FOLDERS)
        file(GLOB found CONFIGURE_DEPENDS
            "${PROJECT_SOURCE_DIR}/${folder}/*.cpp" "${PROJECT_SOURCE_DIR}/${folder}/*.h")
        list(APPEND sources ${found})
    endforeach()
    foreach(stem IN LISTS L_FILES)
        foreach(extension .cpp .h)
            if(EXISTS "${PROJECT_SOURCE_DIR}/${stem}${extension}")
                list(APPEND sources "${PROJECT_SOURCE_DIR}/${stem}${extension}")
            endif()
        endforeach()
    endforeach()
    foreach(stem IN LISTS L_EXCLUDE)
        list(REMOVE_ITEM sources "${PROJECT_SOURCE_DIR}/${stem}.cpp" "${PROJECT_SOURCE_DIR}/${stem}.h")
    endforeach()

    set(include_root "${CMAKE_BINARY_DIR}/layers/${name}")
    file(REMOVE_RECURSE "${include_root}")
    foreach(source IN LISTS sources)
        if(source MATCHES "\\.h$")
            file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
            get_filename_component(folder "${include_root}/${relative}" DIRECTORY)
            file(MAKE_DIRECTORY "${folder}")
            file(CREATE_LINK "${source}" "${include_root}/${relative}" SYMBOLIC)
        endif()
    endforeach()

    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${include_root}")
    target_compile_definitions(${name} PUBLIC QT_NO_KEYWORDS)
    target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE} varnu_warnings)
endfunction()
