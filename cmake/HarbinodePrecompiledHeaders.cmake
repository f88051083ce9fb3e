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
