import { beforeEach, describe, expect, it } from 'vitest'
import * as wrappers from './commands'
import { installFakeCore, type FakeCore } from './fakeCore'

const box = { i: 1, seq: 7, x: 10.5, y: 20, w: 300, h: 200 }
const rect = { x: 1, y: 2, w: 3, h: 4 }
const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47])

type Area = keyof typeof wrappers

// operation → command → argument object, keys in the order the core reads them.
const jsonRows: [Area, string, unknown[], string, Record<string, unknown>][] = [
  ['generalCommands', 'info', [], 'platform_info', {}],
  ['generalCommands', 'menubarCollapsed', [], 'menubar_collapsed', {}],
  ['generalCommands', 'menubarToggle', [], 'menubar_toggle', {}],
  ['generalCommands', 'updateStatus', [], 'update_status', {}],
  ['generalCommands', 'updateCheck', [], 'update_check', {}],
  ['generalCommands', 'updateInstall', [], 'update_install', {}],
  ['generalCommands', 'permissions', [], 'permissions', {}],
  ['generalCommands', 'openPermission', ['screen'], 'open_permission_settings', { id: 'screen' }],
  ['generalCommands', 'getSettings', [], 'get_settings', {}],
  ['generalCommands', 'saveSettings', [{ uiLang: 'en' }], 'save_settings', { settings: { uiLang: 'en' } }],
  ['generalCommands', 'pauseShortcuts', [true], 'pause_shortcuts', { paused: true }],
  ['generalCommands', 'autostartGet', [], 'autostart_get', {}],
  ['generalCommands', 'autostartSet', [true], 'autostart_set', { on: true }],
  ['generalCommands', 'hidePanel', [], 'hide_panel', {}],
  ['generalCommands', 'panelCurrent', [], 'panel_current', {}],
  ['generalCommands', 'panelPin', [false], 'panel_pin', { on: false }],
  ['generalCommands', 'panelResize', [320], 'panel_resize', { height: 320 }],
  ['generalCommands', 'lookupText', ['word'], 'lookup_text', { text: 'word' }],
  ['generalCommands', 'copyText', ['hi'], 'copy_text', { text: 'hi' }],
  ['generalCommands', 'openAccount', [], 'open_account', {}],
  ['generalCommands', 'openInput', [], 'open_input', {}],
  ['generalCommands', 'openSettings', ['menubar'], 'open_settings', { page: 'menubar' }],
  ['generalCommands', 'closeWindow', [], 'close_window', {}],
  ['generalCommands', 'startCapture', [true], 'start_capture', { ocr: true }],
  ['generalCommands', 'openPins', [], 'open_pins', {}],
  ['generalCommands', 'openImage', [], 'open_image', {}],
  ['generalCommands', 'pickSaveDir', [], 'pick_save_dir', {}],
  ['generalCommands', 'defaultSaveDir', [], 'default_save_dir', {}],
  ['generalCommands', 'pickRecordDir', [], 'pick_record_dir', {}],
  ['generalCommands', 'camDevices', [], 'cam_devices', {}],
  ['generalCommands', 'defaultRecordDir', [], 'default_record_dir', {}],
  ['generalCommands', 'openFeedback', [], 'open_feedback', {}],
  ['generalCommands', 'defaultSettings', [], 'default_settings', {}],
  ['generalCommands', 'feedback', ['T', 'C', 'me'], 'feedback_submit', { title: 'T', content: 'C', contact: 'me' }],

  ['snipCommands', 'current', [2], 'snip_current', { i: 2 }],
  ['snipCommands', 'long', [{ ...box, extra: 1 }], 'snip_long', { i: 1, seq: 7, x: 10.5, y: 20, w: 300, h: 200 }],
  ['snipCommands', 'ready', [0, 3, 1440, 'n'], 'snip_ready', { i: 0, seq: 3, width: 1440, note: 'n' }],
  ['snipCommands', 'cancel', [], 'snip_cancel', {}],
  ['snipCommands', 'done', [0, 3, rect], 'snip_done', { i: 0, seq: 3, x: 1, y: 2, w: 3, h: 4 }],
  ['snipCommands', 'ocrCurrent', [], 'ocr_current', {}],
  ['snipCommands', 'clipboardImage', [], 'clipboard_image', {}],
  ['snipCommands', 'ocrHide', [], 'ocr_hide', {}],
  ['snipCommands', 'ocrPin', [true], 'ocr_pin', { on: true }],
  ['snipCommands', 'ocrResize', [240], 'ocr_resize', { height: 240 }],
  ['snipCommands', 'focus', [1, 3], 'snip_focus', { i: 1, seq: 3 }],
  ['snipCommands', 'grab', [1, 3], 'snip_grab', { i: 1, seq: 3 }],
  ['snipCommands', 'windows', [1, 3, [5, 6]], 'snip_windows', { i: 1, seq: 3, ids: [5, 6] }],
  ['snipCommands', 'pick', [3, 5], 'snip_pick', { seq: 3, id: 5 }],
  [
    'snipCommands',
    'record',
    [0, 3, rect, { sys: true, mic: false, clicks: true, camera: false }],
    'snip_record',
    { i: 0, seq: 3, x: 1, y: 2, w: 3, h: 4, sys: true, mic: false, clicks: true, camera: false },
  ],
  ['snipCommands', 'cam', [0, 3, rect, true], 'snip_cam', { i: 0, seq: 3, x: 1, y: 2, w: 3, h: 4, on: true }],
  ['snipCommands', 'frame', [0, 3, 42], 'snip_frame', { i: 0, seq: 3, id: 42 }],
  ['snipCommands', 'colorPick', ['#112233', '#112233', true], 'color_pick', { text: '#112233', hex: '#112233', close: true }],

  ['pinCommands', 'current', [], 'pin_current', {}],
  ['pinCommands', 'ready', [400, 300], 'pin_ready', { w: 400, h: 300 }],
  ['pinCommands', 'zoom', [1.5], 'pin_zoom', { zoom: 1.5 }],
  ['pinCommands', 'move', [10, 20], 'pin_move', { x: 10, y: 20 }],
  ['pinCommands', 'close', [], 'pin_close', {}],
  ['pinCommands', 'closeAll', [], 'pin_close_all', {}],
  ['pinCommands', 'through', [true], 'pin_through', { on: true }],
  ['pinCommands', 'copy', [], 'pin_copy', {}],
  ['pinCommands', 'save', [true, 'S'], 'pin_save', { saveAs: true, stamp: 'S' }],
  ['pinCommands', 'ocr', [false], 'pin_ocr', { translate: false }],
  ['pinCommands', 'annotate', [], 'pin_annotate', {}],
  ['pinCommands', 'list', [], 'pins_list', {}],
  ['pinCommands', 'open', ['p1'], 'pins_open', { id: 'p1' }],
  ['pinCommands', 'remove', ['p1'], 'pins_delete', { id: 'p1' }],
  ['pinCommands', 'clear', [], 'pins_clear', {}],
  ['pinCommands', 'copyItem', ['p1'], 'pins_copy', { id: 'p1' }],
  ['pinCommands', 'saveItem', ['p1', 'S'], 'pins_save', { id: 'p1', stamp: 'S' }],
  ['pinCommands', 'throughOff', [], 'pins_through_off', {}],

  ['frameCommands', 'current', [], 'frame_current', {}],

  ['clipCommands', 'status', [], 'clips_status', {}],
  ['clipCommands', 'list', ['q', 'text'], 'clips_list', { q: 'q', kind: 'text' }],
  ['clipCommands', 'paste', [4, true], 'clips_paste', { id: 4, plain: true }],
  ['clipCommands', 'copy', [4], 'clips_copy', { id: 4 }],
  ['clipCommands', 'pin', [4, true], 'clips_pin', { id: 4, on: true }],
  ['clipCommands', 'remove', [4], 'clips_delete', { id: 4 }],
  ['clipCommands', 'clear', [], 'clips_clear', {}],
  ['clipCommands', 'enable', [true], 'clips_enable', { on: true }],
  ['clipCommands', 'pause', [false], 'clips_pause', { on: false }],
  ['clipCommands', 'hide', [true], 'clips_hide', { blur: true }],
  ['clipCommands', 'ready', [], 'clips_ready', {}],
  ['clipCommands', 'toScreen', [4], 'clips_to_screen', { id: 4 }],
  ['clipCommands', 'ocr', [4, true], 'clips_ocr', { id: 4, translate: true }],
  ['clipCommands', 'lookup', [4], 'clips_lookup', { id: 4 }],

  ['videoCommands', 'pickVideo', [], 'video_pick', { kind: 'video' }],
  ['videoCommands', 'pickSubtitle', [], 'video_pick', { kind: 'subtitle' }],
  ['videoCommands', 'drop', ['/v.mp4'], 'video_drop', { path: '/v.mp4' }],
  ['videoCommands', 'pending', [], 'video_pending', {}],
  ['videoCommands', 'top', [true], 'video_top', { on: true }],
  ['videoCommands', 'lookup', ['w', 'Film', [10, 30]], 'video_lookup', { text: 'w', title: 'Film', line: [10, 30] }],

  ['convertCommands', 'pick', [], 'convert_pick', {}],
  ['convertCommands', 'probe', [['/a.mov']], 'convert_probe', { paths: ['/a.mov'] }],
  ['convertCommands', 'pending', [], 'convert_pending', {}],
  ['convertCommands', 'start', [[{ id: 'j' }]], 'convert_start', { jobs: [{ id: 'j' }] }],
  ['convertCommands', 'cancel', ['j'], 'convert_cancel', { id: 'j' }],
  ['convertCommands', 'reveal', ['/o.mp4'], 'convert_reveal', { path: '/o.mp4' }],
  ['convertCommands', 'play', ['/o.mp4'], 'convert_play', { path: '/o.mp4' }],

  ['longCommands', 'current', [], 'long_current', {}],
  ['longCommands', 'stop', [], 'long_stop', {}],
  ['longCommands', 'close', [], 'long_close', {}],
  ['longCommands', 'output', ['save', 'S'], 'long_output', { action: 'save', stamp: 'S' }],

  ['recCommands', 'tick', [], 'rec_tick_now', {}],
  ['recCommands', 'audioStart', ['mic'], 'rec_audio_start', { source: 'mic' }],
  ['recCommands', 'audioSource', ['sys'], 'rec_audio_source', { source: 'sys' }],
  ['recCommands', 'cancel', [], 'rec_cancel', {}],
  ['recCommands', 'pause', [], 'rec_pause', {}],
  ['recCommands', 'stop', [], 'rec_stop', {}],
  ['recCommands', 'card', [], 'rec_card_current', {}],
  ['recCommands', 'cardAction', ['play'], 'rec_card_action', { action: 'play' }],

  ['lookupCommands', 'apiCall', ['GET', '/p', { q: 'x' }, null], 'api_call', { method: 'GET', path: '/p', query: { q: 'x' }, body: null }],
  ['lookupCommands', 'apiBase', [], 'api_base', {}],
  ['lookupCommands', 'recentAdd', [{ plugin: 'vocab', word: 'w', brief: 'b' }], 'recent_add', { item: { plugin: 'vocab', word: 'w', brief: 'b' } }],

  ['translateCommands', 'local', ['t', 'en', 'ja'], 'translate_local', { text: 't', from: 'en', to: 'ja', alt: '' }],
  ['translateCommands', 'status', [[['en', 'ja']]], 'translate_status', { pairs: [['en', 'ja']] }],
  ['translateCommands', 'prepare', ['en', 'ja', 'T', 'M'], 'translate_prepare', { from: 'en', to: 'ja', title: 'T', message: 'M' }],

  ['accountCommands', 'get', [], 'account_get', {}],
  ['accountCommands', 'refresh', [], 'account_refresh', {}],
  ['accountCommands', 'login', ['e', 'p'], 'account_login', { email: 'e', password: 'p' }],
  ['accountCommands', 'register', ['e', 'p'], 'account_register', { email: 'e', password: 'p' }],
  ['accountCommands', 'sendCode', ['e', 'reset'], 'account_send_code', { email: 'e', scene: 'reset' }],
  ['accountCommands', 'activate', ['e', 'c', 'p', 'R1'], 'account_activate', { email: 'e', code: 'c', password: 'p', ref: 'R1' }],
  ['accountCommands', 'reset', ['e', 'c', 'p'], 'account_reset', { email: 'e', code: 'c', password: 'p' }],
  ['accountCommands', 'logout', [], 'account_logout', {}],
  ['accountCommands', 'openWeb', ['plugin:vocab'], 'open_web', { page: 'plugin:vocab' }],
]

