# cmake -DSRC=<src dir> -P check_layers.cmake
#
# Fails when a file of src/ includes a header of a folder above its own. Each
# folder is one library, listed here bottom up; a file includes headers of its
# own folder and of the folders before it, named by folder ("core/streams.h").
# core, decode and patch are the patch side, which the C link of
# programs/ keeps free of the C++ runtime and of the libraries above, and
# so is archive, the archive transform's patch half, and transforms, the
# registry of transforms; node (the addon) and wasm (the WebAssembly
# engine's entry points) are the top.
set(folders core exe decode patch crc32 archive transforms encode diff drivers node wasm)
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.h)
set(errors "")
foreach(f ${files})
  string(REGEX MATCH "^[^/]+" folder "${f}")
  list(FIND folders ${folder} rank)
  if(rank EQUAL -1 OR f STREQUAL folder)
    string(APPEND errors "\n  src/${f}: not in a folder of the list (${folders})")
    continue()
  endif()
  file(STRINGS ${SRC}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(inc "${CMAKE_MATCH_1}")
      string(REGEX MATCH "^[^/]+" inc_folder "${inc}")
      list(FIND folders ${inc_folder} inc_rank)
      if(inc_rank EQUAL -1 OR inc STREQUAL inc_folder)
        string(APPEND errors "\n  src/${f} includes \"${inc}\": name a header by its folder (${folders})")
      elseif(inc_rank GREATER rank)
        string(APPEND errors "\n  src/${f} includes \"${inc}\", above its folder ${folder}")
      endif()
    endif()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "Layering broken:${errors}")
endif()
