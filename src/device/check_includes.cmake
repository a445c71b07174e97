# Fails when a file of a layer includes a header of a layer above it. Run at configure time and,
# as a build step of the layer's library, whenever one of its files changes.
#   cmake -DLAYER_DIR=<folder> -DFORBIDDEN="operations|app" [-DSTAMP=<file>] -P check_includes.cmake
file(GLOB layer_files ${LAYER_DIR}/*.h ${LAYER_DIR}/*.cpp)
foreach(path ${layer_files})
  file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(line MATCHES "[\"<](${FORBIDDEN})/")
      message(FATAL_ERROR "${path}: '${line}' reaches up into src/${CMAKE_MATCH_1}; "
                          "the layer must not know it")
    endif()
  endforeach()
endforeach()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