// Raw-body operations: the body goes as is, the parameters as headers.
const rawRows: [Area, string, unknown[], string, Record<string, string>][] = [
  ['snipCommands', 'output', [png, 'save', box, '2026-05-01 09.30.05'], 'shot_output', {
    'x-action': 'save',
    'x-box': JSON.stringify(box),
    'x-stamp': '2026-05-01 09.30.05',
  }],
  ['snipCommands', 'ocr', [png, box], 'shot_ocr', { 'x-box': JSON.stringify(box) }],
  ['snipCommands', 'pin', [png, box], 'shot_pin', { 'x-box': JSON.stringify(box) }],
  ['snipCommands', 'translate', [png, box], 'shot_translate', { 'x-box': JSON.stringify(box) }],
  ['snipCommands', 'ocrImage', [png], 'ocr_image', {}],
  ['frameCommands', 'output', [png, 'copy', 'S'], 'frame_output', { 'x-action': 'copy', 'x-stamp': 'S' }],
  ['videoCommands', 'frame', [png, 'pin', 'S'], 'video_frame', { 'x-action': 'pin', 'x-stamp': 'S' }],
]

// Operations that call no command.
const localOps: [Area, string][] = [['videoCommands', 'src']]

function operation(area: Area, op: string): (...args: unknown[]) => Promise<unknown> {
  return (wrappers[area] as Record<string, (...args: unknown[]) => Promise<unknown>>)[op]
}

