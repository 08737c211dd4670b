# What `cmake --install` puts into a prefix, and the Debian package `cpack -G DEB` makes from it.
# The app finds its resources relative to its executable (../share/cadro/resources), so an
# installed prefix can be moved as a whole.
include(GNUInstallDirs)

set(CADRO_APP_ID com.fernstock.cadro)
set(CADRO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(CADRO_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
# Debian names the documentation folder after the package, not the project.
set(CADRO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/cadro)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS cadro cadro-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The hardening Debian expects of a program it ships: a read-only offset table after start-up.
foreach(program cadro cadro-server)
  target_link_options(${program} PRIVATE LINKER:-z,relro,-z,now)
endforeach()

# Desktop integration: the menu entry, its icon in every size a desktop asks for, and the
# software centre's description.
install(FILES ${CADRO_PACKAGING_DIR}/${CADRO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CADRO_PACKAGING_DIR}/icons/${CADRO_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${CADRO_PACKAGING_DIR}/icons/${CADRO_APP_ID}-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${CADRO_APP_ID}.png)
endforeach()
configure_file(${CADRO_PACKAGING_DIR}/${CADRO_APP_ID}.metainfo.xml.in
               ${CADRO_PACKAGING_OUT}/${CADRO_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CADRO_PACKAGING_OUT}/${CADRO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The documentation Debian asks of every package, the manual pages (compressed as Debian does:
# maximum compression, no name or time stamp) and the server's example unit.
find_program(CADRO_GZIP gzip REQUIRED)
configure_file(${CADRO_PACKAGING_DIR}/changelog.in ${CADRO_PACKAGING_OUT}/changelog.txt @ONLY)
set(doc_compressed "")
foreach(pair "changelog:${CADRO_PACKAGING_OUT}/changelog.txt" "cadro.1:${CADRO_PACKAGING_DIR}/cadro.1"
             "cadro-server.1:${CADRO_PACKAGING_DIR}/cadro-server.1")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  add_custom_command(OUTPUT ${CADRO_PACKAGING_OUT}/${name}.gz
    COMMAND ${CADRO_GZIP} -9nc ${source} > ${CADRO_PACKAGING_OUT}/${name}.gz
    DEPENDS ${source}
    VERBATIM)
  list(APPEND doc_compressed ${CADRO_PACKAGING_OUT}/${name}.gz)
endforeach()
add_custom_target(cadro_packaging_docs ALL DEPENDS ${doc_compressed})
# So that building the two programs alone (scripts/run.sh) leaves an installable tree.
add_dependencies(cadro cadro_packaging_docs)
install(FILES ${CADRO_PACKAGING_OUT}/cadro.1.gz ${CADRO_PACKAGING_OUT}/cadro-server.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CADRO_PACKAGING_DIR}/copyright ${CADRO_PACKAGING_OUT}/changelog.gz
        DESTINATION ${CADRO_DOC_DIR})
install(FILES ${CADRO_PACKAGING_DIR}/cadro-server.service DESTINATION ${CADRO_DOC_DIR}/examples)

# The Debian package: `cpack -G DEB` in the build folder makes cadro_VERSION_ARCH.deb.
set(CPACK_PACKAGE_NAME cadro)
set(CPACK_PACKAGE_VENDOR "Fernstock")
set(CPACK_PACKAGE_CONTACT "Cadro developers <dev@cadro.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "indoor-cycling app: ride filmed trails at your trainer's pace")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The fallback font is linked from the system's copy, not shipped; ffmpeg makes the demo trails.
# Qt loads its SVG image plug-in (the UI's icons) at run time and the video library is opened
# with the first video: the library scan sees neither.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, libmpv2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ffmpeg")
# CPack puts the summary above this as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Cadro plays a filmed trail at the pace of the rider's power, read from a
smart trainer over Bluetooth LE, under a heads-up display with power, speed,
heart rate, time and the other riders. Trails are downloaded from a server
with resume; riders in a group ride talk to each other; the rider's own
music plays on solo rides, and every ride is recorded as a FIT file.
.
The package also holds cadro-server, the reference server the app talks to,
with an example systemd unit.")
include(CPack)

# The installed prefix, moved away from where it was installed, runs without the build tree; its
# desktop files pass the desktop's validators; the Debian package passes lintian.
if(CADRO_BUILD_TESTS AND CADRO_SANITIZE STREQUAL "")
  add_test(NAME Install.PrefixRunsWithoutTheBuildTree
    COMMAND ${CADRO_PACKAGING_DIR}/install_test.sh ${PROJECT_BINARY_DIR} ${CADRO_APP_ID})
  # Both install from the same build folder (and write its install manifest): one at a time.
  set_tests_properties(Install.PrefixRunsWithoutTheBuildTree PROPERTIES TIMEOUT 120 RESOURCE_LOCK cadro_install)
  add_test(NAME Install.DebianPackage
    COMMAND ${CADRO_PACKAGING_DIR}/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${CADRO_APP_ID})
  set_tests_properties(Install.DebianPackage PROPERTIES TIMEOUT 180 RESOURCE_LOCK cadro_install)
endif()
