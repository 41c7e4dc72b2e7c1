# Tests of the 32-bit Windows build, run under Wine: the linkage of the
# binaries, and the script tests run by the Windows lua.exe (and okuhost.exe
# once built) with the DLL.
set(OKU_WIN_TESTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set(OKU_SCRIPT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/script)

# Wine sees the Unix root as drive Z:.
function(oku_windows_path out path)
  string(REPLACE "/" "\\" path "${path}")
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

# Every Wine run: our prefix, no debug noise, no Mono, Gecko or desktop menus,
# and a UTF-8 locale (under C or POSIX Wine cannot open non-ASCII names).
set(OKU_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
set(OKU_WINE_ENV
  "WINEPREFIX=${OKU_WINEPREFIX}"
  "WINEDEBUG=-all"
  "WINEDLLOVERRIDES=winemenubuilder.exe=d\;mscoree=d\;mshtml=d"
  "LANG=C.UTF-8"
  "LC_ALL=C.UTF-8")

add_test(NAME windows.wine.start COMMAND bash ${OKU_WIN_TESTS_DIR}/wine-session.sh start)
add_test(NAME windows.wine.stop COMMAND bash ${OKU_WIN_TESTS_DIR}/wine-session.sh stop)
set_tests_properties(windows.wine.start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${OKU_WINE_ENV}")
set_tests_properties(windows.wine.stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${OKU_WINE_ENV}")

add_test(NAME windows.exports.oku_BMP
  COMMAND bash ${OKU_WIN_TESTS_DIR}/check-binary.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:oku_BMP> register_in_engine)
add_test(NAME windows.exports.okuhost
  COMMAND bash ${OKU_WIN_TESTS_DIR}/check-binary.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:okuhost>)

oku_windows_path(win_module ${CMAKE_BINARY_DIR}/oku_BMP.dll)
oku_windows_path(win_lua ${OKU_WIN_LUA_EXE})
oku_windows_path(win_script_dir ${OKU_SCRIPT_DIR})
oku_windows_path(win_examples ${CMAKE_SOURCE_DIR}/examples)
oku_windows_path(win_fixtures ${OKU_FIXTURES})
oku_windows_path(win_samples ${OKU_SAMPLES})
oku_windows_path(win_references ${OKU_REFERENCES})

file(GLOB OKU_SCRIPT_TESTS CONFIGURE_DEPENDS ${OKU_SCRIPT_DIR}/test_*.lua)
oku_windows_path(win_okuhost ${CMAKE_BINARY_DIR}/okuhost.exe)
set(OKU_WIN_RUNNERS "lua" "okuhost")
foreach(script ${OKU_SCRIPT_TESTS})
  get_filename_component(name ${script} NAME_WE)
  oku_windows_path(win_script ${script})
  foreach(runner ${OKU_WIN_RUNNERS})
    if(runner STREQUAL "okuhost")
      set(runner_line "${win_okuhost} --module ${win_module}")
      set(command ${OKU_WINE} $<TARGET_FILE:okuhost> --module ${win_module})
    else()
      set(runner_line "${win_lua}")
      set(command ${OKU_WINE} ${OKU_WIN_LUA_EXE})
    endif()
    set(test windows.script.${runner}.${name})
    add_test(NAME ${test} COMMAND ${command} ${win_script})
    oku_windows_path(win_tmp ${CMAKE_CURRENT_BINARY_DIR}/tmp/${runner}.${name})
    set_tests_properties(${test} PROPERTIES
      FIXTURES_REQUIRED wine
      ENVIRONMENT "${OKU_WINE_ENV};OKU_MODULE=${win_module};OKU_RUNNER=${runner_line};OKU_RUNNER_KIND=${runner};OKU_TEST_TMP=${win_tmp};LUA_PATH=${win_script_dir}\\?.lua\;\;;OKU_EXAMPLES=${win_examples};OKU_FIXTURES=${win_fixtures};OKU_SAMPLES=${win_samples};OKU_REFERENCES=${win_references}"
      SKIP_REGULAR_EXPRESSION "(^|\n)skipped: "
      TIMEOUT 300)
  endforeach()
endforeach()

# The unit tests that use only standard C and C++ (the others need glibc's
# memory streams), built against googletest's sources from Debian's
# libgtest-dev and run in one Wine process: size_t and lua_Integer are 32
# bits here. A file joins the list once it builds for Windows.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(OKU_WIN_UNIT_SOURCES)
foreach(name test_bitmap_data test_blocks test_decoders test_image_lifetime test_os2_headers
             test_failure_lines test_pixel_access test_reader test_reader_decode test_reader_host_order
             test_reader_precedence test_row_kernels test_text)
  list(APPEND OKU_WIN_UNIT_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/${name}.cpp)
endforeach()
add_executable(oku_unit_tests ${OKU_WIN_UNIT_SOURCES})
target_include_directories(oku_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)
target_compile_options(oku_unit_tests PRIVATE ${OKU_WARNINGS} -Wno-sign-conversion)
target_link_libraries(oku_unit_tests PRIVATE oku_bridge ${LUA51_LIBRARY} gtest gtest_main)
target_link_options(oku_unit_tests PRIVATE ${OKU_WIN_STATIC_RUNTIME})
add_custom_command(TARGET oku_unit_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OKU_WIN_LUA_DLL} $<TARGET_FILE_DIR:oku_unit_tests>/lua51.dll)
oku_windows_path(win_unit_tmp ${CMAKE_CURRENT_BINARY_DIR}/tmp/unit)
add_test(NAME windows.unit COMMAND ${OKU_WINE} $<TARGET_FILE:oku_unit_tests>)
set_tests_properties(windows.unit PROPERTIES
  FIXTURES_REQUIRED wine
  ENVIRONMENT "${OKU_WINE_ENV};OKU_TEST_TMP=${win_unit_tmp};OKU_REFERENCES=${win_references}"
  TIMEOUT 300)

# The Linux and the Windows build, given the same inputs, write the same bytes.
set(OKU_LINUX_BUILD ${CMAKE_SOURCE_DIR}/build CACHE PATH
  "Linux build tree whose module the Windows build is compared with")
find_program(OKU_LINUX_LUA51 lua5.1 REQUIRED)
add_test(NAME windows.same_output
  COMMAND bash ${OKU_WIN_TESTS_DIR}/same-output.sh ${OKU_LINUX_LUA51} ${OKU_LINUX_BUILD}/oku_BMP.so
          ${OKU_WIN_LUA_EXE} ${CMAKE_BINARY_DIR}/oku_BMP.dll ${OKU_SCRIPT_DIR}
          ${CMAKE_SOURCE_DIR}/examples ${CMAKE_CURRENT_BINARY_DIR}/same_output)
set_tests_properties(windows.same_output PROPERTIES
  FIXTURES_REQUIRED wine ENVIRONMENT "${OKU_WINE_ENV}" TIMEOUT 300)

# Saves under Wine with another Windows writer and a reader, killed part
# way, and over a hidden file of mode 600, driven from the Linux side.
foreach(what race kill keeps)
  add_test(NAME windows.save.${what}
    COMMAND bash ${OKU_WIN_TESTS_DIR}/save-under-wine.sh ${what} ${OKU_WIN_LUA_EXE}
            ${CMAKE_BINARY_DIR}/oku_BMP.dll ${CMAKE_CURRENT_BINARY_DIR}/save_${what})
  set_tests_properties(windows.save.${what} PROPERTIES
    FIXTURES_REQUIRED wine ENVIRONMENT "${OKU_WINE_ENV}" TIMEOUT 300)
endforeach()

# The benchmark's smoke run under Wine: every regime once on small images,
# child processes of its own included; figures are printed, never judged.
if(TARGET oku_bench)
  oku_windows_path(win_bench_dir ${CMAKE_CURRENT_BINARY_DIR}/bench_smoke)
  add_test(NAME windows.bench.smoke
    COMMAND ${OKU_WINE} $<TARGET_FILE:oku_bench> --smoke --dir ${win_bench_dir})
  set_tests_properties(windows.bench.smoke PROPERTIES
    FIXTURES_REQUIRED wine ENVIRONMENT "${OKU_WINE_ENV}" TIMEOUT 300)
endif()
