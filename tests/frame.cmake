vorlan_test(FrameTest frameTest.cc testMain.cc)
target_compile_definitions(FrameTest PRIVATE
  "VORLAN_STORE_LOCKER=\"$<TARGET_FILE:storeLocker>\"")
add_dependencies(FrameTest storeLocker)

# The public header compiled as C, against the shared library itself.
add_executable(cApiTest cApiTest.c)
target_link_libraries(cApiTest PRIVATE Vorlan)
target_include_directories(cApiTest PRIVATE ${PROJECT_SOURCE_DIR}/include)
set_target_properties(cApiTest PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_options(cApiTest PRIVATE -pedantic-errors)
add_test(NAME CApi.OpenQueryClose
  COMMAND sh -c "d=$(mktemp -d) && $<TARGET_FILE:cApiTest> \"$d\"; rc=$?; rm -rf \"$d\"; exit $rc")

# A host that unloads the library without closing it lives on.
add_executable(unloadProbe unloadProbe.c)
target_link_libraries(unloadProbe PRIVATE ${CMAKE_DL_LIBS})
add_test(NAME Unload.WithoutCloseTheHostLivesOn
  COMMAND sh -c "d=$(mktemp -d) && $<TARGET_FILE:unloadProbe> $<TARGET_FILE:Vorlan> \"$d\"; rc=$?; rm -rf \"$d\"; exit $rc")
# Never closed, the library never frees what it holds: no leak check.
set_tests_properties(Unload.WithoutCloseTheHostLivesOn PROPERTIES
  PASS_REGULAR_EXPRESSION "^alive"
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")

# The header under every language standard a host may compile it with.
foreach(mode "C;-std=c89" "C;-std=c99" "CXX;-std=c++98" "CXX;-std=c++20")
  list(GET mode 0 language)
  list(GET mode 1 standard)
  add_test(NAME Header.Compiles${standard}
    COMMAND ${CMAKE_${language}_COMPILER} -x $<IF:$<STREQUAL:${language},C>,c,c++>
            ${standard} -pedantic-errors -Wall -Wextra -Werror -fsyntax-only
            -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_BINARY_DIR}/include
            ${CMAKE_CURRENT_SOURCE_DIR}/headerCheck.c)
endforeach()

add_test(NAME Exports.OnlyThePublicInterface
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exportedSymbols.sh $<TARGET_FILE:Vorlan>
          $<$<BOOL:${VORLAN_JAVA}>:--java>)

# A reference page for every exported function, naming only real status
# codes with their messages, and readable by groff without a warning.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME ManPages.EveryFunctionAndStatusCode
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/manPages.py
          $<TARGET_FILE:Vorlan> ${PROJECT_SOURCE_DIR}/include/vorlan.h
          ${PROJECT_SOURCE_DIR}/doc/man)
