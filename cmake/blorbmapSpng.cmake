# libspng, which decodes the cover picture's pixels for the check; linked
# privately.  Defines the imported target blorbmap::spng.  The build
# includes it, and so does the installed package, so that a program
# linking the static archive links libspng too (the shared libspng brings
# its zlib; the wasm build's archive holds both).
if(NOT TARGET blorbmap::spng)
  find_path(BLORBMAP_SPNG_HEADER_DIR spng.h)
  find_library(BLORBMAP_SPNG_LIBRARY spng)
  if(NOT BLORBMAP_SPNG_HEADER_DIR OR NOT BLORBMAP_SPNG_LIBRARY)
    message(FATAL_ERROR "blorbmap needs libspng (spng.h and the spng library; Debian package libspng-dev)")
  endif()
  add_library(blorbmap::spng UNKNOWN IMPORTED)
  set_target_properties(blorbmap::spng PROPERTIES IMPORTED_LOCATION "${BLORBMAP_SPNG_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${BLORBMAP_SPNG_HEADER_DIR}")
endif()
