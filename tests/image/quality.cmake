# Image quality and coverage: quantisation, coverage mask, dry and wet
# analysis, finger score, ridge-coherence quality and the API image steps.
kivrel_add_test(NAME image_quality_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/finger_coverage_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/finger_score_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ridge_quality_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/dry_wet_analysis_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/finger_quantisation_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/image_steps_test.cpp
    LIBS kivrel_ridge_patterns)
