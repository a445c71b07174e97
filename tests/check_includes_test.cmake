# The include check on planted files: a layer's file in a folder below the layer's own that
# reaches up, and a file that includes Qt, each fail it; the same folder without them passes.
#   cmake -DCHECK=<check_includes.cmake> -DSCRATCH=<folder> -P check_includes_test.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/layer/store)
file(WRITE ${SCRATCH}/layer/top.cpp "#include \"device/device.h\"\n#include <vector>\n")
file(WRITE ${SCRATCH}/layer/store/clean.cpp "#include \"layer/top.h\"\n#include <queue>\n")

function(run_check expect_failure why)
  execute_process(COMMAND ${CMAKE_COMMAND} -DLAYER_DIR=${SCRATCH}/layer "-DFORBIDDEN=app|cli"
                          -DNO_QT=ON -P ${CHECK}
                  RESULT_VARIABLE result ERROR_VARIABLE output)
  if(expect_failure AND result EQUAL 0)
    message(FATAL_ERROR "the check passed ${why}")
  elseif(NOT expect_failure AND NOT result EQUAL 0)
    message(FATAL_ERROR "the check failed ${why}: ${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

run_check(FALSE "on a clean layer")
foreach(planted "#include \"app/main_frame.h\"" "  #  include <cli/cli.h>" "#include <QString>"
                "#include <QtCore/qobject.h>" "#include <qglobal.h>")
  file(WRITE ${SCRATCH}/layer/store/planted.h "#pragma once\n${planted}\n")
  run_check(TRUE "on '${planted}' in a folder below the layer's")
  if(NOT output MATCHES "store/planted.h")
    message(FATAL_ERROR "the refusal does not name the file: ${output}")
  endif()
  file(REMOVE ${SCRATCH}/layer/store/planted.h)
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
