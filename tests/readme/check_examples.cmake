# cmake -DREADME=<file> -DOUT=<file.cpp> -DCOMPILER=<c++> -DFLAGS=<response file>
#       [-DPRELUDE=<header>] -P check_examples.cmake
#
# Writes the ```cpp blocks of README, in order, into OUT and compiles it with -fsyntax-only.
# A block that follows the line <!-- not compiled --> (a fragment, such as one line of a
# list, or code shown failing) is left out. The blocks of one README are one file, so a later
# block sees what an earlier one declares. A block that begins with the comment "// name.h:"
# is that header of the example: an #include of it is dropped, as its text is the block, and
# so is #pragma once. #line keeps the compiler's messages on the README's own lines.

cmake_policy(VERSION 3.25)

file(READ "${README}" text)
# CMake lists split on ';' unless escaped by '\' or within '[...]': these stand in for
# themselves until the file is written.
string(REPLACE "\\" "<backslash>" text "${text}")
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "[" "<open-bracket>" text "${text}")
string(REPLACE "]" "<close-bracket>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

# The example's own headers: the names the first lines of the blocks give.
set(own_headers "")
set(opened FALSE)
foreach(line IN LISTS lines)
  if(opened AND line MATCHES "^[ ]*// ([A-Za-z0-9_.-]+[.]h):")
    list(APPEND own_headers "${CMAKE_MATCH_1}")
  endif()
  set(opened FALSE)
  if(line MATCHES "^[ ]*```cpp[ ]*$")
    set(opened TRUE)
  endif()
endforeach()

set(out "")
set(in_block FALSE)
set(skip_block FALSE)
set(previous "")  # the last line that was not empty, outside blocks
set(blocks 0)
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(NOT in_block)
    if(line MATCHES "^[ ]*```cpp[ ]*$")
      set(in_block TRUE)
      set(skip_block FALSE)
      if(previous MATCHES "<!-- not compiled")
        set(skip_block TRUE)
      else()
        math(EXPR first "${number} + 1")
        string(APPEND out "#line ${first} \"${README}\"\n")
        math(EXPR blocks "${blocks} + 1")
      endif()
    elseif(line MATCHES "^[ ]*```")
      set(in_block TRUE)
      set(skip_block TRUE)
    elseif(NOT line MATCHES "^[ ]*$")
      set(previous "${line}")
    endif()
    continue()
  endif()
  if(line MATCHES "^[ ]*```[ ]*$")
    set(in_block FALSE)
    set(previous "")
    continue()
  endif()
  if(skip_block)
    continue()
  endif()
  if(line MATCHES "^[ ]*#pragma once")
    set(line "")
  elseif(line MATCHES "^[ ]*#include \"(.*/)?([^/\"]+)\"")
    if(CMAKE_MATCH_2 IN_LIST own_headers)
      set(line "")
    endif()
  endif()
  string(APPEND out "${line}\n")
endforeach()
if(in_block)
  message(FATAL_ERROR "${README}: a code block is not closed")
endif()

string(REPLACE "<semicolon>" ";" out "${out}")
string(REPLACE "<backslash>" "\\" out "${out}")
string(REPLACE "<open-bracket>" "[" out "${out}")
string(REPLACE "<close-bracket>" "]" out "${out}")
file(WRITE "${OUT}" "${out}")
if(blocks EQUAL 0)
  message(STATUS "${README} has no C++ examples to compile")
  return()
endif()

set(prelude "")
if(PRELUDE)
  set(prelude -include "${PRELUDE}")
endif()
execute_process(COMMAND "${COMPILER}" "@${FLAGS}" -fsyntax-only ${prelude} -x c++ "${OUT}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT rc EQUAL 0 OR output MATCHES "warning:")
  message(FATAL_ERROR "the C++ examples of ${README} do not compile:\n${output}")
endif()
message(STATUS "${blocks} C++ examples of ${README} compile")
