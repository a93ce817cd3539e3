# Read by ctest after the discovered cases of settings_window_e2e_test: those cases click at screen positions
# and press real keys, so no other test may open windows beside them.
foreach(name IN ITEMS
    SettingsWindow.AWindowKeptReadyOpensWithoutLoadingItsPageAndIsMadeAgainAfterItCloses
    SettingsWindow.AClosedWindowIsGoneForTheWindowManagerAndItsPageIsInTheFirstFrameAgain
    SettingsWindow.AClickedSwitchIsSavedWholeInSettingsJson
    SettingsWindow.ARecordedShortcutIsSavedAndWorksAsAGlobalShortcut
    SettingsWindow.AChangeOnEachPageLandsInSettingsJson
    SettingsWindow.ThemeFollowsTheDesktopsDarkPreferenceLive
    SettingsWindow.GeneralPageScreenshotsInThreeLanguagesLightAndDark
    SettingsWindow.ACombinationGrabbedByAnotherProgramReachesTheRecorderAndIsReportedTaken
    PageDialogs.ResetAllAsksWithANativeDialogOnTheWindowAndOnlyOkConfirms
    PageDialogs.FailuresShowThePagesOwnWordsInTheRealWindow
    PageDialogs.MaximisedWindowKeyboardPageListAndJapaneseTutorial)
  set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
endforeach()
