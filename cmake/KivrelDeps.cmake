# Third-party libraries, all from Debian's packages (scripts/setup.sh).
find_package(Threads REQUIRED)
# The tools' command lines (header only).
find_package(CLI11 REQUIRED)

find_path(MBEDTLS_INCLUDE_DIR mbedtls/gcm.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
find_library(MBEDTLS_LIBRARY mbedtls REQUIRED)
find_library(MBEDX509_LIBRARY mbedx509 REQUIRED)

add_library(mbedtls::crypto UNKNOWN IMPORTED)
set_target_properties(mbedtls::crypto PROPERTIES
    IMPORTED_LOCATION ${MBEDCRYPTO_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR})
add_library(mbedtls::tls UNKNOWN IMPORTED)
set_target_properties(mbedtls::tls PROPERTIES
    IMPORTED_LOCATION ${MBEDTLS_LIBRARY}
    INTERFACE_LINK_LIBRARIES "${MBEDX509_LIBRARY};mbedtls::crypto")

# The tools' kit (tools/kit): nothing that ships links these.
find_package(nlohmann_json 3 REQUIRED)
find_package(PNG REQUIRED)
find_package(Freetype REQUIRED)
find_package(Boost 1.74 REQUIRED) # Boost.Math, header-only
