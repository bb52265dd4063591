# Image conditioning: filters, orientation, SVD, pixel transforms, border
# extension and the block-spectrum presence test.
kivrel_add_test(NAME image_filter_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/filters_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/orientation_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/svd_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pixel_transforms_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/image_extend_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/block_presence_test.cpp
    LIBS kivrel_ridge_patterns)
