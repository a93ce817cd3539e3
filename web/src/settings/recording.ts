// Recording a global shortcut in a row: the global shortcuts are paused in the core while
// a row listens, and the next accepted key combination is saved at once.

import { ref, type ComputedRef, type ShallowRef } from 'vue'
import { generalCommands } from '../ipc'
import { shortcutFromKey } from './shortcutFromKey'
import type { SettingsRecord, ShortcutAction } from './types'

export interface RecordingDeps {
  settings: ShallowRef<SettingsRecord | null>
  keyStyle: ComputedRef<string>
  updateSettings: (change: (draft: SettingsRecord) => void) => Promise<boolean>
}

// WebKitGTK reports the logo key itself but leaves metaKey false on the keys pressed
// with it, so the view keeps track of whether it is held.
const LOGO_CODES = ['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']
const LOGO_KEYS = ['Meta', 'OS', 'Super']
const isLogoKey = (event: KeyboardEvent) => LOGO_CODES.includes(event.code) || LOGO_KEYS.includes(event.key)

export function createRecording({ settings, keyStyle, updateSettings }: RecordingDeps) {
  const recording = ref<ShortcutAction | null>(null)
  const bareHint = ref(false)
  let logoHeld = false

  function resumeShortcuts(): void {
    generalCommands.pauseShortcuts(false).catch(() => undefined)
  }

  // Another row's recording is replaced without ending the pause.
  function startRecording(action: ShortcutAction): void {
    recording.value = action
    bareHint.value = false
    generalCommands.pauseShortcuts(true).catch(() => undefined)
  }

  function endRecording(): void {
    if (recording.value === null) return
    recording.value = null
    resumeShortcuts()
  }

  function clearShortcut(action: ShortcutAction): Promise<boolean> {
    return updateSettings((draft) => {
      draft.shortcuts[action] = ''
    })
  }

  // Installed ahead of the page's elements, so a recorded key never reaches them.
  function onKeyDown(event: KeyboardEvent): void {
    if (isLogoKey(event)) logoHeld = true
    const action = recording.value
    const current = settings.value
    if (action === null || !current) return
    event.preventDefault()
    event.stopPropagation()
    if (event.key === 'Escape' || event.code === 'Escape') {
      endRecording()
      return
    }
    const accelerator = shortcutFromKey(
      {
        code: event.code,
        ctrlKey: event.ctrlKey,
        altKey: event.altKey,
        shiftKey: event.shiftKey,
        metaKey: event.metaKey || logoHeld,
      },
      keyStyle.value,
    )
    if (accelerator === null) return
    if (accelerator === 'bare') {
      bareHint.value = true
      return
    }
    recording.value = null
    const before = current.shortcuts[action]
    void updateSettings((draft) => {
      draft.shortcuts[action] = accelerator
    }).then((ok) => {
      // An accepted change re-registers the whole set in the core, which ends the pause.
      if (!ok || accelerator === before) resumeShortcuts()
    })
  }

  function onKeyUp(event: KeyboardEvent): void {
    if (isLogoKey(event)) logoHeld = false
  }

  function onBlur(): void {
    logoHeld = false
  }

  return { recording, bareHint, startRecording, endRecording, clearShortcut, onKeyDown, onKeyUp, onBlur }
}
