# The install tree. The program lives in a folder of its own, <prefix>/lib/corvane-capture, which the
# updater replaces as a whole; it proves the folder is its own by the release marker. <prefix>/bin/kr-desktop
# is a link into it, and the desktop entry and icons go where desktops look for them.
install(TARGETS kr-desktop RUNTIME DESTINATION ${KR_INSTALL_TREE}/bin)
# The WebKit side, loaded once the status icon is up; found beside the two libraries.
install(TARGETS kr-web LIBRARY DESTINATION ${KR_INSTALL_TREE}/lib/corvane)
install(DIRECTORY DESTINATION ${KR_INSTALL_TREE}/lib/corvane)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/corvane-capture.release
     CONTENT "net.velmor.corvanetools ${PROJECT_VERSION}\n")
install(FILES ${PROJECT_BINARY_DIR}/corvane-capture.release DESTINATION ${KR_INSTALL_TREE})
# Made from the artwork by desktop/make-icons.sh.
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/desktop/icons/${size}x${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME net.velmor.corvanetools.png)
endforeach()
install(CODE "set(KR_INSTALL_TREE \"${KR_INSTALL_TREE}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/KrInstallLinks.cmake\")")
