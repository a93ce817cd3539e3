# The install tree. The program lives in a folder of its own, <prefix>/lib/corvane-capture, which the
# updater replaces as a whole; it proves the folder is its own by the release marker. <prefix>/bin/kr-desktop
# is a link into it, and the desktop entry and icons go where desktops look for them.
install(TARGETS kr-desktop RUNTIME DESTINATION ${KR_INSTALL_TREE}/bin)
install(DIRECTORY DESTINATION ${KR_INSTALL_TREE}/lib/corvane)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/corvane-capture.release
     CONTENT "net.velmor.corvanetools ${PROJECT_VERSION}\n")
install(FILES ${PROJECT_BINARY_DIR}/corvane-capture.release DESTINATION ${KR_INSTALL_TREE})
install(FILES ${PROJECT_SOURCE_DIR}/web/src/assets/128x128.png
        DESTINATION share/icons/hicolor/128x128/apps RENAME net.velmor.corvanetools.png)
install(CODE "set(KR_INSTALL_TREE \"${KR_INSTALL_TREE}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/KrInstallLinks.cmake\")")
