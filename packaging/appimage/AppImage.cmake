# The AppImage (`appimage` target): our runtime (runtime.c) followed by a
# SquashFS image of the AppDir, written to
# build/Quillmet-<version>-x86_64.AppImage.
#
# The runtime is linked statically, C library included, against Debian's
# libsquashfuse, libfuse3 and the decompressors libsquashfuse was built with,
# so it needs nothing from the system it runs on but the kernel's FUSE (and
# fusermount3 for a user who is not root). Sanitizer builds have no static
# runtimes to link it with and leave it out.

set(QUILLMET_APPIMAGE_FILE ${CMAKE_BINARY_DIR}/Quillmet-${PROJECT_VERSION}-x86_64.AppImage)

pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
pkg_check_modules(SQUASHFUSE IMPORTED_TARGET squashfuse)
set(quillmet_runtime_archives "")
foreach(name squashfuse fuse3 zstd lz4 lzo2 lzma z)
  find_library(QUILLMET_STATIC_${name} NAMES lib${name}.a)
  list(APPEND quillmet_runtime_archives ${QUILLMET_STATIC_${name}})
endforeach()
find_program(QUILLMET_MKSQUASHFS mksquashfs PATHS /usr/sbin /sbin)

set(quillmet_runtime_possible ON)
foreach(name squashfuse fuse3 zstd lz4 lzo2 lzma z)
  if(NOT QUILLMET_STATIC_${name})
    set(quillmet_runtime_possible OFF)
  endif()
endforeach()
if(NOT FUSE3_FOUND OR NOT SQUASHFUSE_FOUND OR QUILLMET_SANITIZE OR QUILLMET_TSAN OR QUILLMET_FUZZ)
  set(quillmet_runtime_possible OFF)
endif()

if(quillmet_runtime_possible)
  add_executable(appimage-runtime ${CMAKE_CURRENT_LIST_DIR}/runtime.c)
  set_target_properties(appimage-runtime PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
  target_include_directories(appimage-runtime PRIVATE ${SQUASHFUSE_INCLUDE_DIRS} ${FUSE3_INCLUDE_DIRS})
  target_compile_options(appimage-runtime PRIVATE -O2)
  target_compile_definitions(appimage-runtime PRIVATE QUILLMET_RUNTIME_VERSION="${PROJECT_VERSION}")
  target_link_options(appimage-runtime PRIVATE -static -s)
  target_link_libraries(appimage-runtime PRIVATE ${quillmet_runtime_archives} Threads::Threads ${CMAKE_DL_LIBS})
  # AppImage type 2 is told by "AI" and 2 in the ELF identification's padding.
  add_custom_command(TARGET appimage-runtime POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:appimage-runtime> -P ${CMAKE_CURRENT_LIST_DIR}/mark-runtime.cmake)

  if(QUILLMET_MKSQUASHFS)
    add_custom_command(OUTPUT ${QUILLMET_APPIMAGE_FILE}
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/build-appimage.sh $<TARGET_FILE:quillmet> $<TARGET_FILE:appimage-runtime>
              ${QUILLMET_APPIMAGE_FILE}
      DEPENDS quillmet appimage-runtime quillmet_web_process_preload ${CMAKE_CURRENT_LIST_DIR}/build-appimage.sh
              ${CMAKE_CURRENT_LIST_DIR}/../build-appdir.sh ${CMAKE_CURRENT_LIST_DIR}/../appdir/AppRun
              ${CMAKE_CURRENT_LIST_DIR}/../quillmet.desktop ${CMAKE_CURRENT_LIST_DIR}/../metainfo.sh
              ${CMAKE_CURRENT_LIST_DIR}/../com.quillmet.desktopapp.metainfo.xml.in
      COMMENT "Writing ${QUILLMET_APPIMAGE_FILE}"
      VERBATIM)
    add_custom_target(appimage DEPENDS ${QUILLMET_APPIMAGE_FILE})
  else()
    add_custom_target(appimage COMMAND ${CMAKE_COMMAND} -E echo "mksquashfs (squashfs-tools) is needed" COMMAND false)
  endif()
  message(STATUS "AppImage: ${QUILLMET_APPIMAGE_FILE}")
else()
  message(STATUS "AppImage: not built (needs libsquashfuse-dev, libfuse3-dev and static decompressors; no sanitizers)")
endif()
