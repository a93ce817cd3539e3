import { enableAutoUnmount, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import ImageView from './ImageView.vue'
import { fitPicture, isAcceptedImage } from './image'
import { CoreFailure, enTexts, flush, installOcrCore, testSettings, threeParagraphs, type OcrCore } from './testing'

enableAutoUnmount(afterEach)

let core: OcrCore
let stageCallbacks: ((entries: { contentRect: { width: number; height: number } }[]) => void)[]
let revoked: string[]

beforeEach(() => {
  core = installOcrCore()
  core.answerApi('/translate/text', (body: { lines: string[] }) => ({ tr: [`T(${body.lines[0]})`] }))
  stageCallbacks = []
  revoked = []
  let made = 0
  vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:image-${++made}`)
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url: string) => void revoked.push(url))
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(run: (entries: { contentRect: { width: number; height: number } }[]) => void) {
        stageCallbacks.push(run)
      }
      observe() {}
      disconnect() {}
    },
  )
})

afterEach(() => {
  vi.unstubAllGlobals()
})

const png = (name = 'shot.png', bytes = [0x89, 0x50, 0x4e, 0x47]) => new File([new Uint8Array(bytes)], name, { type: 'image/png' })
const pdf = () => new File(['%PDF-1.7'], 'paper.pdf', { type: 'application/pdf' })

async function mountImage() {
  const view = mount(ImageView, { global: { plugins: [enTexts()] }, attachTo: document.body })
  await flush()
  return view
}

async function drop(view: VueWrapper, files: File[]) {
  const event = new Event('drop', { bubbles: true, cancelable: true })
  Object.defineProperty(event, 'dataTransfer', { value: { files, dropEffect: 'none' } })
  view.find('[data-testid="left"]').element.dispatchEvent(event)
  await flush()
}

function paste(items: { kind: string; type: string; file?: File }[]): Event {
  const event = new Event('paste', { bubbles: true, cancelable: true })
  Object.defineProperty(event, 'clipboardData', {
    value: { items: items.map((item) => ({ kind: item.kind, type: item.type, getAsFile: () => item.file ?? null })) },
  })
  window.dispatchEvent(event)
  return event
}

async function choose(view: VueWrapper, file: File) {
  const input = view.find('[data-testid="chooser"]').element as HTMLInputElement
  Object.defineProperty(input, 'files', { value: [file], configurable: true })
  await view.find('[data-testid="chooser"]').trigger('change')
  await flush()
  return input
}

const textOf = (view: VueWrapper) => (view.find('textarea').element as HTMLTextAreaElement).value

describe('accepted image files', () => {
  const cases: [string, string, boolean][] = [
    ['shot.png', 'image/png', true],
    ['photo.jpg', 'image/JPEG', true],
    ['x', 'image/jpg', true],
    ['scan.TIF', '', true],
    ['scan.tiff', '', true],
    ['IMG_1.HEIC', '', true],
    ['a.heif', 'image/heif', true],
    ['a.webp', 'image/webp', true],
    ['a.gif', 'image/gif', true],
    ['a.bmp', 'image/bmp', true],
    ['paper.pdf', 'application/pdf', false],
    ['drawing.svg', 'image/svg+xml', false],
    ['notes.txt', 'text/plain', false],
    ['png', '', false],
  ]
  it.each(cases)('%s of type %j: %s', (name, type, accepted) => {
    expect(isAcceptedImage({ name, type })).toBe(accepted)
  })
})

describe('fitting the picture', () => {
  const cases: [string, [number, number], [number, number], [number, number] | null][] = [
    ['a large picture is scaled down to the width', [4000, 3000], [600, 548], [600, 450]],
    ['a small picture is never enlarged', [300, 200], [600, 548], [300, 200]],
    ['a tall picture is scaled down to the height', [1000, 4000], [600, 548], [125, 500]],
    ['an area smaller than the row gives nothing to show', [100, 100], [600, 40], [0, 0]],
    ['sizes are floored', [1001, 1001], [500, 548], [500, 500]],
    ['no size before the image has loaded', [0, 0], [600, 548], null],
  ]
  it.each(cases)('%s', (_name, [nw, nh], [aw, ah], expected) => {
    const box = fitPicture({ width: nw, height: nh }, { width: aw, height: ah })
    expect(box ? [box.width, box.height] : null).toEqual(expected)
  })

  it('the shown picture takes the fitted size once the image has loaded', async () => {
    const view = await mountImage()
    await drop(view, [png()])
    stageCallbacks.forEach((run) => run([{ contentRect: { width: 600, height: 548 } }]))
    await flush()
    expect(view.find('[data-testid="picture"]').attributes('style') ?? '').toBe('')
    const img = view.find('img').element
    Object.defineProperty(img, 'naturalWidth', { value: 4000 })
    Object.defineProperty(img, 'naturalHeight', { value: 3000 })
    await view.find('img').trigger('load')
    await flush()
    const style = (view.find('[data-testid="picture"]').element as HTMLElement).style
    expect([style.width, style.height]).toEqual(['600px', '450px'])
  })
})

describe('ImageView: ways in', () => {
  it('offers the drop area and screenshot translation with its shortcut before an image', async () => {
    const view = await mountImage()
    expect(view.find('[data-testid="drop"]').text()).toContain('Drop an image here')
    expect(view.find('[data-testid="drop"]').text()).toContain('Ctrl+V')
    const capture = view.find('[data-testid="capture"]')
    expect(capture.text()).toBe('Or capture part of the screen (Alt+T)')
    await capture.trigger('click')
    await flush()
    expect(core.commands().find((c) => c.cmd === 'start_capture')?.args).toEqual({ ocr: false })
  })

  it.each([
    ['no shortcut for capture', 'pc', '', 'Or capture part of the screen'],
    ['the mac style without platform information', '', 'Alt+T', 'Or capture part of the screen (⌥T)'],
  ])('the capture link with %s', async (_name, keyStyle, capture, text) => {
    core.answer('get_settings', { settings: testSettings({ shortcuts: { capture } }), shortcutErrors: [] })
    core.answer('platform_info', keyStyle ? { keyStyle } : new CoreFailure('no platform'))
    const view = await mountImage()
    expect(view.find('[data-testid="capture"]').text()).toBe(text)
  })

  it('a dropped PDF is ignored; a PDF dropped with a PNG loads the PNG', async () => {
    const view = await mountImage()
    await drop(view, [pdf()])
    expect(core.recognitions).toHaveLength(0)
    expect(view.find('[data-testid="drop"]').exists()).toBe(true)
    await drop(view, [pdf(), png('b.png', [1, 2, 3])])
    expect(core.recognitions).toHaveLength(1)
    expect([...core.recognitions[0].body]).toEqual([1, 2, 3])
  })

  it('sends the bytes of the file, never the file object itself', async () => {
    const view = await mountImage()
    await drop(view, [png('b.png', [5, 6])])
    expect(core.recognitions[0].sentBlob).toBe(false)
    expect([...core.recognitions[0].body]).toEqual([5, 6])
  })

  it('a dropped "scan.TIF" without a type is accepted and sent unchanged', async () => {
    const view = await mountImage()
    await drop(view, [new File([new Uint8Array([0x49, 0x49, 0x2a, 0])], 'scan.TIF', { type: '' })])
    expect([...core.recognitions[0].body]).toEqual([0x49, 0x49, 0x2a, 0])
  })

  it('dragging over tints the page, leaving the page clears it', async () => {
    const view = await mountImage()
    const left = view.find('[data-testid="left"]')
    await left.trigger('dragover')
    expect(left.classes()).toContain('over')
    await view.trigger('dragleave')
    expect(view.find('[data-testid="left"]').classes()).not.toContain('over')
  })

  it('a pasted image file is loaded and the normal paste suppressed', async () => {
    await mountImage()
    const event = paste([
      { kind: 'string', type: 'text/plain' },
      { kind: 'file', type: 'image/png', file: png('clip.png', [9, 9]) },
    ])
    await flush()
    expect(event.defaultPrevented).toBe(true)
    expect([...core.recognitions[0].body]).toEqual([9, 9])
  })

  it('pasting plain text does nothing special', async () => {
    await mountImage()
    core.answer('clipboard_image', null)
    const event = paste([{ kind: 'string', type: 'text/plain' }])
    await flush()
    expect(event.defaultPrevented).toBe(false)
    expect(core.recognitions).toHaveLength(0)
  })

  it.each([
    ['no data at all (an image on X11)', [], { name: 'clipboard.png', type: 'image/png', data: 'CQk=' }, [9, 9]],
    ['a copied file', [{ kind: 'string', type: 'text/uri-list' }], { name: 'a.JPG', type: 'image/jpeg', data: 'AQID' }, [1, 2, 3]],
  ])('a paste with %s loads the image the core reads from the clipboard', async (_n, items, reply, bytes) => {
    const view = await mountImage()
    core.answer('clipboard_image', reply)
    paste(items)
    await flush()
    expect(core.commands().filter((c) => c.cmd === 'clipboard_image')).toHaveLength(1)
    expect([...core.recognitions[0].body]).toEqual(bytes)
    expect(view.find('[data-testid="picture"] img').exists()).toBe(true)
  })

  it.each([
    ['no image', null],
    ['a file type the window does not take', { name: 'a.pdf', type: 'application/pdf', data: 'AQID' }],
    ['damaged data', { name: 'a.png', type: 'image/png', data: '%%%' }],
    ['an empty image', { name: 'a.png', type: 'image/png', data: '' }],
    ['a refusal', new CoreFailure('no display')],
  ])('a clipboard with %s loads nothing', async (_n, reply) => {
    await mountImage()
    core.answer('clipboard_image', reply)
    paste([])
    await flush()
    expect(core.recognitions).toHaveLength(0)
  })

  it('text pasted into the card stays a normal paste and the clipboard is not read', async () => {
    const view = await mountImage()
    await drop(view, [png()])
    await core.recognitions[0].answer(threeParagraphs)
    const event = new Event('paste', { bubbles: true, cancelable: true })
    Object.defineProperty(event, 'clipboardData', { value: { items: [], types: ['text/plain'] } })
    view.find('textarea').element.dispatchEvent(event)
    await flush()
    expect(event.defaultPrevented).toBe(false)
    expect(core.commands().filter((c) => c.cmd === 'clipboard_image')).toHaveLength(0)
    expect(core.recognitions).toHaveLength(1)
  })

  it('choosing the same file twice recognises it twice', async () => {
    const view = await mountImage()
    const file = png()
    const input = await choose(view, file)
    await core.recognitions[0].answer(threeParagraphs)
    expect(input.value).toBe('')
    await choose(view, file)
    expect(core.recognitions).toHaveLength(2)
  })

  it('stops listening to pastes when the page goes away', async () => {
    const view = await mountImage()
    view.unmount()
    paste([{ kind: 'file', type: 'image/png', file: png() }])
    await flush()
    expect(core.recognitions).toHaveLength(0)
  })
})

describe('ImageView: recognition', () => {
  it('shows "Reading the text…", then the card with the recognised text', async () => {
    const view = await mountImage()
    await drop(view, [png()])
    expect(view.find('[data-testid="working"]').text()).toBe('Reading the text…')
    await core.recognitions[0].answer(threeParagraphs)
    expect(view.find('[data-testid="working"]').exists()).toBe(false)
    expect(textOf(view)).toBe('The quick brown fox jumps.\nA second one.\nThird paragraph ends here')
    expect(view.find('img').attributes('src')).toBe('blob:image-1')
  })

  it('a second image sent while the first is recognised shows only the second', async () => {
    const view = await mountImage()
    await drop(view, [png('one.png')])
    await drop(view, [png('two.png')])
    expect(revoked).toEqual(['blob:image-1'])
    await core.recognitions[1].answer([{ text: 'second image', x: 0, y: 0, w: 0, h: 0 }])
    expect(textOf(view)).toBe('second image')
    await core.recognitions[0].answer([{ text: 'first image', x: 0, y: 0, w: 0, h: 0 }])
    expect(textOf(view)).toBe('second image')
    expect(view.find('img').attributes('src')).toBe('blob:image-2')
  })

  it('the first answer arriving first is still dropped once a second file is loading', async () => {
    const view = await mountImage()
    await drop(view, [png('one.png')])
    await drop(view, [png('two.png')])
    await core.recognitions[0].answer([{ text: 'first image', x: 0, y: 0, w: 0, h: 0 }])
    expect(view.find('[data-testid="working"]').exists()).toBe(true)
    await core.recognitions[1].fail({ code: 'failed', detail: 'not an image' })
    expect(view.find('[data-testid="empty"]').text()).toBe('Couldn’t read the text: not an image')
  })

  it('a file the core cannot read still shows the picture and the core detail', async () => {
    const view = await mountImage()
    await drop(view, [new File(['x'], 'photo.heic', { type: 'image/heic' })])
    await core.recognitions[0].fail({ code: 'failed', detail: 'cannot decode image' })
    expect(view.find('img').exists()).toBe(true)
    expect(view.find('[data-testid="empty"]').text()).toBe('Couldn’t read the text: cannot decode image')
  })

  it('outlines exactly the lines of the paragraph under the caret', async () => {
    const view = await mountImage()
    await drop(view, [png()])
    await core.recognitions[0].answer(threeParagraphs)
    const area = view.find('textarea').element as HTMLTextAreaElement
    area.setSelectionRange(45, 45)
    await view.find('textarea').trigger('keyup')
    await flush()
    const boxes = view.findAll('[data-testid="outline"]').map((o) => (o.element as HTMLElement).style)
    expect(boxes.map((s) => [s.left, s.top, s.width, s.height])).toEqual([
      ['5%', `${threeParagraphs[3].y * 100}%`, '90%', '4%'],
      ['5%', `${threeParagraphs[4].y * 100}%`, '90%', '4%'],
    ])
  })

  it('after a cloud reading the outlines follow the cloud lines', async () => {
    installCloudImage()
    core.answerApi('/translate/image', {
      from: 'en',
      lines: [
        { text: 'Cloud one.', tr: '一。', box: [100, 100, 500, 150] },
        { text: 'Cloud two', tr: '二', box: [100, 300, 700, 340] },
      ],
    })
    const view = await mountImage()
    await drop(view, [png()])
    await core.recognitions[0].answer(threeParagraphs)
    await view.find('[data-testid="cloud"]').trigger('click')
    await flush()
    const area = view.find('textarea').element as HTMLTextAreaElement
    expect(area.value).toBe('Cloud one.\nCloud two')
    area.setSelectionRange(12, 12)
    await view.find('textarea').trigger('mouseup')
    await flush()
    const boxes = view.findAll('[data-testid="outline"]').map((o) => (o.element as HTMLElement).style)
    expect(boxes.map((s) => [s.left, s.top, s.width])).toEqual([['10%', '30%', '60%']])
  })

  it('a new file clears the outlines', async () => {
    const view = await mountImage()
    await drop(view, [png()])
    await core.recognitions[0].answer(threeParagraphs)
    ;(view.find('textarea').element as HTMLTextAreaElement).setSelectionRange(1, 1)
    await view.find('textarea').trigger('mouseup')
    await flush()
    expect(view.findAll('[data-testid="outline"]')).toHaveLength(2)
    await drop(view, [png('next.png')])
    expect(view.findAll('[data-testid="outline"]')).toHaveLength(0)
  })

  it('releases the display address when the page goes away', async () => {
    const view = await mountImage()
    await drop(view, [png()])
    view.unmount()
    expect(revoked).toEqual(['blob:image-1'])
  })
})

function installCloudImage() {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(
    () => ({ fillRect: () => undefined, drawImage: () => undefined, fillStyle: '' }) as never,
  )
  vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => 'data:image/jpeg;base64,QQ==')
  vi.stubGlobal('createImageBitmap', vi.fn(async () => ({ width: 100, height: 100, close: () => undefined })))
}
