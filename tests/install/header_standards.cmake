# The public header compiles without a warning in every language standard a
# host may use: C99, C11 and C17, C++11 through C++20, with -Wall -Wextra
# -Werror -pedantic.
#   cmake -DCC=<c compiler> -DCXX=<c++ compiler> -DINCLUDE=<include dir> -DWORK=<dir> -P header_standards.cmake
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/header_check.c "#include <sorvan.h>\nint main(void) { return sorvan_get_row_count(NULL) == -1 ? 0 : 1; }\n")
file(WRITE ${WORK}/header_check.cpp "#include <sorvan.h>\nint main() { return sorvan_get_row_count(nullptr) == -1 ? 0 : 1; }\n")
set(failed "")
foreach(std c99 c11 c17 c++11 c++14 c++17 c++20)
  if(std MATCHES "^c\\+\\+")
    set(compiler ${CXX})
    set(source ${WORK}/header_check.cpp)
  else()
    set(compiler ${CC})
    set(source ${WORK}/header_check.c)
  endif()
  execute_process(
    COMMAND ${compiler} -std=${std} -Wall -Wextra -Werror -pedantic -I${INCLUDE} -fsyntax-only ${source}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    message(STATUS "sorvan.h as ${std}: ok")
  else()
    message(STATUS "sorvan.h as ${std}: FAILED\n${out}")
    list(APPEND failed ${std})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "sorvan.h does not compile cleanly as: ${failed}")
endif()
