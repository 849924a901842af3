# The libraries that decompress compressed input, included by the top-level
# CMakeLists.txt. Each is optional: without it the tool still builds, and an
# input in that format is refused with an error that names the missing
# support. Configure says what this build has and what it lacks.
#
#   gzip   ISA-L's igzip (libisal-dev), several times faster than zlib at
#          inflating; zlib (zlib1g-dev) where ISA-L is missing
#   zstd   libzstd (libzstd-dev)
#   xz     liblzma (liblzma-dev)
#   bzip2  libbz2 (libbz2-dev)
#
# Everything found goes into the interface target wp2d_codecs: the include
# directories, the libraries and a WP2D_HAVE_<NAME> definition for each.

option(WP2D_WITH_ISAL "Inflate gzip input with ISA-L (libisal-dev)" ON)
option(WP2D_WITH_ZLIB
       "Inflate gzip input with zlib where ISA-L is not used (zlib1g-dev)" ON)
option(WP2D_WITH_ZSTD "Read zstd-compressed input (libzstd-dev)" ON)
option(WP2D_WITH_LZMA "Read xz-compressed input (liblzma-dev)" ON)
option(WP2D_WITH_BZIP2 "Read bzip2-compressed input (libbz2-dev)" ON)

find_package(PkgConfig QUIET)
add_library(wp2d_codecs INTERFACE)
set(WP2D_CODECS_FOUND "")
set(WP2D_CODECS_MISSING "")

# Looks for a library: its header `header` and its library `lib`, with the
# paths pkg-config knows for module `module` as hints. On success adds it to
# wp2d_codecs with the definition WP2D_HAVE_<NAME> and sets
# WP2D_HAVE_<NAME> in the caller's scope.
function(wp2d_find_codec name module header lib)
  set(hints_inc "")
  set(hints_lib "")
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(WP2D_PC_${name} QUIET ${module})
    set(hints_inc ${WP2D_PC_${name}_INCLUDE_DIRS})
    set(hints_lib ${WP2D_PC_${name}_LIBRARY_DIRS})
  endif()
  find_path(WP2D_${name}_INCLUDE_DIR ${header} HINTS ${hints_inc})
  find_library(WP2D_${name}_LIBRARY ${lib} HINTS ${hints_lib})
  mark_as_advanced(WP2D_${name}_INCLUDE_DIR WP2D_${name}_LIBRARY)
  if(WP2D_${name}_INCLUDE_DIR AND WP2D_${name}_LIBRARY)
    target_include_directories(wp2d_codecs SYSTEM INTERFACE
                               ${WP2D_${name}_INCLUDE_DIR})
    target_link_libraries(wp2d_codecs INTERFACE ${WP2D_${name}_LIBRARY})
    target_compile_definitions(wp2d_codecs INTERFACE WP2D_HAVE_${name}=1)
    set(WP2D_HAVE_${name} ON PARENT_SCOPE)
  else()
    set(WP2D_HAVE_${name} OFF PARENT_SCOPE)
  endif()
endfunction()

# Notes what a format has or lacks for the summary below.
macro(wp2d_codec_summary format have what package option)
  if(${have})
    list(APPEND WP2D_CODECS_FOUND "${format} (${what})")
  elseif(NOT ${option})
    list(APPEND WP2D_CODECS_MISSING "${format}: turned off (${option}=OFF)")
  else()
    list(APPEND WP2D_CODECS_MISSING "${format}: ${package} not found")
  endif()
endmacro()

set(WP2D_HAVE_ISAL OFF)
set(WP2D_HAVE_ZLIB OFF)
if(WP2D_WITH_ISAL)
  wp2d_find_codec(ISAL libisal isa-l/igzip_lib.h isal)
endif()
if(NOT WP2D_HAVE_ISAL AND WP2D_WITH_ZLIB)
  wp2d_find_codec(ZLIB zlib zlib.h z)
endif()
if(WP2D_HAVE_ISAL)
  list(APPEND WP2D_CODECS_FOUND "gzip (ISA-L)")
elseif(WP2D_HAVE_ZLIB)
  list(APPEND WP2D_CODECS_FOUND "gzip (zlib: libisal-dev would inflate it faster)")
elseif(NOT WP2D_WITH_ISAL AND NOT WP2D_WITH_ZLIB)
  list(APPEND WP2D_CODECS_MISSING
       "gzip: turned off (WP2D_WITH_ISAL=OFF, WP2D_WITH_ZLIB=OFF)")
else()
  list(APPEND WP2D_CODECS_MISSING "gzip: neither libisal-dev nor zlib1g-dev found")
endif()

set(WP2D_HAVE_ZSTD OFF)
if(WP2D_WITH_ZSTD)
  wp2d_find_codec(ZSTD libzstd zstd.h zstd)
endif()
wp2d_codec_summary(zstd WP2D_HAVE_ZSTD libzstd libzstd-dev WP2D_WITH_ZSTD)

set(WP2D_HAVE_LZMA OFF)
if(WP2D_WITH_LZMA)
  wp2d_find_codec(LZMA liblzma lzma.h lzma)
endif()
wp2d_codec_summary(xz WP2D_HAVE_LZMA liblzma liblzma-dev WP2D_WITH_LZMA)

set(WP2D_HAVE_BZIP2 OFF)
if(WP2D_WITH_BZIP2)
  # Debian's libbz2-dev has no pkg-config file; the module name is a hint.
  wp2d_find_codec(BZIP2 bzip2 bzlib.h bz2)
endif()
wp2d_codec_summary(bzip2 WP2D_HAVE_BZIP2 libbz2 libbz2-dev WP2D_WITH_BZIP2)

list(JOIN WP2D_CODECS_FOUND ", " wp2d_found)
if(wp2d_found STREQUAL "")
  set(wp2d_found "none")
endif()
message(STATUS "Compressed input: ${wp2d_found}")
if(WP2D_CODECS_MISSING)
  list(JOIN WP2D_CODECS_MISSING "; " wp2d_missing)
  message(WARNING
    "This build cannot read some compressed input (${wp2d_missing}). "
    "Files in those formats will be refused with an error that says so; "
    "install the -dev package (or turn the option on) and configure again "
    "to read them.")
endif()
