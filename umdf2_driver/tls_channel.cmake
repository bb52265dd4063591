# The TLS channel to the sensor and the image key block, with the private
# image fetches that read through it (kivrel_driver_tls). The driver's
# CMakeLists includes this file and links the library into KivrelTouchFP.
add_library(kivrel_driver_tls STATIC
    ${CMAKE_CURRENT_LIST_DIR}/tls_channel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_key.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_fetch.cpp)
target_include_directories(kivrel_driver_tls PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kivrel_driver_tls PUBLIC kivrel_common_trace mbedtls::tls)
