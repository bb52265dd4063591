# Checks that the matcher's folders depend on each other one way only: every
# include line of a matcher source names a header of its own folder, of a
# folder below it in matcher/layers.cmake, of the public header, or of
# something outside the matcher. An include that runs upward (and with it
# every circle between folders) fails the check, as does a folder that has no
# place in the order.
#
#   cmake -DMATCHER_DIR=<matcher source folder> -P check_layers.cmake
#
# With -DCOMPILE_COMMANDS=<compile_commands.json> -DLAYER_VIEWS=<the build's
# layer_views folder> it also checks what the build lets each source see: the
# include folders of its own and of lower layers, never a higher layer's nor
# the whole matcher folder.
cmake_policy(SET CMP0057 NEW) # if(IN_LIST)

include(${MATCHER_DIR}/layers.cmake)
# The public header (include/matcher/...) stands below every layer: any
# layer may include it, and it includes nothing of theirs.
set(order include ${KIVREL_MATCHER_LAYERS})

function(rank_of folder out)
    list(FIND order "${folder}" rank)
    set(${out} ${rank} PARENT_SCOPE)
endfunction()

# The matcher folder a header belongs to, or "" for anything outside the
# matcher. Relative paths are tried against the including file's folder first.
function(folder_of_include file header out)
    get_filename_component(dir "${MATCHER_DIR}/${file}" DIRECTORY)
    set(resolved "")
    if(EXISTS "${dir}/${header}")
        get_filename_component(resolved "${dir}/${header}" ABSOLUTE)
    else()
        string(REGEX MATCH "^[^/]+" first "${header}")
        if(first STREQUAL "matcher")
            set(${out} include PARENT_SCOPE)
            return()
        elseif(first IN_LIST KIVREL_MATCHER_LAYERS)
            set(resolved "${MATCHER_DIR}/${header}")
        elseif(EXISTS "${MATCHER_DIR}/${first}" AND IS_DIRECTORY "${MATCHER_DIR}/${first}")
            set(${out} "${first}" PARENT_SCOPE) # a matcher folder outside the order
            return()
        endif()
    endif()
    set(folder "")
    if(resolved)
        file(RELATIVE_PATH rel "${MATCHER_DIR}" "${resolved}")
        if(NOT rel MATCHES "^\\.\\./" AND rel MATCHES "/")
            string(REGEX MATCH "^[^/]+" folder "${rel}")
        endif()
    endif()
    set(${out} "${folder}" PARENT_SCOPE)
endfunction()

set(faults "")
set(checked 0)
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${MATCHER_DIR}"
    "${MATCHER_DIR}/*.h" "${MATCHER_DIR}/*.hpp" "${MATCHER_DIR}/*.inc" "${MATCHER_DIR}/*.c" "${MATCHER_DIR}/*.cc"
    "${MATCHER_DIR}/*.cpp")
list(SORT sources)
foreach(file IN LISTS sources)
    string(REGEX MATCH "^[^/]+" own "${file}")
    rank_of("${own}" own_rank)
    if(own_rank LESS 0)
        string(APPEND faults "  matcher/${file}: folder '${own}' has no place in matcher/layers.cmake\n")
        continue()
    endif()
    file(STRINGS "${MATCHER_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" header "${line}")
        folder_of_include("${file}" "${header}" folder)
        if(folder STREQUAL "")
            continue()
        endif()
        math(EXPR checked "${checked} + 1")
        rank_of("${folder}" rank)
        if(rank LESS 0)
            string(APPEND faults "  matcher/${file}: includes \"${header}\" of folder '${folder}', "
                                 "which has no place in matcher/layers.cmake\n")
        elseif(rank GREATER own_rank)
            string(APPEND faults "  matcher/${file}: includes \"${header}\": runs upward from '${own}' to '${folder}'\n")
        endif()
    endforeach()
endforeach()

# What the build lets each matcher source see.
set(sources_seen 0)
if(COMPILE_COMMANDS)
    file(READ "${COMPILE_COMMANDS}" json)
    string(JSON count LENGTH "${json}")
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        string(JSON source GET "${json}" ${i} file)
        if(NOT source MATCHES "^${MATCHER_DIR}/([^/]+)/")
            continue()
        endif()
        set(own "${CMAKE_MATCH_1}")
        rank_of("${own}" own_rank)
        string(JSON command GET "${json}" ${i} command)
        string(REGEX MATCHALL "-I[^ ]+" dirs "${command}")
        foreach(dir IN LISTS dirs)
            string(REGEX REPLACE "^-I" "" dir "${dir}")
            if(dir STREQUAL MATCHER_DIR)
                string(APPEND faults "  ${source}: compiled with the whole matcher folder on the include path\n")
                continue()
            endif()
            set(seen "")
            if(dir MATCHES "^${LAYER_VIEWS}/([^/]+)$")
                set(seen "${CMAKE_MATCH_1}")
            elseif(dir MATCHES "^${MATCHER_DIR}/([^/]+)$")
                set(seen "${CMAKE_MATCH_1}")
            endif()
            if(NOT seen STREQUAL "")
                rank_of("${seen}" rank)
                if(NOT seen STREQUAL "include" AND (rank LESS 0 OR rank GREATER own_rank))
                    string(APPEND faults "  ${source}: layer '${own}' can see the headers of '${seen}'\n")
                endif()
            endif()
        endforeach()
        math(EXPR sources_seen "${sources_seen} + 1")
    endforeach()
    if(sources_seen EQUAL 0)
        string(APPEND faults "  no matcher source found in ${COMPILE_COMMANDS}\n")
    endif()
endif()

if(faults)
    message(FATAL_ERROR "matcher layers (${order}) broken:\n${faults}")
endif()
message(STATUS "${checked} includes between matcher folders run downward; "
               "${sources_seen} compiled sources see only their own and lower layers")
