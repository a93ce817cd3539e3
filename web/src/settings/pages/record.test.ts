import { enableAutoUnmount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { accountState, mergeAccount } from '../../account/accountState'
import { CoreFailure, emit, flush, installSettingsCore, linuxPlatform, mountSettings, withRecord } from '../testing'
import type { SettingsRecord } from '../types'
import { camKeyBlue, camShapes } from '../../snip/record/camLook'

enableAutoUnmount(afterEach)

const field = (view: VueWrapper, name: string) => view.find(`[data-field="${name}"]`)
const options = (view: VueWrapper, name: string) => field(view, name).findAll('option').map((o) => o.text())
const recPlatform = (extra = {}) => linuxPlatform({ record: true, recordCamera: true, recordClicks: true, ...extra })

async function recordPage(settings?: SettingsRecord, cameras: unknown[] = [], platform = recPlatform()) {
  const core = installSettingsCore({ platform, settings })
  core.answer('cam_devices', cameras)
  const view = await mountSettings('/index.html?page=record', {
    desktop: { settings: { cam: { sizeCustom: '{n} pt (scrolled)' } } },
  })
  return { core, view }
}

describe('Screen Rec page', () => {
  it('without recordClicks the clicks row is absent but clicks keeps its value', async () => {
    const { core, view } = await recordPage(undefined, [], recPlatform({ recordClicks: false }))
    expect(field(view, 'record.clicks').exists()).toBe(false)
    await field(view, 'record.mic').trigger('click')
    await flush()
    expect(core.saved()[0].record).toMatchObject({ mic: true, clicks: true })
  })

  it('the codec list shows hevc and saves it as a boolean', async () => {
    const { core, view } = await recordPage(withRecord((r) => (r.record.hevc = true)))
    expect((field(view, 'record.hevc').element as HTMLSelectElement).value).toBe('hevc')
    await field(view, 'record.hevc').setValue('h264')
    await flush()
    expect(core.saved()[0].record.hevc).toBe(false)
  })

  it('fps and split lists save numbers', async () => {
    const { core, view } = await recordPage()
    await field(view, 'record.fps').setValue('60')
    await field(view, 'record.segmentMin').setValue('5')
    await flush()
    expect(core.saved()[1].record).toMatchObject({ fps: 60, segmentMin: 5 })
    expect(options(view, 'record.segmentMin')[0]).toBe('desktop.settings.rec.segmentOff')
  })

  it('the folder note shows the default recording folder; a picked folder is saved', async () => {
    const { core, view } = await recordPage()
    expect(view.find('.path').text()).toBe('/home/me/Videos/Corvane Capture')
    core.answer('pick_record_dir', '/data/rec')
    await view.find('[data-action="dir-pick"]').trigger('click')
    await flush()
    expect(core.saved()[0].record.saveDir).toBe('/data/rec')
  })

  const cameraRows: [string, unknown[], 'list' | 'note' | 'none'][] = [
    ['no camera shows the note', [], 'note'],
    ['one camera shows no row', [{ id: 'v0', name: 'Webcam' }], 'none'],
    ['two cameras show the list', [{ id: 'v0', name: 'Webcam' }, { id: 'v1', name: 'Capture card' }], 'list'],
  ]
  it.each(cameraRows)('%s', async (_name, cameras, shown) => {
    const { view } = await recordPage(undefined, cameras)
    expect(field(view, 'record.cam.device').exists()).toBe(shown === 'list')
    expect(view.find('[data-note="no-camera"]').exists()).toBe(shown === 'note')
    if (shown === 'list') expect(options(view, 'record.cam.device')).toEqual(['desktop.settings.cam.deviceDefault', 'Webcam', 'Capture card'])
  })

  it('a missing cam_devices counts as no camera', async () => {
    const core = installSettingsCore({ platform: recPlatform() })
    core.answer('cam_devices', new CoreFailure('Command cam_devices not found'))
    const view = await mountSettings('/index.html?page=record')
    expect(view.find('[data-note="no-camera"]').exists()).toBe(true)
  })

  it('a bubble size of 245 gives five entries with the custom one in the middle', async () => {
    const { core, view } = await recordPage(withRecord((r) => (r.record.cam.size = 245)))
    expect(options(view, 'record.cam.size')).toEqual([
      'desktop.cam.sizes.s',
      'desktop.cam.sizes.m',
      '245 pt (scrolled)',
      'desktop.cam.sizes.l',
      'desktop.cam.sizes.xl',
    ])
    expect((field(view, 'record.cam.size').element as HTMLSelectElement).value).toBe('245')
    await field(view, 'record.cam.size').setValue('280')
    await flush()
    expect(core.saved()[0].record.cam).toMatchObject({ size: 280, shape: 'circle', x: 0.86 })
  })

  it('offers the camera shapes and key colours the record bar shares, in menu order', async () => {
    const { core, view } = await recordPage()
    const values = field(view, 'record.cam.shape').findAll('option').map((o) => (o.element as HTMLOptionElement).value)
    expect(values).toEqual([...camShapes])
    await field(view, 'record.cam.keyMode').setValue('blue')
    await flush()
    expect(core.saved()[0].record.cam).toMatchObject({ key: true, keyColor: camKeyBlue })
  })

  it('switching the key mode from green to custom starts from white', async () => {
    const { core, view } = await recordPage(withRecord((r) => (r.record.cam.key = true)))
    expect((field(view, 'record.cam.keyMode').element as HTMLSelectElement).value).toBe('green')
    expect(field(view, 'record.cam.keyColor').exists()).toBe(false)
    await field(view, 'record.cam.keyMode').setValue('custom')
    await flush()
    expect(core.saved()[0].record.cam).toMatchObject({ key: true, keyColor: '#ffffff' })
    expect(field(view, 'record.cam.keyColor').exists()).toBe(true)
  })

  it('from custom back to custom keeps the chosen colour; off keeps it too', async () => {
    const { core, view } = await recordPage(
      withRecord((r) => {
        r.record.cam.key = true
        r.record.cam.keyColor = '#123456'
      }),
    )
    await field(view, 'record.cam.keyMode').setValue('off')
    await flush()
    expect(core.saved()[0].record.cam).toMatchObject({ key: false, keyColor: '#123456' })
    expect(field(view, 'record.cam.keyStrength').exists()).toBe(false)
  })

  it('the strength list saves a number', async () => {
    const { core, view } = await recordPage(withRecord((r) => (r.record.cam.key = true)))
    await field(view, 'record.cam.keyStrength').setValue('0.75')
    await flush()
    expect(core.saved()[0].record.cam.keyStrength).toBe(0.75)
  })

  it('without recordCamera there is no camera card', async () => {
    const { view } = await recordPage(undefined, [], recPlatform({ recordCamera: false }))
    expect(field(view, 'record.camera').exists()).toBe(false)
  })

  it('the camera permission button asks for the camera pane', async () => {
    const { core, view } = await recordPage()
    await view.find('[data-action="cam-permission"]').trigger('click')
    expect(core.commands().find((m) => m.cmd === 'open_permission_settings')?.args).toEqual({ id: 'camera' })
  })

  it('resetting Screen Rec restores the camera look and folder but keeps the audio source', async () => {
    const { core, view } = await recordPage(
      withRecord((r) => {
        r.record.audioSource = 'both'
        r.record.saveDir = '/x'
        r.record.cam.shape = 'wide'
      }),
    )
    await view.find('footer .reset').trigger('click')
    await flush()
    expect(core.saved()).toEqual([withRecord((r) => (r.record.audioSource = 'both'))])
  })
})

describe('Audio Rec page', () => {
  it('saves the audio source and leads to the Screen Rec page for the folder', async () => {
    const core = installSettingsCore({ platform: recPlatform() })
    const view = await mountSettings('/index.html?page=audio')
    expect(options(view, 'record.audioSource')).toEqual(['desktop.rec.src.mic', 'desktop.rec.src.sys', 'desktop.rec.src.both'])
    await field(view, 'record.audioSource').setValue('sys')
    await flush()
    expect(core.saved()[0].record.audioSource).toBe('sys')
    await view.find('[data-action="dir-same"]').trigger('click')
    await flush()
    expect(view.find('h1').text()).toBe('desktop.settings.page.record')
  })
})

describe('Account page', () => {
  it('signed out shows the sign-in row; a sign-in event shows the member; signing out turns it back', async () => {
    installSettingsCore()
    const view = await mountSettings('/index.html?page=account')
    expect(view.find('[data-action="sign-in"]').exists()).toBe(true)
    emit('account:changed', { signedIn: true, member: { id: 42, email: 'a@b.c', nickname: 'Ann', avatar: '' }, refreshedAt: 1 })
    await flush()
    expect(view.find('.member .name').text()).toBe('Ann')
    expect(view.find('.member .email').text()).toBe('a@b.c')
    expect(view.find('.kr-avatar.letter').text()).toBe('A')
    emit('account:changed', { signedIn: false, member: null })
    await flush()
    expect(view.find('[data-action="sign-in"]').exists()).toBe(true)
  })

  it('a member whose nickname is empty is shown by e-mail in both lines', async () => {
    installSettingsCore()
    mergeAccount({ signedIn: true, member: { id: 7, email: 'x@y.z', nickname: '', avatar: 'https://img/a.png' } })
    const view = await mountSettings('/index.html?page=account')
    expect(view.find('.member .name').text()).toBe('x@y.z')
    expect(view.find('.member .email').text()).toBe('x@y.z')
    expect(view.find('img.kr-avatar').attributes('referrerpolicy')).toBe('no-referrer')
    mergeAccount({ signedIn: false, member: null })
  })

  it('a status without refreshedAt keeps the earlier value', () => {
    mergeAccount({ refreshedAt: 5 })
    mergeAccount({ signedIn: false })
    expect(accountState.refreshedAt).toBe(5)
  })
})

describe('Tutorials page', () => {
  async function tutorials(settings?: SettingsRecord, caps = {}) {
    installSettingsCore({ platform: linuxPlatform(caps), settings })
    return mountSettings('/index.html?page=tutorial')
  }
  const card = (view: VueWrapper, id: string) => view.find(`[data-feature="${id}"]`)

  it('without record the record and audio cards are absent; without menubarDivider the menubar card', async () => {
    const view = await tutorials(undefined, { record: false, menubarDivider: false })
    expect(card(view, 'record').exists()).toBe(false)
    expect(card(view, 'audio').exists()).toBe(false)
    expect(card(view, 'menubar').exists()).toBe(false)
    expect(card(view, 'snip').exists()).toBe(true)
  })

  it('modes with all six shortcuts cleared shows no key line', async () => {
    const view = await tutorials(
      withRecord((r) => {
        for (const a of ['perf', 'preset', 'last', 'window', 'delay', 'multi'] as const) r.shortcuts[a] = ''
      }),
    )
    expect(card(view, 'modes').find('.keys').exists()).toBe(false)
    expect(card(view, 'modes').findAll('li')).toHaveLength(3)
  })

  it('image, annot, video and convert never have a key line', async () => {
    const view = await tutorials(undefined, { videoConvert: true })
    for (const id of ['image', 'annot', 'video', 'convert']) expect(card(view, id).find('.keys').exists()).toBe(false)
  })

  it('key pairs follow the action order, skip empty shortcuts and follow "settings:changed"', async () => {
    const view = await tutorials()
    expect(card(view, 'pin').findAll('kbd').map((k) => k.text())).toEqual(['Alt+S', 'Alt+F', 'Alt+H'])
    emit('settings:changed', withRecord((r) => (r.shortcuts.pins = '')))
    await flush()
    expect(card(view, 'pin').findAll('kbd').map((k) => k.text())).toEqual(['Alt+S', 'Alt+H'])
  })
})
