# libmd, whose MD5 the library uses for the IFIDs of stories other than
# Z-code and Glulx; linked privately.  Defines the imported target
# blorbmap::md.  The build includes it, and so does the installed package,
# so that a program linking the static archive links libmd too.
if(NOT TARGET blorbmap::md)
  find_path(BLORBMAP_MD5_HEADER_DIR md5.h)
  find_library(BLORBMAP_MD_LIBRARY md)
  if(NOT BLORBMAP_MD5_HEADER_DIR OR NOT BLORBMAP_MD_LIBRARY)
    message(FATAL_ERROR "blorbmap needs libmd (md5.h and the md library; Debian package libmd-dev)")
  endif()
  add_library(blorbmap::md UNKNOWN IMPORTED)
  set_target_properties(blorbmap::md PROPERTIES IMPORTED_LOCATION "${BLORBMAP_MD_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${BLORBMAP_MD5_HEADER_DIR}")
endif()
