// The state of the settings window and the operations its pages share: start-up, the
// save of a whole record, page navigation, resets, shortcut recording and the reads of
// the things that are not settings (launch at login, permissions, updates, the menu-bar
// hider, language packs, the clipboard history).

import { computed, inject, ref, shallowRef, type InjectionKey, type Ref } from 'vue'
import { appVersion, clipCommands, errorText, generalCommands, listenEvent, translateCommands } from '../ipc'
import { loadAccount } from './accountMirror'
import { firstPage, isPageId, resetPageRecord, type PageId } from './pages'
import { shortcutFromKey } from './shortcutFromKey'
import type {
  CameraDevice,
  ClipsStatus,
  PackEntry,
  PackStatus,
  PermissionState,
  PlatformInfo,
  SettingsRecord,
  ShortcutAction,
  ShortcutError,
  UpdateStatus,
} from './types'

// A text key of the catalogue, or a text the core wrote (a failed command's error).
export type ErrorLine = { key: string } | { text: string } | null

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

const PACK_REPLIES: ReadonlySet<string> = new Set(['installed', 'supported', 'unsupported', 'unavailable'])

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

  const autostart = ref(false)
  const permissions = shallowRef<PermissionState[]>([])
  const updateStatus = shallowRef<UpdateStatus | null>(null)
  const collapsed = ref(false)
  const defaultSaveDir = ref('')
  const defaultRecordDir = ref('')
  const cameras = shallowRef<CameraDevice[]>([])
  const packs = shallowRef<PackEntry[]>([])
  const clipStatus = shallowRef<ClipsStatus | null>(null)
  const clearing = ref(false)
  const recording = ref<ShortcutAction | null>(null)
  const bareHint = ref(false)

  const ready = computed(() => platform.value !== null && settings.value !== null)
  const keyStyle = computed(() => platform.value?.keyStyle || 'mac')
  const caps = computed(() => platform.value?.capabilities ?? {})

  function report(error: unknown): void {
    errorLine.value = { text: errorText(error) }
  }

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
    if (ok && (key === 'sourceLang' || key === 'targetLang')) void refreshPacks()
    return ok
  }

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

  async function resetPage(): Promise<void> {
    const which = page.value
    const ok = await enqueue(async () => {
      const current = settings.value
      const base = defaults.value
      if (!current || !base) return false
      return sendSave(resetPageRecord(which, current, base))
    })
    if (ok && which === 'translate') void refreshPacks()
  }

  async function resetAll(): Promise<void> {
    const base = defaults.value
    if (!base) return
    if (!confirmKey('desktop.settings.resetAllConfirm')) return
    if (await commitSettings(clone(base))) void refreshPacks()
  }

  // Navigation ---------------------------------------------------------------------

  function goTo(id: PageId): void {
    endRecording()
    page.value = id
    if (id === 'clip') void readClipStatus()
    if (id === 'menubar') void readCollapsed()
  }

  // Shortcut recording ------------------------------------------------------------

  function resumeShortcuts(): void {
    generalCommands.pauseShortcuts(false).catch(() => undefined)
  }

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

  // WebKitGTK reports the logo key itself but leaves metaKey false on the keys pressed with it, so the view
  // keeps track of whether it is held.
  let logoHeld = false
  const isLogoKey = (event: KeyboardEvent) =>
    ['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight'].includes(event.code) || ['Meta', 'OS', 'Super'].includes(event.key)

  function onKeyUp(event: KeyboardEvent): void {
    if (isLogoKey(event)) logoHeld = false
  }

  function onBlur(): void {
    logoHeld = false
  }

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

  // Launch at login, permissions, updates, menu-bar hider -------------------------

  async function setAutostart(): Promise<void> {
    try {
      autostart.value = (await generalCommands.autostartSet(!autostart.value)) === true
    } catch {
      errorLine.value = { key: 'desktop.settings.autostartFailed' }
    }
  }

  async function readPermissions(): Promise<void> {
    try {
      const reply = await generalCommands.permissions()
      permissions.value = Array.isArray(reply)
        ? reply.filter((entry): entry is PermissionState => isObject(entry) && typeof entry.id === 'string')
        : []
    } catch {
      permissions.value = []
    }
  }

  async function openPermission(id: string): Promise<void> {
    try {
      await generalCommands.openPermission(id)
    } catch (error) {
      report(error)
    }
  }

  function takeUpdateEvent(payload: unknown): void {
    if (!isObject(payload)) return
    const shown = updateStatus.value
    const next = payload as UpdateStatus
    updateStatus.value = shown ? { ...next, current: shown.current } : next
  }

  async function checkUpdate(): Promise<void> {
    try {
      const reply = await generalCommands.updateCheck()
      if (isObject(reply)) updateStatus.value = reply as UpdateStatus
    } catch (error) {
      report(error)
    }
  }

  async function installUpdate(): Promise<void> {
    try {
      await generalCommands.updateInstall()
    } catch (error) {
      const shown = updateStatus.value
      if (shown) updateStatus.value = { ...shown, error: errorText(error) }
    }
  }

  async function readCollapsed(): Promise<void> {
    try {
      collapsed.value = (await generalCommands.menubarCollapsed()) === true
    } catch {
      collapsed.value = false
    }
  }

  async function toggleCollapsed(): Promise<void> {
    try {
      collapsed.value = (await generalCommands.menubarToggle()) === true
    } catch (error) {
      report(error)
    }
  }

  // Language packs ------------------------------------------------------------------

  // Answers for an older pair list are dropped.
  let packRun = 0

  async function refreshPacks(): Promise<void> {
    const current = settings.value
    const run = ++packRun
    if (!caps.value.localTranslate || !current) {
      packs.value = []
      return
    }
    const { sourceLang: a, targetLang: b } = current
    const pairs: [string, string][] = a === b ? [] : [[a, b], [b, a]]
    if (pairs.length === 0) {
      packs.value = []
      return
    }
    if (packs.value.length !== pairs.length) {
      packs.value = pairs.map(([from, to]) => ({ from, to, status: 'checking' as PackStatus }))
    }
    let statuses: unknown[]
    try {
      const reply = await translateCommands.status(pairs)
      statuses = Array.isArray(reply) ? reply : []
    } catch {
      statuses = []
    }
    if (run !== packRun) return
    packs.value = pairs.map(([from, to], at) => {
      const status = statuses[at]
      return { from, to, status: (typeof status === 'string' && PACK_REPLIES.has(status) ? status : 'unavailable') as PackStatus }
    })
  }

  const packDownloading = computed(() => packs.value.some((entry) => entry.status === 'downloading'))

  async function downloadPack(at: number, title: string, message: string): Promise<void> {
    const entry = packs.value[at]
    if (!entry) return
    packs.value = packs.value.map((item, i) => (i === at ? { ...item, status: 'downloading' } : item))
    try {
      await translateCommands.prepare(entry.from, entry.to, title, message)
    } catch {
      // The status read below shows what the download achieved.
    }
    await refreshPacks()
  }

  // Clipboard history ---------------------------------------------------------------

  async function readClipStatus(): Promise<void> {
    try {
      const reply = await clipCommands.status()
      clipStatus.value = isObject(reply) ? (reply as ClipsStatus) : null
    } catch {
      clipStatus.value = null
    }
  }

  async function pauseClips(on: boolean): Promise<void> {
    try {
      await clipCommands.pause(on)
    } catch (error) {
      report(error)
      return
    }
    await readClipStatus()
  }

  async function clearClips(): Promise<void> {
    if (!confirmKey('desktop.settings.clip.clearConfirm')) return
    clearing.value = true
    try {
      await clipCommands.clear()
    } catch (error) {
      report(error)
    }
    clearing.value = false
    await readClipStatus()
  }

  // Commands of buttons whose only effect is outside the window (windows, dialogs).
  async function run(command: () => Promise<unknown>): Promise<unknown> {
    try {
      return await command()
    } catch (error) {
      report(error)
      return undefined
    }
  }

  async function pickDir(which: 'shot' | 'record'): Promise<void> {
    const picked = await run(which === 'shot' ? generalCommands.pickSaveDir : generalCommands.pickRecordDir)
    if (typeof picked === 'string' && picked !== '') await setGroup(which, { saveDir: picked })
  }

  // Start-up ------------------------------------------------------------------------

  const removers: (() => void)[] = []
  let disposed = false

  function listen(name: Parameters<typeof listenEvent>[0], handler: (payload: unknown) => void): void {
    listenEvent(name, (event) => handler(event.payload))
      .then((remove) => (disposed ? remove() : removers.push(remove)))
      .catch(() => undefined)
  }

  function onFocus(): void {
    void readPermissions()
    if (!packDownloading.value) void refreshPacks()
    if (page.value === 'menubar') void readCollapsed()
  }

  async function readText(command: () => Promise<string>): Promise<string> {
    try {
      const value = await command()
      return typeof value === 'string' ? value : ''
    } catch {
      return ''
    }
  }

  function takeDefaults(value: unknown): boolean {
    if (!isObject(value) || !isObject(value.shortcuts)) return false
    defaults.value = value as SettingsRecord
    return true
  }

  async function start(): Promise<void> {
    window.addEventListener('keydown', onKeyDown, true)
    window.addEventListener('keyup', onKeyUp, true)
    window.addEventListener('blur', onBlur)
    generalCommands
      .updateStatus()
      .then((reply) => {
        if (isObject(reply)) updateStatus.value = reply as UpdateStatus
      })
      .catch(() => undefined)
    listen('update:status', takeUpdateEvent)
    window.addEventListener('focus', onFocus)
    void loadAccount()

    const [info, got, auto, ver, defs] = await Promise.allSettled([
      generalCommands.info(),
      generalCommands.getSettings(),
      generalCommands.autostartGet(),
      appVersion(),
      generalCommands.defaultSettings(),
    ])
    if (disposed) return
    // Without the platform record or the settings there is nothing to show.
    if (info.status !== 'fulfilled' || !isObject(info.value)) return
    if (got.status !== 'fulfilled' || !isObject(got.value) || !isObject(got.value.settings)) return

    // The other three fall back to their defaults and can be asked again.
    const missing: StartupPart[] = []
    if (auto.status !== 'fulfilled') missing.push('autostart')
    if (ver.status !== 'fulfilled') missing.push('version')
    if (defs.status !== 'fulfilled' || !takeDefaults(defs.value)) missing.push('defaults')

    const raw = info.value as Record<string, unknown>
    platform.value = {
      os: String(raw.os ?? ''),
      osVersion: String(raw.osVersion ?? ''),
      keyStyle: String(raw.keyStyle ?? 'mac'),
      capabilities: isObject(raw.capabilities) ? raw.capabilities : {},
    }
    settings.value = got.value.settings as SettingsRecord

    defaultSaveDir.value = await readText(generalCommands.defaultSaveDir)
    defaultRecordDir.value = await readText(generalCommands.defaultRecordDir)
    try {
      const list = await generalCommands.camDevices()
      cameras.value = Array.isArray(list) ? (list as CameraDevice[]).filter(isObject) : []
    } catch {
      cameras.value = []
    }
    if (disposed) return

    const errors = got.value.shortcutErrors
    shortcutErrors.value = Array.isArray(errors) ? (errors as ShortcutError[]) : []
    autostart.value = auto.status === 'fulfilled' && auto.value === true
    version.value = ver.status === 'fulfilled' ? ver.value : ''
    startupMissing.value = missing

    await readPermissions()
    if (disposed) return
    void refreshPacks()
    void readClipStatus()
    if (page.value === 'menubar') void readCollapsed()

    listen('settings:page', (payload) => {
      if (isPageId(payload)) goTo(payload)
    })
    listen('settings:changed', (payload) => {
      if (isObject(payload)) settings.value = payload as SettingsRecord
      void readClipStatus()
      if (page.value === 'menubar') void readCollapsed()
    })
  }

  async function retryStartup(): Promise<void> {
    const still: StartupPart[] = []
    for (const part of startupMissing.value) {
      try {
        if (part === 'autostart') autostart.value = (await generalCommands.autostartGet()) === true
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
    window.removeEventListener('keydown', onKeyDown, true)
    window.removeEventListener('keyup', onKeyUp, true)
    window.removeEventListener('blur', onBlur)
    window.removeEventListener('focus', onFocus)
    removers.splice(0).forEach((remove) => remove())
    endRecording()
  }

  return {
    page,
    platform,
    settings,
    defaults,
    shortcutErrors,
    errorLine,
    version,
    startupMissing,
    autostart,
    permissions,
    updateStatus,
    collapsed,
    defaultSaveDir,
    defaultRecordDir,
    cameras,
    packs,
    packDownloading,
    clipStatus,
    clearing,
    recording,
    bareHint,
    ready,
    keyStyle,
    caps,
    report,
    commitSettings,
    updateSettings,
    setField,
    setGroup,
    setCam,
    resetPage,
    resetAll,
    goTo,
    startRecording,
    endRecording,
    clearShortcut,
    onKeyDown,
    setAutostart,
    readPermissions,
    openPermission,
    checkUpdate,
    installUpdate,
    readCollapsed,
    toggleCollapsed,
    refreshPacks,
    downloadPack,
    readClipStatus,
    pauseClips,
    clearClips,
    run,
    pickDir,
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

// The current record inside a page, which is shown only once the record is present.
export function useCurrentSettings(model: SettingsModel): Readonly<Ref<SettingsRecord>> {
  return computed(() => model.settings.value as SettingsRecord)
}

