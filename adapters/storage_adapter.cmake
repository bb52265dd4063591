# The storage adapter of KivrelTouchEngine. Its sources are also an object
# library, so that the tests can call its slots directly (with the update
# thread's handle of their own).
add_library(kivrel_storage_adapter OBJECT ${CMAKE_CURRENT_LIST_DIR}/storage_adapter.cpp)
target_include_directories(kivrel_storage_adapter PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kivrel_storage_adapter PUBLIC kivrel_common kivrel_touch_codes)
target_sources(KivrelTouchEngine PRIVATE $<TARGET_OBJECTS:kivrel_storage_adapter>)
