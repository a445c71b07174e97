# Fails when a file of a layer, in its folder or any folder below it, includes a header of a layer
# it must not know, or (with NO_QT) a header of Qt. Run at configure time and, as a build step of
# the layer's library, whenever one of its files changes.
#   cmake -DLAYER_DIR=<folder> [-DFORBIDDEN="operations|app"] [-DNO_QT=ON] [-DSTAMP=<file>]
#         -P check_includes.cmake
file(GLOB_RECURSE layer_files ${LAYER_DIR}/*.h ${LAYER_DIR}/*.cpp)
foreach(path ${layer_files})
  file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(FORBIDDEN AND line MATCHES "[\"<](${FORBIDDEN})/")
      message(FATAL_ERROR "${path}: '${line}' reaches up into src/${CMAKE_MATCH_1}; "
                          "the layer must not know it")
    endif()
    # <QString>, <QtCore/qstring.h>, <qglobal.h>: Qt's headers by each of their spellings.
    if(NO_QT AND line MATCHES "[\"<](Q[A-Za-z]+[\">]|Qt[A-Za-z]*/|q[a-z0-9_]+\\.h[\">])")
      message(FATAL_ERROR "${path}: '${line}' includes Qt; only src/app may")
    endif()
  endforeach()
endforeach()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
