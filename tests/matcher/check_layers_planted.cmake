# Shows that the layer check fails where it should: each case copies the
# matcher's sources, plants one include line that breaks the order, runs the
# check on the copy and expects it to fail and to name the fault. The clean
# copy must pass first, so a failing case cannot be a broken copy. A last case
# gives the check a compile command under which a layer sees a higher one.
#
#   cmake -DMATCHER_DIR=<matcher source folder> -DCHECK=<check_layers.cmake>
#         -DWORK_DIR=<scratch folder> -P check_layers_planted.cmake

# case name | file that gets the line | planted line | expected text of the failure
set(cases
    "upward include|base/alg_state.h|#include \"engine/alg_api.h\"|runs upward from 'base' to 'engine'"
    "upward through a relative path|image/filters.h|#include \"../features/keypoints.h\"|runs upward from 'image' to 'features'"
    "circle between two folders|features/keypoints.h|#include \"engine/quality_judge.h\"|runs upward from 'features' to 'engine'"
    "public header on an internal one|include/matcher/DllVxMatcher.h|#include \"base/alg_state.h\"|runs upward from 'include' to 'base'"
    "folder outside the order|extra/extra_step.cpp|#include \"base/alg_log.h\"|folder 'extra' has no place")

function(copy_matcher to)
    file(REMOVE_RECURSE "${to}")
    file(COPY "${MATCHER_DIR}/" DESTINATION "${to}" FILES_MATCHING
         PATTERN "*.h" PATTERN "*.hpp" PATTERN "*.inc" PATTERN "*.c" PATTERN "*.cc" PATTERN "*.cpp" PATTERN "layers.cmake")
endfunction()

function(run_check dir out_result out_text)
    execute_process(COMMAND "${CMAKE_COMMAND}" -DMATCHER_DIR=${dir} -P "${CHECK}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(${out_result} ${result} PARENT_SCOPE)
    set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

set(copy "${WORK_DIR}/matcher")
copy_matcher("${copy}")
run_check("${copy}" result text)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the unchanged copy fails the check:\n${text}")
endif()

foreach(row IN LISTS cases)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 target)
    list(GET fields 2 line)
    list(GET fields 3 expected)
    copy_matcher("${copy}")
    file(APPEND "${copy}/${target}" "\n${line}\n")
    run_check("${copy}" result text)
    if(result EQUAL 0)
        message(FATAL_ERROR "${name}: the check passed with '${line}' in ${target}")
    endif()
    string(FIND "${text}" "${expected}" at)
    if(at LESS 0)
        message(FATAL_ERROR "${name}: the check failed without naming '${expected}':\n${text}")
    endif()
    message(STATUS "${name}: refused")
endforeach()

# A build that lets a layer see a higher layer's headers.
copy_matcher("${copy}")
set(views "${WORK_DIR}/layer_views")
file(WRITE "${WORK_DIR}/compile_commands.json"
     "[{\"directory\": \"${WORK_DIR}\", \"file\": \"${copy}/base/numeric.cpp\",
        \"command\": \"c++ -I${views}/base -I${views}/engine -c ${copy}/base/numeric.cpp\"}]")
execute_process(COMMAND "${CMAKE_COMMAND}" -DMATCHER_DIR=${copy} -DCOMPILE_COMMANDS=${WORK_DIR}/compile_commands.json
                        -DLAYER_VIEWS=${views} -P "${CHECK}"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${out}${err}" "layer 'base' can see the headers of 'engine'" at)
if(result EQUAL 0 OR at LESS 0)
    message(FATAL_ERROR "a base source that sees the engine's headers was not refused:\n${out}${err}")
endif()
message(STATUS "include folder of a higher layer: refused")
file(REMOVE_RECURSE "${copy}")
