# Run by CTest while it reads the test list: one CTest test per GoogleTest suite of a test
# program, named <program>.<suite>. A suite runs in one process, so what its SetUpTestSuite
# starts (web servers, a database, a mail stack) is started once for all of its tests, while
# suites still run side by side.
#
# The including file sets:
#   _vt_binary   the test program
#   _vt_target   its target name
#   _vt_list     the file that caches the program's tests, rewritten when the program changes
#   _vt_props    the tests' properties, as a list of name;value pairs

if(NOT EXISTS "${_vt_binary}")
  # Not built: a test that fails and says so, rather than tests that silently vanish.
  add_test("${_vt_target}.NOT_BUILT" "${_vt_binary}")
  return()
endif()

if(NOT EXISTS "${_vt_list}" OR "${_vt_binary}" IS_NEWER_THAN "${_vt_list}")
  execute_process(
    COMMAND "${_vt_binary}" --gtest_list_tests
    OUTPUT_VARIABLE _vt_out
    ERROR_VARIABLE _vt_err
    RESULT_VARIABLE _vt_rc
    TIMEOUT 60)
  set(_vt_content "")
  if(NOT _vt_rc EQUAL 0)
    # The program cannot even list its tests: run it as one test, whose output shows why.
    string(APPEND _vt_content "add_test([==[${_vt_target}.LIST]==] [==[${_vt_binary}]==] --gtest_list_tests)\n")
  else()
    # Suites are the lines that do not start with a space ("Suite." or
    # "Prefix/Suite/0.  # TypeParam = ..."); their tests follow indented.
    string(REPLACE ";" "\\;" _vt_out "${_vt_out}")
    string(REPLACE "\n" ";" _vt_lines "${_vt_out}")
    foreach(_vt_line IN LISTS _vt_lines)
      if(_vt_line MATCHES "^([^ #][^ ]*)\\.")
        set(_vt_suite "${CMAKE_MATCH_1}")
        if(_vt_suite MATCHES "^DISABLED_|/DISABLED_")
          continue()
        endif()
        set(_vt_name "${_vt_target}.${_vt_suite}")
        string(APPEND _vt_content
               "add_test([==[${_vt_name}]==] [==[${_vt_binary}]==] [==[--gtest_filter=${_vt_suite}.*]==])\n")
      endif()
    endforeach()
  endif()
  file(WRITE "${_vt_list}" "${_vt_content}")
endif()

# The properties are applied to every test of the cached list: the list holds only the tests.
set(_vt_names "")
file(STRINGS "${_vt_list}" _vt_cached REGEX "^add_test\\(\\[==\\[")
foreach(_vt_line IN LISTS _vt_cached)
  if(_vt_line MATCHES "^add_test\\(\\[==\\[([^]]+)\\]==\\]")
    list(APPEND _vt_names "${CMAKE_MATCH_1}")
  endif()
endforeach()
include("${_vt_list}")
if(_vt_names AND _vt_props)
  set_tests_properties(${_vt_names} PROPERTIES ${_vt_props})
endif()
