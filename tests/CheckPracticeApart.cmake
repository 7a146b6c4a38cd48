# Checks that nothing of the practice shop reaches the real program: trovix
# links no practice library, and its binary holds none of the practice shop's
# marks (the name of its certificate authority, the names of its classes).
# trovix-practice must hold every mark, so that the marks are known to be the
# right ones.
#   cmake -DTROVIX=… -DPRACTICE=… -DTROVIX_LINKS=a|b -DPRACTICE_LINKS=a|b -P CheckPracticeApart.cmake
cmake_minimum_required(VERSION 3.25)
set(marks "Trovix Practice CA" "CertificateAuthority" "PracticeShop" "FakeShop")

function(marks_in binary out)
  file(STRINGS "${binary}" lines
    REGEX "Trovix Practice CA|CertificateAuthority|PracticeShop|FakeShop")
  set(found "")
  foreach(mark IN LISTS marks)
    foreach(line IN LISTS lines)
      string(FIND "${line}" "${mark}" at)
      if(NOT at EQUAL -1)
        list(APPEND found "${mark}")
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" trovix_links "${TROVIX_LINKS}")
string(REPLACE "|" ";" practice_links "${PRACTICE_LINKS}")
if(NOT "trovix_practice" IN_LIST practice_links)
  message(FATAL_ERROR "trovix-practice does not link trovix_practice: the link check sees nothing")
endif()
if("trovix_practice" IN_LIST trovix_links OR "trovix_practice_program" IN_LIST trovix_links)
  message(FATAL_ERROR "trovix links the practice shop: ${TROVIX_LINKS}")
endif()

marks_in("${PRACTICE}" practice_marks)
if(NOT practice_marks STREQUAL marks)
  message(FATAL_ERROR "trovix-practice holds only these marks: ${practice_marks}")
endif()
marks_in("${TROVIX}" trovix_marks)
if(trovix_marks)
  message(FATAL_ERROR "trovix holds marks of the practice shop: ${trovix_marks}")
endif()
message(STATUS "trovix links ${TROVIX_LINKS} and holds no mark of the practice shop")
