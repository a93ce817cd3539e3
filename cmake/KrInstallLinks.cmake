# Runs at install time, when the prefix is known (cmake --install build --prefix DIR).
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(dest "$ENV{DESTDIR}${prefix}")

file(MAKE_DIRECTORY "${dest}/bin")
file(REMOVE "${dest}/bin/kr-desktop")
file(CREATE_LINK "../${KR_INSTALL_TREE}/bin/kr-desktop" "${dest}/bin/kr-desktop" SYMBOLIC)
message(STATUS "Installing: ${dest}/bin/kr-desktop -> ../${KR_INSTALL_TREE}/bin/kr-desktop")

# Exec is the absolute path: ~/.local/bin is not on every session's PATH.
set(exec "${prefix}/bin/kr-desktop")
if(exec MATCHES "[ \t\"'\\\\><~|&;$*?#`()]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
string(REPLACE "%" "%%" exec "${exec}")
set(entry "${dest}/share/applications/net.velmor.corvanetools.desktop")
file(WRITE "${entry}" "[Desktop Entry]
Type=Application
Name=Corvane Capture
Comment=Screenshots, pins, text recognition and translation, clipboard history
Exec=${exec}
Icon=net.velmor.corvanetools
Terminal=false
StartupNotify=false
StartupWMClass=Kr-desktop
Categories=Utility;Graphics;
")
message(STATUS "Installing: ${entry}")
