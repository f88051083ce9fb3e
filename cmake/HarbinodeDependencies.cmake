# The libraries the platform layer stands on, shared by the main build and the fuzz build.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Links a platform library target with everything it needs. A program whose HARBINODE_STATIC_LINK property is
# on gets OpenSSL's, libsodium's and ICU's static archives instead (it must also link with -static); it may use neither
# libcurl, libssh nor libsecret, which have no static form here.
function(harbinode_platform_dependencies target)
  target_compile_definitions(${target} PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
  set(_static "$<BOOL:$<TARGET_PROPERTY:HARBINODE_STATIC_LINK>>")
  set(_dynamic "$<NOT:${_static}>")
  target_link_libraries(${target} PUBLIC nlohmann_json::nlohmann_json Threads::Threads
    "$<${_dynamic}:OpenSSL::SSL>" "$<${_dynamic}:OpenSSL::Crypto>"
    "$<${_static}:-l:libssl.a>" "$<${_static}:-l:libcrypto.a>"
    PRIVATE "$<${_dynamic}:PkgConfig::SODIUM>" "$<${_static}:-l:libsodium.a>"
    PRIVATE "$<${_dynamic}:ICU::uc>" "$<${_dynamic}:ICU::i18n>"
    "$<${_static}:-l:libicui18n.a>" "$<${_static}:-l:libicuuc.a>" "$<${_static}:-l:libicudata.a>"
    "$<${_dynamic}:CURL::libcurl>" "$<${_dynamic}:PkgConfig::LIBSSH>" "$<${_dynamic}:PkgConfig::LIBSECRET>")
  # OpenSSL and ICU headers still come from their targets.
  target_include_directories(${target} PRIVATE ${OPENSSL_INCLUDE_DIR} ${ICU_INCLUDE_DIRS} ${SODIUM_INCLUDE_DIRS})
endfunction()
