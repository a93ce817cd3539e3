// What the settings pages show besides the settings record, each read and changed
// through its own core command: launch at login, permissions, updates, the menu-bar
// hider, the on-device language packs and the clipboard history.

import { computed, ref, shallowRef, type ComputedRef, type Ref, type ShallowRef } from 'vue'
import { clipCommands, errorText, generalCommands } from '../ipc'
import { languagePairs, pairStatus, preparePair } from '../lookup/translate'
import type {
  Capabilities,
  ClipsStatus,
  PackEntry,
  PackStatus,
  PermissionState,
  SettingsRecord,
  UpdateStatus,
} from './types'

export type ErrorLine = { key: string } | null

export interface OutsideDeps {
  settings: ShallowRef<SettingsRecord | null>
  caps: ComputedRef<Capabilities>
  errorLine: Ref<ErrorLine>
  confirmKey: (key: string) => boolean
}

const PACK_REPLIES: ReadonlySet<string> = new Set(['installed', 'supported', 'unsupported', 'unavailable'])

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function createOutside({ settings, caps, errorLine, confirmKey }: OutsideDeps) {
  const autostart = ref(false)
  const permissions = shallowRef<PermissionState[]>([])
  const updateStatus = shallowRef<UpdateStatus | null>(null)
  const collapsed = ref(false)
  const packs = shallowRef<PackEntry[]>([])
  const clipStatus = shallowRef<ClipsStatus | null>(null)
  const clearing = ref(false)

  // A failed command of a button whose only effect is outside the window: the page says so in its own
  // words (`key`); the core's detail goes to the log, never to the user.
  function report(error: unknown, key: string): void {
    console.warn(`[settings] ${key}: ${errorText(error)}`)
    errorLine.value = { key }
  }

  async function run(command: () => Promise<unknown>, key = 'desktop.settings.openFailed'): Promise<unknown> {
    try {
      return await command()
    } catch (error) {
      report(error, key)
      return undefined
    }
  }

  // Launch at login -------------------------------------------------------------------

  async function setAutostart(): Promise<void> {
    try {
      autostart.value = (await generalCommands.autostartSet(!autostart.value)) === true
    } catch {
      errorLine.value = { key: 'desktop.settings.autostartFailed' }
    }
  }

  // Permissions ---------------------------------------------------------------------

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
    await run(() => generalCommands.openPermission(id), 'desktop.settings.permissionFailed')
  }

  // Updates -------------------------------------------------------------------------

  async function readUpdateStatus(): Promise<void> {
    try {
      const reply = await generalCommands.updateStatus()
      if (isObject(reply)) updateStatus.value = reply as UpdateStatus
    } catch {
      // No update card until the core reports a status.
    }
  }

  // An event keeps the version already shown.
  function takeUpdateEvent(payload: unknown): void {
    if (!isObject(payload)) return
    const shown = updateStatus.value
    const next = payload as UpdateStatus
    updateStatus.value = shown ? { ...next, current: shown.current } : next
  }

  async function checkUpdate(): Promise<void> {
    const reply = await run(generalCommands.updateCheck, 'desktop.update.failed')
    if (isObject(reply)) updateStatus.value = reply as UpdateStatus
  }

  async function installUpdate(): Promise<void> {
    try {
      await generalCommands.updateInstall()
    } catch (error) {
      console.warn(`[settings] update_install: ${errorText(error)}`)
      const shown = updateStatus.value
      if (shown) updateStatus.value = { ...shown, error: errorText(error) }
    }
  }

  // Menu-bar hider ------------------------------------------------------------------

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
      report(error, 'desktop.settings.menubarFailed')
    }
  }

  // Language packs ------------------------------------------------------------------

  // Answers for an older pair list are dropped.
  let packRun = 0

  async function refreshPacks(): Promise<void> {
    const current = settings.value
    const run = ++packRun
    if (!caps.value.localTranslate || !current || current.sourceLang === current.targetLang) {
      packs.value = []
      return
    }
    const { sourceLang: a, targetLang: b } = current
    const pairs = languagePairs(a, b)
    if (packs.value.length !== pairs.length) {
      packs.value = pairs.map(([from, to]) => ({ from, to, status: 'checking' as PackStatus }))
    }
    let statuses: unknown[]
    try {
      const reply = await pairStatus(pairs)
      statuses = Array.isArray(reply) ? reply : []
    } catch {
      statuses = []
    }
    if (run !== packRun) return
    packs.value = pairs.map(([from, to], at) => {
      const status = statuses[at]
      const known = typeof status === 'string' && PACK_REPLIES.has(status)
      return { from, to, status: (known ? status : 'unavailable') as PackStatus }
    })
  }

  const packDownloading = computed(() => packs.value.some((entry) => entry.status === 'downloading'))

  async function downloadPack(at: number, title: string, message: string): Promise<void> {
    const entry = packs.value[at]
    if (!entry) return
    packs.value = packs.value.map((item, i) => (i === at ? { ...item, status: 'downloading' } : item))
    try {
      await preparePair(entry.from, entry.to, title, message)
    } catch {
      // The status read below shows what the download achieved.
    }
    await refreshPacks()
  }

  // Clipboard history ---------------------------------------------------------------

  // While the history file is still being opened the status says so; it is read again shortly.
  let clipStatusRetry: ReturnType<typeof setTimeout> | undefined
  async function readClipStatus(): Promise<void> {
    try {
      const reply = await clipCommands.status()
      clipStatus.value = isObject(reply) ? (reply as ClipsStatus) : null
    } catch {
      clipStatus.value = null
    }
    clearTimeout(clipStatusRetry)
    if (clipStatus.value?.loading) clipStatusRetry = setTimeout(() => void readClipStatus(), 400)
  }

  async function pauseClips(on: boolean): Promise<void> {
    try {
      await clipCommands.pause(on)
    } catch (error) {
      report(error, 'desktop.settings.clip.pauseFailed')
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
      // Nothing to tell: the status read below shows what is left.
      console.warn(`[settings] clips_clear: ${errorText(error)}`)
    }
    clearing.value = false
    await readClipStatus()
  }

  return {
    autostart,
    permissions,
    updateStatus,
    collapsed,
    packs,
    packDownloading,
    clipStatus,
    clearing,
    report,
    run,
    setAutostart,
    readPermissions,
    openPermission,
    readUpdateStatus,
    takeUpdateEvent,
    checkUpdate,
    installUpdate,
    readCollapsed,
    toggleCollapsed,
    refreshPacks,
    downloadPack,
    readClipStatus,
    pauseClips,
    clearClips,
  }
}