let core: FakeCore
beforeEach(() => {
  core = installFakeCore()
})

describe('command wrappers', () => {
  it('every operation sends its own command with the argument keys in the core order', async () => {
    for (const [area, op, args, command, expected] of jsonRows) {
      core.posted.length = 0
      await operation(area, op)(...args)
      expect(core.commands(), `${area}.${op}`).toHaveLength(1)
      const sent = core.commands()[0]
      expect(sent.cmd, `${area}.${op}`).toBe(command)
      expect(Object.keys(sent.args), `${area}.${op}`).toEqual(Object.keys(expected))
      expect(sent.args, `${area}.${op}`).toEqual(expected)
    }
    for (const [area, op, args, command, headers] of rawRows) {
      core.raw.length = 0
      await operation(area, op)(...args)
      expect(core.raw, `${area}.${op}`).toHaveLength(1)
      expect(core.raw[0].url, `${area}.${op}`).toBe(`kr-ipc://localhost/${command}`)
      expect(core.raw[0].method).toBe('POST')
      expect(core.raw[0].headers, `${area}.${op}`).toEqual(headers)
      expect(Object.keys(core.raw[0].headers)).toEqual(Object.keys(headers))
      expect(Array.from(core.raw[0].body)).toEqual(Array.from(png))
    }
  })

  it('the table covers every operation of every wrapper object, and nothing else', () => {
    const listed = new Set(
      [...jsonRows, ...rawRows, ...localOps].map(([area, op]) => `${area}.${op}`),
    )
    const actual = new Set(
      Object.entries(wrappers).flatMap(([area, ops]) => Object.keys(ops).map((op) => `${area}.${op}`)),
    )
    expect([...actual].sort()).toEqual([...listed].sort())
  })

  it('the page layer names 131 distinct commands', () => {
    const names = new Set([...jsonRows, ...rawRows].map((row) => row[3]))
    expect(names.size).toBe(131)
  })
})

