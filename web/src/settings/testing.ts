// Test support for the settings window: a fake core that answers every start-up read,
// a default record, and mounting the real view. Texts come from an empty catalogue, so
// the page shows the keys themselves and tests do not depend on wording.

import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import { CoreFailure, installFakeCore, type FakeCore } from '../ipc/fakeCore'
import SettingsView from './SettingsView.vue'
import type { PlatformInfo, SettingsRecord } from './types'

export { CoreFailure }

export function linuxPlatform(capabilities: PlatformInfo['capabilities'] = {}): PlatformInfo {
  return {
    os: 'linux',
    osVersion: '12',
    keyStyle: 'pc',
    capabilities: {
      localTranslate: false,
      localOcr: true,
      ocrLangs: ['en-US', 'ja-JP', 'zh-Hans', 'zh-Hant'],
      videoConvert: false,
      longShot: true,
      menubarDivider: false,
      record: false,
      recordClicks: false,
      recordCamera: false,
      ...capabilities,
    },
  }
}

export function defaultRecord(): SettingsRecord {
  return {
    shortcuts: {
      lookup: 'Alt+D',
      capture: 'Alt+T',
      input: 'Alt+L',
      snip: 'Alt+A',
      perf: 'Alt+Q',
      preset: 'Alt+G',
      last: 'Alt+X',
      window: 'Alt+Z',
      delay: 'Alt+Y',
      color: 'Alt+C',
      multi: '',
      ocr: 'Alt+O',
      frame: 'Alt+R',
      pin: 'Alt+S',
      pins: 'Alt+F',
      pinToggle: 'Alt+H',
      clip: 'Alt+V',
      record: 'Alt+W',
      audio: 'Alt+E',
    },
    translate: 'cloud',
    sourceLang: 'en',
    targetLang: 'zh-Hans',
    uiLang: 'auto',
    recordTitle: false,
    trigger: 'icon',
    triggerSkip: ['终端', 'Terminal', 'iTerm2', 'Ghostty', 'Warp', 'Alacritty'],
    mergeLines: true,
    shot: {
      saveDir: '',
      format: 'png',
      jpgQuality: 90,
      prefix: 'Corvane Capture ',
      after: 'copy',
      reveal: false,
      crosshair: true,
      tip: true,
      toolbarDelay: 500,
      presets: [[400, 300]],
      delaySecs: 3,
      colorFormat: 'hex',
      cursor: false,
      shadow: 0,
      shadowColor: '#000000',
      radius: 0,
      windowShadow: false,
      keys: {
        rect: '1',
        ellipse: '2',
        line: '3',
        arrow: '4',
        pen: '5',
        mosaic: '6',
        text: '7',
        counter: '8',
        highlight: '9',
        translate: 'f',
        pin: 't',
        ocr: 'o',
        long: 's',
      },
      ocrCopy: false,
    },
    pin: { buttons: true, dblClose: true, thisSpace: false, after: 'none', radius: 8, opacity: 0 },
    frame: { shell: 'none', bg: 'g1', padding: 48, radius: 12, shadow: 24 },
    clip: {
      enabled: false,
      maxItems: 500,
      maxDays: 30,
      skipApps: ['1Password', 'Bitwarden', 'KeePassXC'],
      pasteBack: true,
    },
    menubar: { divider: false, autoCollapse: true, hideSelf: false },
    record: {
      saveDir: '',
      sys: true,
      mic: false,
      clicks: true,
      cursor: true,
      hevc: false,
      fps: 30,
      countdown: true,
      card: true,
      audioSource: 'mic',
      segmentMin: 0,
      camera: false,
      cam: {
        device: '',
        shape: 'circle',
        size: 200,
        x: 0.86,
        y: 0.8,
        mirror: true,
        border: true,
        key: false,
        keyColor: '#00b140',
        keyStrength: 0.5,
      },
    },
  }
}

export function withRecord(change: (record: SettingsRecord) => void): SettingsRecord {
  const record = defaultRecord()
  change(record)
  return record
}

export interface SettingsCore extends FakeCore {
  // The records sent with save_settings, in order.
  saved(): SettingsRecord[]
  commandNames(): string[]
}

// A core that answers everything the window reads at start-up; save_settings accepts the
// record as it is. Tests override single answers afterwards.
export function installSettingsCore(
  options: { platform?: PlatformInfo; settings?: SettingsRecord } = {},
): SettingsCore {
  const core = installFakeCore()
  const platform = options.platform ?? linuxPlatform()
  const settings = options.settings ?? defaultRecord()
  core.answer('platform_info', platform)
  core.answer('get_settings', { settings, shortcutErrors: [] })
  core.answer('default_settings', defaultRecord())
  core.answer('autostart_get', false)
  core.answer('app|version', '0.1.18')
  core.answer('permissions', [
    { id: 'accessibility', granted: true },
    { id: 'screen', granted: true },
  ])
  core.answer('update_status', {
    current: '0.1.18',
    phase: 'idle',
    latest: null,
    notes: null,
    percent: null,
    error: null,
  })
  core.answer('default_save_dir', '/home/me/Pictures/Corvane Capture')
  core.answer('default_record_dir', '/home/me/Videos/Corvane Capture')
  core.answer('cam_devices', [])
  core.answer('clips_status', { total: 3, pinned: 1, paused: false })
  core.answer('translate_status', (args: Record<string, unknown>) =>
    (args.pairs as unknown[]).map(() => 'supported'),
  )
  core.answer('account_get', { signedIn: false, member: null, refreshedAt: 0 })
  core.answer('save_settings', (args: Record<string, unknown>) => ({ settings: args.settings, shortcutErrors: [] }))
  return Object.assign(core, {
    saved: () =>
      core
        .commands()
        .filter((message) => message.cmd === 'save_settings')
        .map((message) => message.args.settings as SettingsRecord),
    commandNames: () => core.commands().map((message) => message.cmd ?? ''),
  })
}

// Texts a test needs to see filled in; every other key shows itself.
export type TestTexts = { [key: string]: string | TestTexts }

export function testI18n(texts: TestTexts = {}) {
  return createI18n({ legacy: false, locale: 'en', messages: { en: texts }, missingWarn: false, fallbackWarn: false })
}

export async function flush(): Promise<void> {
  for (let i = 0; i < 4; i++) await flushPromises()
}

export async function mountSettings(address = '/index.html?view=settings', texts: TestTexts = {}): Promise<VueWrapper> {
  history.replaceState(null, '', address)
  const wrapper = mount(SettingsView, { global: { plugins: [testI18n(texts)] }, attachTo: document.body })
  await flush()
  return wrapper
}

export function emit(name: string, payload?: unknown): void {
  window.__KR__?.emit(name, payload)
}

export function press(init: KeyboardEventInit): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
  window.dispatchEvent(event)
  return event
}

// The system confirmation dialog, answered by the test.
export function stubConfirm(answer: boolean) {
  const confirm = vi.fn(() => answer)
  vi.stubGlobal('confirm', confirm)
  return confirm
}
