import { enableAutoUnmount, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'

import en from '../i18n/locales/en.json'
import { CoreFailure, installFakeCore, type FakeCore } from '../ipc/fakeCore'
import { resetMediaBase } from '../ipc/transport'
import { emit, flush, press } from '../settings/testing'
import { longSrt } from './subtitleSamples'
import { parseSubtitles } from './subtitles'
import VideoView from './VideoView.vue'
import { videoEnv } from './videoEnv'

enableAutoUnmount(afterEach)

const BASE = 'http://127.0.0.1:4321/tok/'
const original = { ...videoEnv }
const file = (name: string, over: Record<string, unknown> = {}) => ({
  path: `/videos/${name}`,
  name,
  info: { duration: 60, width: 640, height: 360, fps: 25, hasVideo: true, hasAudio: true, playable: true, codec: 'avc1' },
  subtitle: null,
  ...over,
})

let store: Record<string, string>
let core: FakeCore

beforeEach(() => {
  resetMediaBase()
  store = {}
  videoEnv.readStore = (key) => store[key] ?? null
  videoEnv.writeStore = (key, value) => {
    store[key] = value
  }
  videoEnv.encodeFrame = vi.fn(async () => new Uint8Array([137, 80, 78, 71]))
  core = installFakeCore()
  core.answer('media|base', BASE)
  core.answer('platform_info', { keyStyle: 'pc' })
})
afterEach(() => {
  Object.assign(videoEnv, original)
})

async function mountView(pending: unknown = null): Promise<VueWrapper> {
  core.answer('video_pending', pending)
  const view = mount(VideoView, {
    global: { plugins: [createI18n({ legacy: false, locale: 'en', messages: { en }, missingWarn: false })] },
    attachTo: document.body,
  })
  await flush()
  return view
}

// happy-dom's <video> has no picture: give it a size so frames can be taken.
function givePicture(view: VueWrapper) {
  const el = view.find('video').element as HTMLVideoElement
  Object.defineProperty(el, 'videoWidth', { value: 640, configurable: true })
  Object.defineProperty(el, 'videoHeight', { value: 360, configurable: true })
  el.pause = vi.fn()
  return el
}

describe('opening', () => {
  it('plays the pending video from the loopback base and names the window after it', async () => {
    const view = await mountView(file('a b#1.mp4'))
    const video = view.find('video')
    expect(video.attributes('src')).toBe(BASE + encodeURIComponent('/videos/a b#1.mp4'))
    expect(video.attributes('crossorigin')).toBe('anonymous')
    expect(document.title).toBe('a b#1.mp4 · Video Player')
    expect(view.find('[data-testid=time]').text()).toBe('0:00 / 1:00')
  })

  it('asks the host for the media base once for several videos', async () => {
    const view = await mountView(file('one.mp4'))
    core.answer('video_pending', file('two.mp4'))
    emit('video:pending')
    await flush()
    expect(view.find('video').attributes('src')).toBe(BASE + encodeURIComponent('/videos/two.mp4'))
    expect(core.hostCalls('media|base')).toHaveLength(1)
  })

  it.each([
    ['notFound', "Can't find this file"],
    ['format', "This format can't be played (MP4, MOV and M4V only)"],
    ['something else', "Can't open this file"],
  ])('a failed pending video (%s) without a current one shows the card message', async (code, text) => {
    const view = await mountView(new CoreFailure(code))
    expect(view.find('[data-testid=card-lead]').text()).toBe(text)
    expect(view.find('[data-testid=toast]').exists()).toBe(false)
  })

  it('a failure while a video is open is a toast and the video stays', async () => {
    const view = await mountView(file('one.mp4'))
    core.answer('video_pending', new CoreFailure('notFound'))
    emit('video:pending')
    await flush()
    expect(view.find('[data-testid=toast]').text()).toBe("Can't find this file")
    expect(view.find('video').exists()).toBe(true)
  })

  it('an element error goes back to the empty card with the format text', async () => {
    const view = await mountView(file('one.mp4'))
    await view.find('video').trigger('error')
    expect(view.find('video').exists()).toBe(false)
    expect(view.find('[data-testid=card-lead]').text()).toBe("This format can't be played (MP4, MOV and M4V only)")
  })

  it('a drop of three files handles only the first two, in order', async () => {
    const view = await mountView()
    const dropped: string[] = []
    core.answer('video_drop', (args: Record<string, unknown>) => {
      dropped.push(String(args.path))
      return String(args.path).endsWith('.srt')
        ? { subtitle: { path: String(args.path), name: 's.srt', text: '' } }
        : { video: file('v.mp4') }
    })
    emit('kr://drag-enter', { paths: ['/x/s.srt'], position: { x: 1, y: 1 } })
    await flush()
    expect(view.find('[data-testid=stage]').classes()).toContain('dragging')
    emit('kr://drag-drop', { paths: ['/x/s.srt', '/x/v.mp4', '/x/w.mp4'], position: { x: 1, y: 1 } })
    await flush()
    expect(dropped).toEqual(['/x/s.srt', '/x/v.mp4'])
    expect(view.find('[data-testid=stage]').classes()).not.toContain('dragging')
    expect(view.find('video').attributes('src')).toBe(BASE + encodeURIComponent('/videos/v.mp4'))
  })
})

describe('a long subtitle file', () => {
  // The web view's worker, played by the test: it answers when told to.
  class FakeWorker {
    static made: FakeWorker[] = []
    posted: { seq: number; text: string }[] = []
    private answer: ((e: { data: unknown }) => void) | null = null
    constructor() {
      FakeWorker.made.push(this)
    }
    addEventListener(type: string, f: (e: { data: unknown }) => void) {
      if (type === 'message') this.answer = f
    }
    removeEventListener(type: string) {
      if (type === 'message') this.answer = null
    }
    postMessage(data: { seq: number; text: string }) {
      this.posted.push(data)
    }
    terminate() {}
    reply(k: number, seq = this.posted[k].seq) {
      this.answer?.({ data: { seq, cues: parseSubtitles(this.posted[k].text) } })
    }
  }
  beforeEach(() => {
    FakeWorker.made = []
    vi.stubGlobal('Worker', FakeWorker)
  })
  afterEach(() => {
    vi.unstubAllGlobals()
  })

  it('shows its first cues at once and all of them when the worker has parsed it; a late answer is dropped', async () => {
    const text = longSrt(4000)
    const view = await mountView(file('one.mp4', { subtitle: { path: '/v/one.srt', name: 'one.srt', text } }))
    const worker = FakeWorker.made[0]
    expect(worker.posted).toHaveLength(1)
    expect(view.find('[data-index="0"]').exists()).toBe(true)
    expect(view.find('[data-testid=toast]').exists()).toBe(false)

    // Another file replaces it before the answer: only that file's answer counts.
    core.answer('video_drop', { subtitle: { path: '/v/two.srt', name: 'two.srt', text: longSrt(3000) } })
    emit('kr://drag-drop', { paths: ['/v/two.srt'], position: { x: 1, y: 1 } })
    await flush()
    worker.reply(0)
    await flush()
    expect(view.find('[data-testid=toast]').exists()).toBe(false)
    worker.reply(1)
    await flush()
    expect(view.find('[data-testid=toast]').text()).toBe('Subtitles loaded: 3000 lines')
  })
})

describe('a dropped subtitle file', () => {
  const subtitle = { path: '/x/s.ass', name: 's.ass', text: '1\n0:00:01.00 --> 0:00:02.00\nHi\n' }
  it.each([
    ['with a video open joins it', true, null, 'Subtitles loaded: 1 lines'],
    ['without a video says what it is', false, "That's a subtitle file: open a video first, then drop it on the video", null],
  ])('%s', async (_name, open, card, toast) => {
    const view = await mountView(open ? file('one.mp4') : undefined)
    core.answer('video_drop', { subtitle })
    emit('kr://drag-drop', { paths: [subtitle.path], position: { x: 1, y: 1 } })
    await flush()
    const lead = view.find('[data-testid=card-lead]')
    expect(lead.exists() ? lead.text() : null).toBe(card)
    const shown = view.find('[data-testid=toast]')
    expect(shown.exists() ? shown.text() : null).toBe(toast)
  })
})

describe('controls', () => {
  it('the speed keys step through the list, stop at 3× with a toast, and are stored', async () => {
    const view = await mountView(file('one.mp4'))
    for (let i = 0; i < 7; i++) press({ key: '=' })
    await flush()
    expect(view.find('[data-testid=toast]').text()).toBe('3× speed')
    expect((view.find('[data-testid=speed]').element as HTMLSelectElement).value).toBe('3')
    expect(JSON.parse(store['cv.video'])).toEqual({ speed: 3, volume: 1, hoverPause: true, showList: true })
  })

  it('stored preferences are read once at start', async () => {
    store['cv.video'] = JSON.stringify({ speed: 1.1, volume: 7 })
    const view = await mountView(file('one.mp4'))
    expect((view.find('[data-testid=speed]').element as HTMLSelectElement).value).toBe('1')
    expect((view.find('[data-testid=volume]').element as HTMLInputElement).value).toBe('1')
  })

  it('the A-B keys mark the range and the label follows', async () => {
    const view = await mountView(file('one.mp4'))
    const el = view.find('video').element as HTMLVideoElement
    el.currentTime = 10
    press({ key: '[' })
    await flush()
    expect(view.find('[data-testid=toast]').text()).toBe('A set at 0:10.0; press ] to set B')
    el.currentTime = 10.1
    press({ key: ']' })
    await flush()
    expect(view.find('[data-testid=toast]').text()).toBe('B must come after A')
    el.currentTime = 14
    el.play = vi.fn(async () => undefined)
    press({ key: ']' })
    await flush()
    expect(view.find('[data-testid=ab-label]').text()).toBe('A 0:10.0 → B 0:14.0')
    expect(el.currentTime).toBe(10)
    el.currentTime = 14.2
    await view.find('video').trigger('timeupdate')
    expect(el.currentTime).toBe(10)
    press({ key: '\\' })
    await flush()
    expect(view.find('[data-testid=ab-label]').text()).toBe('')
    expect(view.find('[data-testid=toast]').text()).toBe('Repeat off')
  })

  it.each([
    ['a known duration seeks to the pointer', 60, 30],
    ['a duration of 0 does nothing', 0, 0],
  ])('scrub track: %s', async (_, seconds, expected) => {
    const info = { duration: seconds, width: 640, height: 360, fps: 25, hasVideo: true, hasAudio: true, playable: true, codec: 'avc1' }
    const view = await mountView(file('one.mp4', { info }))
    const track = view.find('[data-testid=track]').element as HTMLElement
    track.getBoundingClientRect = () => ({ left: 100, width: 200, top: 0, height: 18, right: 300, bottom: 18, x: 100, y: 0, toJSON: () => ({}) })
    track.dispatchEvent(new PointerEvent('pointerdown', { clientX: 200, pointerId: 1, bubbles: true }))
    await flush()
    expect((view.find('video').element as HTMLVideoElement).currentTime).toBe(expected)
  })

  it('a double click on the picture toggles playback three times, so it ends flipped once', async () => {
    const view = await mountView(file('one.mp4'))
    const el = view.find('video').element as HTMLVideoElement
    let paused = true
    Object.defineProperty(el, 'paused', { get: () => paused, configurable: true })
    el.play = vi.fn(async () => {
      paused = false
    })
    el.pause = vi.fn(() => {
      paused = true
    })
    await view.find('video').trigger('click')
    await view.find('video').trigger('click')
    await view.find('video').trigger('dblclick')
    expect(el.play).toHaveBeenCalledTimes(2)
    expect(el.pause).toHaveBeenCalledTimes(1)
    expect(paused).toBe(false)
  })

  it('keys typed into the volume slider stay with the slider', async () => {
    const view = await mountView(file('one.mp4'))
    const slider = view.find('[data-testid=volume]').element
    const event = new KeyboardEvent('keydown', { key: ' ', bubbles: true, cancelable: true })
    slider.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(false)
  })
})

describe('frame capture', () => {
  it('Ctrl+C sends the frame as PNG with its action and stamp, then says so', async () => {
    const view = await mountView(file('one.mp4'))
    const el = givePicture(view)
    core.answer('video_frame', null)
    const event = press({ key: 'c', ctrlKey: true })
    await flush()
    expect(event.defaultPrevented).toBe(true)
    expect(core.raw).toHaveLength(1)
    expect(core.raw[0].url).toBe('kr-ipc://localhost/video_frame')
    expect(core.raw[0].headers['x-action']).toBe('copy')
    expect(core.raw[0].headers['x-stamp']).toMatch(/^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d$/)
    expect([...core.raw[0].body]).toEqual([137, 80, 78, 71])
    expect(el.pause).toHaveBeenCalled()
    expect(view.find('[data-testid=toast]').text()).toBe('Frame copied')
  })

  it.each([
    ['save', { key: 's', ctrlKey: true }, 'Frame saved'],
    ['saveAs', { key: 'S', ctrlKey: true, shiftKey: true }, null],
  ])('the %s key sends that action', async (action, key, toast) => {
    const view = await mountView(file('one.mp4'))
    givePicture(view)
    press(key)
    await flush()
    expect(core.raw[0].headers['x-action']).toBe(action)
    if (toast) expect(view.find('[data-testid=toast]').text()).toBe(toast)
    else expect(view.find('[data-testid=toast]').exists()).toBe(false)
  })

  it.each([
    ['the core refuses', () => core.answer('video_frame', new CoreFailure('action'))],
    ['the encoder gives nothing', () => (videoEnv.encodeFrame = vi.fn(async () => null))],
  ])('a failure shows the capture failure text: %s', async (_, arrange) => {
    const view = await mountView(file('one.mp4'))
    givePicture(view)
    arrange()
    await view.find('[data-testid=shot]').trigger('click')
    await view.find('[data-action=pin]').trigger('click')
    await flush()
    expect(view.find('[data-testid=capture-menu]').exists()).toBe(false)
    expect(view.find('[data-testid=toast]').text()).toBe("That didn't work, try again")
  })

  it('the capture menu shows the pc shortcuts and the veil closes it', async () => {
    const view = await mountView(file('one.mp4'))
    await view.find('[data-testid=shot]').trigger('click')
    const hints = view.findAll('[data-testid=capture-menu] .hint').map((h) => h.text())
    expect(hints).toEqual(['Ctrl+C', 'Ctrl+S', 'Ctrl+Shift+S'])
    await view.find('[data-testid=veil]').trigger('click')
    expect(view.find('[data-testid=capture-menu]').exists()).toBe(false)
  })

  it('keep on top asks the core and lights the button', async () => {
    const view = await mountView(file('one.mp4'))
    await view.find('[data-testid=top]').trigger('click')
    await flush()
    expect(core.commands().find((c) => c.cmd === 'video_top')?.args).toEqual({ on: true })
    expect(view.find('[data-testid=top]').classes()).toContain('lit')
  })
})

// The subtitle panel ------------------------------------------------------------------------------
const SRT = '1\n00:00:02,000 --> 00:00:04,000\nHello <i>there</i>, world\n\n2\n00:00:05,000 --> 00:00:07,000\nSecond line\nand more\n\n3\n00:00:10,000 --> 00:00:12,000\nThird\n'
const srt = (text = SRT) => ({ path: '/videos/one.srt', name: 'one.srt', text })

// A video element whose play and pause are tracked.
function controllable(view: VueWrapper) {
  const el = view.find('video').element as HTMLVideoElement
  let paused = true
  Object.defineProperty(el, 'paused', { get: () => paused, configurable: true })
  el.play = vi.fn(async () => {
    paused = false
    el.dispatchEvent(new Event('play'))
  })
  el.pause = vi.fn(() => {
    paused = true
    el.dispatchEvent(new Event('pause'))
  })
  return el
}

async function at(view: VueWrapper, seconds: number) {
  const el = view.find('video').element as HTMLVideoElement
  el.currentTime = seconds
  await view.find('video').trigger('timeupdate')
  await flush()
}

describe('subtitle panel', () => {
  it('the video\'s own subtitle shows the loaded toast, the list and, at a cue\'s time, its line', async () => {
    const view = await mountView(file('one.mp4', { subtitle: srt() }))
    expect(view.find('[data-testid=toast]').text()).toBe('Subtitles loaded: 3 lines')
    expect(view.findAll('[data-testid=cue]').map((c) => c.find('.cue-time').text())).toEqual(['0:02', '0:05', '0:10'])
    expect(view.find('[data-testid=sub-name]').attributes('title')).toBe('/videos/one.srt')
    expect(view.find('[data-testid=sub-line]').exists()).toBe(false)
    await at(view, 5.5)
    expect(view.findAll('[data-testid=sub-line] .sub-row').map((r) => r.text())).toEqual(['Second line', 'and more'])
    expect(view.find('[data-testid=cue].lit').attributes('data-index')).toBe('1')
    await at(view, 8)
    expect(view.find('[data-testid=sub-line]').exists()).toBe(false)
  })

  it('a file without cues says so and keeps the line controls hidden; the subtitle button then picks', async () => {
    const view = await mountView(file('one.mp4', { subtitle: srt('WEBVTT\n\nNOTE nothing') }))
    expect(view.find('[data-testid=toast]').text()).toBe('No subtitles found in this file')
    expect(view.find('[data-testid=prev-line]').exists()).toBe(false)
    expect(view.find('[data-testid=sub-list]').exists()).toBe(false)
    core.answer('video_pick', srt())
    await view.find('[data-testid=subtitle]').trigger('click')
    await flush()
    expect(core.commands().find((c) => c.cmd === 'video_pick')?.args).toEqual({ kind: 'subtitle' })
    expect(view.findAll('[data-testid=cue]')).toHaveLength(3)
    expect(view.find('[data-testid=subtitle]').classes()).toContain('lit')
  })

  it.each([
    ['subFormat', 'Only SRT and VTT subtitles are supported'],
    ['subTooBig', 'The subtitle file is too large (over 5 MB)'],
  ])('a picker failure (%s) is a toast and the subtitle stays', async (code, text) => {
    const view = await mountView(file('one.mp4', { subtitle: srt() }))
    core.answer('video_pick', new CoreFailure(code))
    await view.find('[data-testid=more]').trigger('click')
    expect(view.find('[data-action=subLoad]').text()).toBe('Replace Subtitles…')
    await view.find('[data-action=subLoad]').trigger('click')
    await flush()
    expect(view.find('[data-testid=toast]').text()).toBe(text)
    expect(view.findAll('[data-testid=cue]')).toHaveLength(3)
  })

  it('removing the subtitle hides the line, list and line buttons and leaves the A-B range', async () => {
    const view = await mountView(file('one.mp4', { subtitle: srt() }))
    const el = controllable(view)
    await at(view, 3)
    press({ key: 'r' })
    await flush()
    expect(view.find('[data-testid=loop-line]').classes()).toContain('lit')
    await view.find('[data-testid=more]').trigger('click')
    await view.find('[data-action=subRemove]').trigger('click')
    await flush()
    for (const id of ['sub-line', 'cue-list', 'prev-line', 'loop-line', 'next-line', 'sub-list'])
      expect(view.find(`[data-testid=${id}]`).exists()).toBe(false)
    expect(view.find('[data-testid=ab-label]').text()).toBe('A 0:02.0 → B 0:04.0')
    expect(el.play).toHaveBeenCalled()
  })

  it('↑ ↓ and R follow the line rules; R again stops with "Repeat off"', async () => {
    const view = await mountView(file('one.mp4', { subtitle: srt() }))
    const el = controllable(view)
    press({ key: 'ArrowDown' })
    await flush()
    expect(el.currentTime).toBe(2)
    await at(view, 6.5)
    press({ key: 'ArrowUp' })
    await flush()
    expect(el.currentTime).toBe(5)
    press({ key: 'R' })
    await flush()
    expect(view.find('[data-testid=toast]').text()).toBe('Repeating this line; press R to stop')
    expect(view.find('[data-testid=ab-label]').text()).toBe('A 0:05.0 → B 0:07.0')
    expect(el.play).toHaveBeenCalled()
    press({ key: 'ArrowDown' })
    await flush()
    expect(view.find('[data-testid=ab-label]').text()).toBe('A 0:10.0 → B 0:12.0')
    await at(view, 11)
    press({ key: 'r' })
    await flush()
    expect(view.find('[data-testid=toast]').text()).toBe('Repeat off')
    expect(view.find('[data-testid=ab-label]').text()).toBe('')
  })

  it.each([
    ['the list shown follows the current cue', true, ['2']],
    ['a hidden list is not scrolled', false, []],
  ])('%s', async (_name, showList, scrolled) => {
    store['cv.video'] = JSON.stringify({ showList })
    const seen: string[] = []
    const spy = vi.spyOn(HTMLElement.prototype, 'scrollIntoView').mockImplementation(function (this: HTMLElement, arg) {
      expect(arg).toEqual({ block: 'nearest', behavior: 'smooth' })
      seen.push(this.dataset.index ?? '')
    })
    const view = await mountView(file('one.mp4', { subtitle: srt() }))
    await at(view, 11)
    await flush()
    spy.mockRestore()
    expect(seen).toEqual(scrolled)
  })

  it('a click on a cue row seeks to its start and plays', async () => {
    const view = await mountView(file('one.mp4', { subtitle: srt() }))
    const el = controllable(view)
    await view.findAll('[data-testid=cue]')[2].trigger('click')
    expect(el.currentTime).toBe(10)
    expect(el.play).toHaveBeenCalled()
  })

  it('a word click pauses and looks the word up with the title and the line band; the hover mark is cleared', async () => {
    const view = await mountView(file('one.mp4', { subtitle: srt() }))
    const el = controllable(view)
    core.answer('video_lookup', null)
    await at(view, 3)
    await el.play()
    await flush()
    const line = view.find('[data-testid=sub-line]')
    line.element.getBoundingClientRect = () => ({ left: 0, width: 100, top: 500, height: 40, right: 100, bottom: 540, x: 0, y: 500, toJSON: () => ({}) })
    await line.trigger('mouseenter')
    expect(el.paused).toBe(true)
    const words = view.findAll('[data-testid=sub-word]')
    expect(words.map((w) => w.text())).toEqual(['Hello', 'there', 'world'])
    await words[1].trigger('click')
    await flush()
    expect(core.commands().find((c) => c.cmd === 'video_lookup')?.args).toEqual({ text: 'there', title: 'one.mp4', line: [500, 540] })
    await line.trigger('mouseleave')
    expect(el.paused).toBe(true)
    expect(el.play).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['one character looks nothing up', ' H ', false],
    ['two or more look the phrase up', 'Hello there', true],
  ])('a selection on the line: %s', async (_name, selected, sent) => {
    const view = await mountView(file('one.mp4', { subtitle: srt() }))
    core.answer('video_lookup', null)
    await at(view, 3)
    const spy = vi.spyOn(window, 'getSelection').mockReturnValue({ toString: () => selected } as Selection)
    await view.find('[data-testid=sub-line]').trigger('mouseup')
    spy.mockRestore()
    await flush()
    const call = core.commands().find((c) => c.cmd === 'video_lookup')
    if (sent) expect(call?.args).toMatchObject({ text: selected.trim() })
    else expect(call).toBeUndefined()
  })

  it.each([
    ['hoverPause on: entering pauses, leaving resumes', true, true],
    ['hoverPause off: resting on the line never pauses', false, false],
  ])('%s', async (_name, hoverPause, pauses) => {
    store['cv.video'] = JSON.stringify({ hoverPause })
    const view = await mountView(file('one.mp4', { subtitle: srt() }))
    const el = controllable(view)
    await at(view, 3)
    await el.play()
    await flush()
    await view.find('[data-testid=sub-line]').trigger('mouseenter')
    expect(el.paused).toBe(pauses)
    await view.find('[data-testid=sub-line]').trigger('mouseleave')
    expect(el.paused).toBe(false)
  })

  it('the list button and the hover check box are stored in cv.video; the subtitle button hides the line', async () => {
    const view = await mountView(file('one.mp4', { subtitle: srt() }))
    await at(view, 3)
    await view.find('[data-testid=sub-list]').trigger('click')
    await flush()
    expect(view.find('[data-testid=cue-list]').exists()).toBe(false)
    await view.find('[data-testid=more]').trigger('click')
    await view.find('[data-action=hoverPause] input').setValue(false)
    await flush()
    expect(JSON.parse(store['cv.video'])).toMatchObject({ hoverPause: false, showList: false })
    await view.find('[data-testid=subtitle]').trigger('click')
    expect(view.find('[data-testid=sub-line]').exists()).toBe(false)
  })

  it('a subtitle whose cues lie beyond the video\'s end still lists them and rows seek to the end', async () => {
    const far = '00:05:00,000 --> 00:05:02,000\nLate'
    const view = await mountView(file('one.mp4', { subtitle: srt(far) }))
    const el = controllable(view)
    await view.findAll('[data-testid=cue]')[0].trigger('click')
    expect(el.currentTime).toBe(60)
  })
})