describe('default and optional arguments', () => {
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ['startCapture without an argument sends ocr false', () => wrappers.generalCommands.startCapture(), 'start_capture', { ocr: false }],
    ['openSettings without a page sends no page key', () => wrappers.generalCommands.openSettings(), 'open_settings', {}],
    ['snip ready defaults width 0 and note empty', () => wrappers.snipCommands.ready(0, 9), 'snip_ready', { i: 0, seq: 9, width: 0, note: '' }],
    ['clips hide defaults blur false', () => wrappers.clipCommands.hide(), 'clips_hide', { blur: false }],
    ['video lookup without a line sends line null, not an absent key', () => wrappers.videoCommands.lookup('w', 'Film'), 'video_lookup', { text: 'w', title: 'Film', line: null }],
    ['account activate with an empty referral sends ref null', () => wrappers.accountCommands.activate('e', 'c', 'p', ''), 'account_activate', { email: 'e', code: 'c', password: 'p', ref: null }],
    ['account activate without a referral sends ref null', () => wrappers.accountCommands.activate('e', 'c', 'p'), 'account_activate', { email: 'e', code: 'c', password: 'p', ref: null }],
  ]
  it.each(cases)('%s', async (_name, call, command, expected) => {
    await call()
    const sent = core.commands()[0]
    expect(sent.cmd).toBe(command)
    expect(Object.keys(sent.args)).toEqual(Object.keys(expected))
    expect(sent.args).toEqual(expected)
  })
})

describe('raw-body headers', () => {
  const cases: [string, () => Promise<unknown>, Record<string, string>][] = [
    ['all three when given', () => wrappers.snipCommands.output(png, 'copy', box, 'S'), { 'x-action': 'copy', 'x-box': JSON.stringify(box), 'x-stamp': 'S' }],
    ['x-box only for an OCR shot', () => wrappers.snipCommands.ocr(png, box), { 'x-box': JSON.stringify(box) }],
    ['no headers for an image file to read', () => wrappers.snipCommands.ocrImage(png), {}],
    [
      'an absent stamp is not sent',
      () => wrappers.frameCommands.output(png, 'copy', undefined as unknown as string),
      { 'x-action': 'copy' },
    ],
  ]
  it.each(cases)('%s', async (_name, call, headers) => {
    await call()
    expect(core.raw[0].headers).toEqual(headers)
  })

  it('an empty body is still sent and the core answer "no image" rejects with that text', async () => {
    await expect(wrappers.snipCommands.output(new Uint8Array(0), 'copy', box, 'S')).rejects.toBe('no image')
    expect(core.raw).toHaveLength(1)
    expect(core.raw[0].body.length).toBe(0)
  })
})

describe('videoCommands.src', () => {
  it('is the file-asset address of the path, with the path as one component', () => {
    expect(wrappers.videoCommands.src('/home/u/a b.mp4')).toBe('kr-file://localhost/%2Fhome%2Fu%2Fa%20b.mp4')
    expect(core.posted).toHaveLength(0)
  })
})
