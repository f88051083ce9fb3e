# Precompiled headers. Most units include nlohmann/json (through Values/Json.hpp), GoogleTest or Qt's widgets,
# and parsing those once per target instead of once per unit is most of what a clean build saves. Targets with
# the same flags share one precompiled header (REUSE_FROM); a header that cannot be used is simply parsed.
set(HARBINODE_PCH_CORE
  "${CMAKE_CURRENT_SOURCE_DIR}/Sources/HarbinodePlatform/Values/Json.hpp"
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <stdexcept> <string>
  <string_view> <thread> <vector>)
set(HARBINODE_PCH_TESTS <gtest/gtest.h> <gmock/gmock.h>)
set(HARBINODE_PCH_QT <QApplication> <QHBoxLayout> <QLabel> <QObject> <QPainter> <QPushButton> <QString>
  <QVBoxLayout> <QWidget>)

# harbinode_precompile(<target> HEADERS <header>...) or harbinode_precompile(<target> REUSE_FROM <target>)
function(harbinode_precompile target)
  if(NOT HARBINODE_PCH)
    return()
  endif()
  cmake_parse_arguments(_arg "" "REUSE_FROM" "HEADERS" ${ARGN})
  if(_arg_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${_arg_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${_arg_HEADERS})
  endif()
endfunction()

# Unity builds: a target's units compiled eight at a time, so what every unit pays before its own code (the
# precompiled header, the templates it leaves pending) is paid once per eight. Names in anonymous namespaces must
# therefore differ between the units of one target.
option(HARBINODE_UNITY "Compile each target's units in batches" ON)
function(harbinode_unity target)
  if(HARBINODE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A unit's own types in an anonymous namespace are fine; GCC only sees that when the unit is the main file.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()
