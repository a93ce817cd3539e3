// The state of the settings window and the operations its pages share: start-up, the
// save of a whole record, page navigation and the resets. Shortcut recording is in
// recording.ts, what the pages show besides the record in outside.ts.

import { computed, inject, ref, shallowRef, type InjectionKey } from 'vue'
import { appVersion, errorText, generalCommands, listenEvent, type CoreEventName } from '../ipc'
import { loadAccount } from '../account/accountState'
import { createOutside, type ErrorLine } from './outside'
import { firstPage, isPageId, resetPageRecord, type PageId } from './pages'
import { createRecording } from './recording'
import type { CameraDevice, PlatformInfo, SettingsRecord, ShortcutError } from './types'

export type { ErrorLine }

// Start-up reads whose failure leaves a default in place and offers a retry.
export type StartupPart = 'autostart' | 'version' | 'defaults'

export interface ModelOptions {
  search?: string
  // Asks the user; the view shows the text of the key in the system dialog.
  confirm?: (key: string) => boolean
}

type Group = 'shot' | 'pin' | 'frame' | 'clip' | 'menubar' | 'record'

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function clone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

export function createSettingsModel(options: ModelOptions = {}) {
  const confirmKey = options.confirm ?? (() => false)

  const page = ref<PageId>(firstPage(options.search ?? window.location.search))
  const platform = shallowRef<PlatformInfo | null>(null)
  const settings = shallowRef<SettingsRecord | null>(null)
  const defaults = shallowRef<SettingsRecord | null>(null)
  const shortcutErrors = shallowRef<ShortcutError[]>([])
  const errorLine = shallowRef<ErrorLine>(null)
  const version = ref('')
  const startupMissing = shallowRef<StartupPart[]>([])
  const defaultSaveDir = ref('')
  const defaultRecordDir = ref('')
  // The folder commands come with capture and recording; until the core has them, the rows name the
  // default folder and cannot choose another.
  const saveDirReady = ref(false)
  const recordDirReady = ref(false)
  const cameras = shallowRef<CameraDevice[]>([])

  const ready = computed(() => platform.value !== null && settings.value !== null)
  const keyStyle = computed(() => platform.value?.keyStyle || 'mac')
  const caps = computed(() => platform.value?.capabilities ?? {})

  const outside = createOutside({ settings, caps, errorLine, confirmKey })

  // Saves --------------------------------------------------------------------------

  // One save at a time: a change is applied to the record the core confirmed last, so
  // two quick changes never overwrite each other.
  let queue: Promise<unknown> = Promise.resolve()
  function enqueue<T>(job: () => Promise<T>): Promise<T> {
    const run = queue.then(job, job)
    queue = run.catch(() => undefined)
    return run
  }

  async function sendSave(record: SettingsRecord): Promise<boolean> {
    errorLine.value = null
    try {
      const reply = await generalCommands.saveSettings(record)
      settings.value = isObject(reply) && isObject(reply.settings) ? (reply.settings as SettingsRecord) : record
      const errors = isObject(reply) ? reply.shortcutErrors : undefined
      shortcutErrors.value = Array.isArray(errors) ? (errors as ShortcutError[]) : []
      return true
    } catch (error) {
      if (isObject(error) && error.code === 'shortcut' && isObject(error.error)) {
        const named = error.error as ShortcutError
        shortcutErrors.value = [...shortcutErrors.value.filter((entry) => entry.which !== named.which), named]
      } else {
        errorLine.value = { key: 'desktop.settings.saveFailed' }
      }
      return false
    }
  }

  function commitSettings(record: SettingsRecord): Promise<boolean> {
    return enqueue(() => sendSave(record))
  }

  // Applies `change` to a copy of the current record and saves it.
  function updateSettings(change: (draft: SettingsRecord) => void): Promise<boolean> {
    return enqueue(async () => {
      const current = settings.value
      if (!current) return false
      const draft = clone(current)
      change(draft)
      return sendSave(draft)
    })
  }

  async function setField<K extends keyof SettingsRecord>(key: K, value: SettingsRecord[K]): Promise<boolean> {
    const ok = await updateSettings((draft) => {
      draft[key] = clone(value)
    })
    if (ok && (key === 'sourceLang' || key === 'targetLang')) void outside.refreshPacks()
    return ok
  }

  // A change inside a group replaces only the named members.
  function setGroup<G extends Group>(group: G, members: Partial<SettingsRecord[G]>): Promise<boolean> {
    return updateSettings((draft) => {
      Object.assign(draft[group], clone(members))
    })
  }

  function setCam(members: Partial<SettingsRecord['record']['cam']>): Promise<boolean> {
    return updateSettings((draft) => {
      Object.assign(draft.record.cam, clone(members))
    })
  }

  async function pickDir(which: 'shot' | 'record'): Promise<void> {
    const picked = await outside.run(
      which === 'shot' ? generalCommands.pickSaveDir : generalCommands.pickRecordDir,
      'desktop.settings.pickFailed',
    )
    if (typeof picked === 'string' && picked !== '') await setGroup(which, { saveDir: picked })
  }

  const recorder = createRecording({ settings, keyStyle, updateSettings })

  // Resets ---------------------------------------------------------------------------

  async function resetPage(): Promise<void> {
    const which = page.value
    const ok = await enqueue(async () => {
      const current = settings.value
      const base = defaults.value
      if (!current || !base) return false
      return sendSave(resetPageRecord(which, current, base))
    })
    if (ok && which === 'translate') void outside.refreshPacks()
  }

  async function resetAll(): Promise<void> {
    const base = defaults.value
    if (!base) return
    if (!confirmKey('desktop.settings.resetAllConfirm')) return
    if (await commitSettings(clone(base))) void outside.refreshPacks()
  }

  // Navigation -----------------------------------------------------------------------

  function goTo(id: PageId): void {
    recorder.endRecording()
    page.value = id
    if (id === 'clip') void outside.readClipStatus()
    if (id === 'menubar') void outside.readCollapsed()
  }

  // Start-up -------------------------------------------------------------------------

  const removers: (() => void)[] = []
  let disposed = false

  function listen(name: CoreEventName, handler: (payload: unknown) => void): void {
    listenEvent(name, (event) => handler(event.payload))
      .then((remove) => (disposed ? remove() : removers.push(remove)))
      .catch(() => undefined)
  }

  function onFocus(): void {
    void outside.readPermissions()
    if (!outside.packDownloading.value) void outside.refreshPacks()
    if (page.value === 'menubar') void outside.readCollapsed()
  }

  // The folder, or null when the core cannot tell.
  async function readDir(command: () => Promise<string>): Promise<string | null> {
    try {
      const value = await command()
      return typeof value === 'string' && value !== '' ? value : null
    } catch (error) {
      console.warn(`[settings] default folder: ${errorText(error)}`)
      return null
    }
  }

  async function readCameras(): Promise<CameraDevice[]> {
    try {
      const list = await generalCommands.camDevices()
      return Array.isArray(list) ? (list as CameraDevice[]).filter(isObject) : []
    } catch {
      return []
    }
  }

  function takeDefaults(value: unknown): boolean {
    if (!isObject(value) || !isObject(value.shortcuts)) return false
    defaults.value = value as SettingsRecord
    return true
  }

  async function start(): Promise<void> {
    window.addEventListener('keydown', recorder.onKeyDown, true)
    window.addEventListener('keyup', recorder.onKeyUp, true)
    window.addEventListener('blur', recorder.onBlur)
    void outside.readUpdateStatus()
    listen('update:status', outside.takeUpdateEvent)
    window.addEventListener('focus', onFocus)
    void loadAccount()

    // Listened to before the settings are read: a change made elsewhere while the
    // start-up reads run would otherwise be missed, and the page's next save would
    // write the older record over it. Until the record is taken, only the newest
    // payload that came after the reply is kept.
    let replied = false
    let changedMeanwhile: SettingsRecord | null = null
    listen('settings:changed', (payload) => {
      if (settings.value === null) {
        if (replied && isObject(payload)) changedMeanwhile = payload as SettingsRecord
        return
      }
      // The shortcut error list stays as the last save left it.
      if (isObject(payload)) settings.value = payload as SettingsRecord
      void outside.readClipStatus()
      if (page.value === 'menubar') void outside.readCollapsed()
    })

    // Everything the first frame shows is asked for at once and taken in one go: the page is drawn once,
    // complete, instead of once per answer with a full layout between the asks.
    const folders = Promise.all([
      readDir(generalCommands.defaultSaveDir),
      readDir(generalCommands.defaultRecordDir),
    ])
    const cameraList = readCameras()
    const permissionsRead = outside.readPermissions()
    const [info, got, auto, ver, defs] = await Promise.allSettled([
      generalCommands.info(),
      generalCommands.getSettings().finally(() => (replied = true)),
      generalCommands.autostartGet(),
      appVersion(),
      generalCommands.defaultSettings(),
    ])
    const [[shotDir, recordDir], list] = await Promise.all([folders, cameraList, permissionsRead])
    if (disposed) return
    // Without the platform record or the settings there is nothing to show.
    if (info.status !== 'fulfilled' || !isObject(info.value)) return
    if (got.status !== 'fulfilled' || !isObject(got.value) || !isObject(got.value.settings)) return

    // The other three fall back to their defaults and can be asked again.
    const missing: StartupPart[] = []
    if (auto.status !== 'fulfilled') missing.push('autostart')
    if (ver.status !== 'fulfilled') missing.push('version')
    if (defs.status !== 'fulfilled' || !takeDefaults(defs.value)) missing.push('defaults')

    const raw = info.value
    platform.value = {
      os: String(raw.os ?? ''),
      osVersion: String(raw.osVersion ?? ''),
      keyStyle: String(raw.keyStyle ?? 'mac'),
      capabilities: isObject(raw.capabilities) ? raw.capabilities : {},
    }
    settings.value = changedMeanwhile ?? (got.value.settings as SettingsRecord)
    defaultSaveDir.value = shotDir ?? ''
    saveDirReady.value = shotDir !== null
    defaultRecordDir.value = recordDir ?? ''
    recordDirReady.value = recordDir !== null
    cameras.value = list

    const errors = got.value.shortcutErrors
    shortcutErrors.value = Array.isArray(errors) ? (errors as ShortcutError[]) : []
    outside.autostart.value = auto.status === 'fulfilled' && auto.value === true
    version.value = ver.status === 'fulfilled' ? ver.value : ''
    startupMissing.value = missing

    void outside.refreshPacks()
    void outside.readClipStatus()
    if (page.value === 'menubar') void outside.readCollapsed()

    listen('settings:page', (payload) => {
      if (isPageId(payload)) goTo(payload)
    })
  }

  async function retryStartup(): Promise<void> {
    const still: StartupPart[] = []
    for (const part of startupMissing.value) {
      try {
        if (part === 'autostart') outside.autostart.value = (await generalCommands.autostartGet()) === true
        if (part === 'version') version.value = await appVersion()
        if (part === 'defaults' && !takeDefaults(await generalCommands.defaultSettings())) still.push(part)
      } catch {
        still.push(part)
      }
    }
    startupMissing.value = still
  }

  function stop(): void {
    disposed = true
    window.removeEventListener('keydown', recorder.onKeyDown, true)
    window.removeEventListener('keyup', recorder.onKeyUp, true)
    window.removeEventListener('blur', recorder.onBlur)
    window.removeEventListener('focus', onFocus)
    removers.splice(0).forEach((remove) => remove())
    recorder.endRecording()
  }

  return {
    ...outside,
    ...recorder,
    page,
    platform,
    settings,
    defaults,
    shortcutErrors,
    errorLine,
    version,
    startupMissing,
    defaultSaveDir,
    defaultRecordDir,
    saveDirReady,
    recordDirReady,
    cameras,
    ready,
    keyStyle,
    caps,
    commitSettings,
    updateSettings,
    setField,
    setGroup,
    setCam,
    pickDir,
    resetPage,
    resetAll,
    goTo,
    start,
    retryStartup,
    stop,
  }
}

export type SettingsModel = ReturnType<typeof createSettingsModel>

export const settingsModelKey: InjectionKey<SettingsModel> = Symbol('settings model')

export function useSettingsModel(): SettingsModel {
  const model = inject(settingsModelKey)
  if (!model) throw new Error('settings page outside the settings view')
  return model
}
