# One INTERFACE target carries the language standard, warnings and the common definitions.
add_library(korvane_options INTERFACE)
target_compile_features(korvane_options INTERFACE cxx_std_20)
target_compile_options(korvane_options INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wno-unused-parameter>
  $<$<CXX_COMPILER_ID:MSVC>:/W4 /utf-8 /permissive->)
target_compile_definitions(korvane_options INTERFACE
  SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE
  $<$<PLATFORM_ID:Windows>:UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN>)
target_include_directories(korvane_options INTERFACE "${PROJECT_SOURCE_DIR}/src")
