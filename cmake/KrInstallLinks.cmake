# Runs at install time, when the prefix is known (cmake --install build --prefix DIR).
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(dest "$ENV{DESTDIR}${prefix}")

file(MAKE_DIRECTORY "${dest}/bin")
file(REMOVE "${dest}/bin/kr-desktop")
file(CREATE_LINK "../${KR_INSTALL_TREE}/bin/kr-desktop" "${dest}/bin/kr-desktop" SYMBOLIC)
message(STATUS "Installing: ${dest}/bin/kr-desktop -> ../${KR_INSTALL_TREE}/bin/kr-desktop")

# Earlier versions put the media library outside the program's folder, in <prefix>/lib/corvane.
file(REMOVE "${dest}/lib/corvane/libcvmedia.so")
file(GLOB left "${dest}/lib/corvane/*")
if(EXISTS "${dest}/lib/corvane" AND NOT left)
  file(REMOVE_RECURSE "${dest}/lib/corvane")
endif()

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
Name[zh_CN]=Corvane Capture
Name[ja]=Corvane Capture
GenericName=Screenshot and Translation Tool
GenericName[zh_CN]=截图与翻译工具
GenericName[ja]=スクリーンショットと翻訳のツール
Comment=Screenshots, pins, text recognition and translation, clipboard history
Comment[zh_CN]=截图、贴图、文字识别与翻译、剪贴板历史
Comment[ja]=スクリーンショット、ピン画像、文字認識と翻訳、クリップボード履歴
Exec=${exec}
Icon=net.velmor.corvanetools
Terminal=false
StartupNotify=false
StartupWMClass=Kr-desktop
Categories=Utility;
")
message(STATUS "Installing: ${entry}")

# Written here rather than by install(FILES), so they would be missing from install_manifest.txt: list them.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}/bin/kr-desktop" "${entry}")
