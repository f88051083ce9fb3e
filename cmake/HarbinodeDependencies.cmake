# The libraries the platform layer stands on, shared by the main build and the fuzz build.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# Links a platform library target with everything it needs.
function(harbinode_platform_dependencies target)
  target_compile_definitions(${target} PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_link_libraries(${target} PUBLIC nlohmann_json::nlohmann_json Threads::Threads OpenSSL::SSL OpenSSL::Crypto
    PRIVATE ICU::uc ICU::i18n CURL::libcurl PkgConfig::LIBSSH PkgConfig::LIBSECRET)
endfunction()
