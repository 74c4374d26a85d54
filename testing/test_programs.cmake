# quillory_test_programs(<test> <MACRO> <program> [<MACRO> <program> …]):
# the test program <test> runs other programs of the build (a GTK3 window of
# testing/, the preload shim, the service): each one's path reaches its code as
# the string macro <MACRO>, and <test> is built after them. Nothing when <test>
# is not built (a build without tests, or a test left out of this build).
include_guard(GLOBAL)

function(quillory_test_programs test)
  if(NOT TARGET ${test})
    return()
  endif()
  set(pairs ${ARGN})
  list(LENGTH pairs n)
  math(EXPR odd "${n} % 2")
  if(n EQUAL 0 OR odd)
    message(FATAL_ERROR "quillory_test_programs(${test}): give <MACRO> <program> pairs")
  endif()
  while(pairs)
    list(POP_FRONT pairs macro program)
    target_compile_definitions(${test} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    add_dependencies(${test} ${program})
  endwhile()
endfunction()
