# The app and the desktop half of the platform layer. Only these targets see Qt, espeak-ng, pcaudio, qpdf and xcb;
# the agent and the command line never link them.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui DBus Network Widgets Test)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(ESPEAK_NG REQUIRED IMPORTED_TARGET espeak-ng)
pkg_check_modules(LIBQPDF REQUIRED IMPORTED_TARGET libqpdf)
find_library(PCAUDIO_LIBRARY pcaudio REQUIRED)
find_path(PCAUDIO_INCLUDE_DIR pcaudiolib/audio.h REQUIRED)

file(GLOB _desktop_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Sources/HarbinodePlatform/Desktop/*.cpp)
add_library(HarbinodePlatformDesktop STATIC ${_desktop_sources})
set_target_properties(HarbinodePlatformDesktop PROPERTIES AUTOMOC ON)
target_include_directories(HarbinodePlatformDesktop PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/Sources
  PRIVATE ${PCAUDIO_INCLUDE_DIR})
target_link_libraries(HarbinodePlatformDesktop PUBLIC HarbinodePlatform Qt6::Core
  PRIVATE Qt6::DBus Qt6::Network PkgConfig::ESPEAK_NG PkgConfig::LIBQPDF PkgConfig::XCB ${PCAUDIO_LIBRARY})

# The app's models, services and widgets; the program is this library plus a thin main.cpp.
file(GLOB_RECURSE _app_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Sources/HarbinodeApp/*.cpp)
list(FILTER _app_sources EXCLUDE REGEX "/Sources/HarbinodeApp/main\\.cpp$")
add_library(HarbinodeAppLibrary STATIC ${_app_sources})
set_target_properties(HarbinodeAppLibrary PROPERTIES AUTOMOC ON)
target_include_directories(HarbinodeAppLibrary PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/Sources)
target_link_libraries(HarbinodeAppLibrary PUBLIC HarbinodeCore HarbinodePlatformDesktop
  Qt6::Core Qt6::Gui Qt6::Widgets)
target_compile_definitions(HarbinodeAppLibrary PUBLIC QT_NO_KEYWORDS)
add_executable(HarbinodeApp ${CMAKE_CURRENT_SOURCE_DIR}/Sources/HarbinodeApp/main.cpp)
target_link_libraries(HarbinodeApp PRIVATE HarbinodeAppLibrary)
harbinode_precompile(HarbinodeAppLibrary HEADERS ${HARBINODE_PCH_CORE} ${HARBINODE_PCH_QT})
harbinode_unity(HarbinodeAppLibrary)
harbinode_unity(HarbinodePlatformDesktop)
target_compile_definitions(HarbinodePlatformDesktop PRIVATE QT_NO_KEYWORDS POINTERHOLDER_TRANSITION=4)

if(HARBINODE_TESTS)
  # Fixtures that speak D-Bus or need Qt's event loop: private buses, fake servers, the Qt test main.
  file(GLOB _desktop_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Tests/Support/Desktop/*.cpp)
  # Each test program compiles the Qt test main itself: the app's starts a widgets application.
  list(FILTER _desktop_support EXCLUDE REGEX "/QtTestMain\\.cpp$")
  add_library(HarbinodeDesktopTestSupport STATIC ${_desktop_support})
  target_include_directories(HarbinodeDesktopTestSupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/Tests)
  target_link_libraries(HarbinodeDesktopTestSupport PUBLIC HarbinodeTestSupport HarbinodePlatformDesktop
    Qt6::Core Qt6::Gui Qt6::DBus GTest::gtest)
  target_compile_definitions(HarbinodeDesktopTestSupport PUBLIC QT_NO_KEYWORDS)

  # One test program per module; GoogleTest's discovery keeps every test visible to CTest.
  foreach(module HarbinodePlatformDesktop HarbinodeApp)
    file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Tests/${module}Tests/*Tests.cpp)
    add_executable(${module}Tests ${_tests} ${CMAKE_CURRENT_SOURCE_DIR}/Tests/Support/Desktop/QtTestMain.cpp)
    target_link_libraries(${module}Tests PRIVATE HarbinodeDesktopTestSupport)
    target_compile_definitions(${module}Tests PRIVATE
      HARBINODE_BINARY_DIR="${CMAKE_BINARY_DIR}"
      HARBINODE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${module}Tests DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endforeach()
  target_link_libraries(HarbinodeAppTests PRIVATE HarbinodeAppLibrary Qt6::Test)
  harbinode_precompile(HarbinodeAppTests HEADERS ${HARBINODE_PCH_CORE} ${HARBINODE_PCH_TESTS} ${HARBINODE_PCH_QT})
  harbinode_unity(HarbinodeAppTests)
  harbinode_unity(HarbinodePlatformDesktopTests)
  harbinode_unity(HarbinodeDesktopTestSupport)
  # The desktop smoke test starts the built app under Xvfb.
  target_compile_definitions(HarbinodeAppTests PRIVATE HARBINODE_TEST_WIDGETS
    HARBINODE_APP_PATH="$<TARGET_FILE:HarbinodeApp>"
    HARBINODE_COMMAND_LINE_PATH="$<TARGET_FILE:harbinode>")
  # The pairing tests run the command line against the app's model.
  harbinode_test_runs(HarbinodeAppTests HarbinodeApp harbinode)
endif()
