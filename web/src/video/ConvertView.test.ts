import { enableAutoUnmount, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'

import en from '../i18n/locales/en.json'
import { CoreFailure, installFakeCore, type FakeCore } from '../ipc/fakeCore'
import { emit, flush, press } from '../settings/testing'
import ConvertView from './ConvertView.vue'
import { videoEnv } from './videoEnv'

enableAutoUnmount(afterEach)

const original = { ...videoEnv }
const src = (name: string, over: Record<string, unknown> = {}) => ({
  path: `/videos/${name}`,
  name,
  size: 1_572_864,
  info: { duration: 60, width: 640, height: 360, fps: 25, hasVideo: true, hasAudio: true, playable: true, codec: 'avc1' },
  error: null,
  ...over,
})

let store: Record<string, string>
let core: FakeCore

beforeEach(() => {
  store = {}
  videoEnv.readStore = (key) => store[key] ?? null
  videoEnv.writeStore = (key, value) => {
    store[key] = value
  }
  core = installFakeCore()
  core.answer('platform_info', { keyStyle: 'pc' })
  core.answer('get_settings', { settings: { shot: { saveDir: '' } }, shortcutErrors: [] })
  core.answer('default_save_dir', '/home/u/Pictures/Corvane Capture')
})
afterEach(() => {
  Object.assign(videoEnv, original)
})

async function mountView(pending: unknown = null): Promise<VueWrapper> {
  core.answer('convert_pending', pending)
  const view = mount(ConvertView, {
    global: { plugins: [createI18n({ legacy: false, locale: 'en', messages: { en }, missingWarn: false })] },
    attachTo: document.body,
  })
  await flush()
  return view
}
const sent = (name: string) => core.commands().filter((p) => p.cmd === name)

describe('ConvertView', () => {
  it('a pending hand-over with "gif" switches to GIF and adds the file', async () => {
    const view = await mountView({ sources: [src('rec.mov')], format: 'gif' })
    expect(view.find('[data-testid=fmt-gif]').classes()).toContain('on')
    expect(view.find('[data-testid=row-c1]').text()).toContain('rec.mov')
    expect(view.text()).toContain('Saving to: /home/u/Pictures/Corvane Capture')
    expect(view.find('[data-testid=start]').text()).toBe('Convert (1)')
  })

  it('a hand-over with an unknown format keeps the chosen one', async () => {
    store['cv.convert'] = JSON.stringify({ format: 'm4a' })
    const view = await mountView({ sources: [src('a.mov')], format: 'webm' })
    expect(view.find('[data-testid=fmt-m4a]').classes()).toContain('on')
  })

  it('start sends every job with all option fields, stores the options, and follows progress events', async () => {
    const view = await mountView({ sources: [src('a.mov'), src('b.mov')], format: null })
    await view.find('[data-testid=fmt-gif]').trigger('click')
    await view.find('[data-testid=trim-start]').setValue('1:30')
    expect(store['cv.convert']).toBeUndefined()
    await view.find('[data-testid=start]').trigger('click')
    await flush()
    const [start] = sent('convert_start')
    expect(start.args.jobs).toEqual(
      ['c1', 'c2'].map((id, i) => ({
        id,
        input: `/videos/${i ? 'b' : 'a'}.mov`,
        format: 'gif',
        height: 720,
        quality: 'medium',
        mute: false,
        start: 90,
        end: 0,
        gifWidth: 480,
        gifFps: 10,
      })),
    )
    expect(JSON.parse(store['cv.convert'])).toEqual({ format: 'gif', height: 720, quality: 'medium', mute: false, gifWidth: 480, gifFps: 10 })
    expect(view.find('[data-testid=start]').text()).toBe('Converting…')
    emit('convert:progress', { id: 'c1', state: 'running', progress: 0.42, output: null, code: null })
    emit('convert:progress', { id: 'c2', state: 'failed', progress: 0, output: null, code: 'noVideo' })
    emit('convert:progress', { id: 'zz', state: 'done', progress: 1, output: '/x', code: null })
    await flush()
    expect(view.find('[data-testid=row-c1]').text()).toContain('42%')
    expect(view.find('[data-testid=row-c2]').text()).toContain('This file has no picture')
    emit('convert:progress', { id: 'c1', state: 'done', progress: 1, output: '/out/a.gif', code: null })
    await flush()
    expect(view.find('[data-testid=row-c1] [data-testid=done]').text()).toBe('✓ a.gif')
    expect(view.find('[data-testid=row-c1] [data-testid=play]').exists()).toBe(false)
    await view.find('[data-testid=row-c1] [data-testid=reveal]').trigger('click')
    expect(sent('convert_reveal')[0].args).toEqual({ path: '/out/a.gif' })
  })

  it('a rejected start marks its rows failed; an invalid trim disables the button', async () => {
    core.answer('convert_start', new CoreFailure('boom'))
    const view = await mountView({ sources: [src('a.mov')], format: null })
    await view.find('[data-testid=trim-start]').setValue('10')
    await view.find('[data-testid=trim-end]').setValue('5')
    expect(view.find('[data-testid=start]').attributes('disabled')).toBeDefined()
    expect(view.find('[data-testid=trim-note]').text()).toBe('Check the times: the end must come after the start')
    await view.find('[data-testid=trim-end]').setValue('')
    await view.find('[data-testid=start]').trigger('click')
    await flush()
    expect(view.find('[data-testid=row-c1]').attributes('data-state')).toBe('failed')
  })

  it('an MP4 result offers Play; cancel and remove reach the core', async () => {
    const view = await mountView({ sources: [src('a.mov'), src('b.mov')], format: null })
    await view.find('[data-testid=start]').trigger('click')
    await flush()
    emit('convert:progress', { id: 'c1', state: 'done', progress: 1, output: '/out/a-720p.MP4', code: null })
    await flush()
    await view.find('[data-testid=row-c1] [data-testid=play]').trigger('click')
    expect(sent('convert_play')[0].args).toEqual({ path: '/out/a-720p.MP4' })
    await view.find('[data-testid=row-c2] [data-testid=cancel]').trigger('click')
    expect(sent('convert_cancel')[0].args).toEqual({ id: 'c2' })
    await view.find('[data-testid=clear-done]').trigger('click')
    expect(view.find('[data-testid=row-c1]').exists()).toBe(false)
  })

  it('drops go through convert_probe; Ctrl+O picks and Ctrl+W closes', async () => {
    core.answer('convert_probe', () => [src('d.mov')])
    core.answer('convert_pick', () => [src('p.mov')])
    const view = await mountView()
    emit('kr://drag-drop', { paths: ['/videos/d.mov'], position: { x: 1, y: 1 } })
    await flush()
    expect(sent('convert_probe')[0].args).toEqual({ paths: ['/videos/d.mov'] })
    expect(press({ key: 'o', ctrlKey: true }).defaultPrevented).toBe(true)
    await flush()
    expect(press({ key: 'w', ctrlKey: true }).defaultPrevented).toBe(true)
    await flush()
    expect(sent('close_window')).toHaveLength(1)
    expect(view.findAll('[data-testid^=row-]').map((r) => r.text().split('\n')[0])).toHaveLength(2)
  })
})
