import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeCanvas } from '../annot/fakeCanvas'

const invoke = vi.fn()
vi.mock('../ipc/core', () => ({ invokeCommand: (...args: unknown[]) => invoke(...args), listenEvent: vi.fn() }))

import { TranslateError } from '../lookup/translate'
import {
  buildOcrText,
  cloudReadImage,
  downscaleImage,
  joinRowTranslations,
  scaledSize,
  type CloudOcrLine,
  type OcrLine,
} from './layout'

// A full-width line of normal height at row `n` of a page.
const row = (text: string, n: number, w = 0.9, x = 0.05): OcrLine => ({ text, x, y: 0.1 + n * 0.05, w, h: 0.03 })
const boxless = (text: string): OcrLine => ({ text, x: 0, y: 0, w: 0, h: 0 })

describe('buildOcrText with joining on: the text rules', () => {
  const cases: [string, string[], string, number[][]][] = [
    ['two wrapped lines make one paragraph', ['The quick brown', 'fox jumps over'], 'The quick brown fox jumps over', [[0, 1]]],
    ['a hyphenated word is closed up', ['infor-', 'mation'], 'information', [[0, 1]]],
    ['a hyphen before a capital stays and gets a space', ['Jean-', 'Paul'], 'Jean- Paul', [[0, 1]]],
    ['a hyphen after a digit is no word break', ['page 3-', 'four'], 'page 3- four', [[0, 1]]],
    ['kana lines are put together without a space', ['今日は', 'いい天気'], '今日はいい天気', [[0, 1]]],
    ['a wide first character needs no space either', ['Hello', '世界'], 'Hello世界', [[0, 1]]],
    ['a Hangul end needs no space', ['안녕', 'world'], '안녕world', [[0, 1]]],
    ['a full-width form counts as wide', ['ＡＢＣ', 'def'], 'ＡＢＣdef', [[0, 1]]],
    ['a full stop ends the paragraph', ['It is done.', 'next one'], 'It is done.\nnext one', [[0], [1]]],
    ['a closing quote after the mark still ends it', ['he said yes!”', 'then left'], 'he said yes!”\nthen left', [[0], [1]]],
    ['several closing marks after the mark', ['(really?）」', 'more'], '(really?）」\nmore', [[0], [1]]],
    ['a colon ends it', ['as follows:', 'one thing'], 'as follows:\none thing', [[0], [1]]],
    ['an ellipsis ends it', ['and so on…', 'after'], 'and so on…\nafter', [[0], [1]]],
    ['a full-width full stop ends it', ['终于。', '然后'], '终于。\n然后', [[0], [1]]],
    ['a closing mark without a sentence mark does not end it', ['word)', 'more'], 'word) more', [[0, 1]]],
    ['lines are trimmed before joining', ['  The quick  ', '\tbrown fox '], 'The quick brown fox', [[0, 1]]],
  ]
  it.each(cases)('%s', (_name, texts, text, rows) => {
    expect(buildOcrText(texts.map((t, n) => row(t, n)), true)).toEqual({ text, rows })
  })

  const markers: [string, boolean][] = [
    ['1. first item', true],
    ['12) twelfth', true],
    ['123、third', true],
    ['②second', true],
    ['⑳ twentieth', true],
    ['• bullet', true],
    ['· middle dot', true],
    ['▪ square', true],
    ['● round', true],
    ['◦ hollow', true],
    ['- dash', true],
    ['– en dash', true],
    ['— em dash', true],
    ['* star', true],
    ['(a) lettered', false],
    ['・katakana dot', false],
    ['1234. too many digits', false],
    ['㉑ beyond twenty', false],
    ['12 no mark', false],
  ]
  it.each(markers)('the line %j starts a list item: %s', (second, starts) => {
    const layout = buildOcrText([row('Intro text', 0), row(second, 1)], true)
    expect(layout.rows).toEqual(starts ? [[0], [1]] : [[0, 1]])
  })

  it('skips an empty first line; the next line still starts the first paragraph', () => {
    const layout = buildOcrText([row('   ', 0), row('• one', 1), row('• two', 2)], true)
    expect(layout).toEqual({ text: '• one\n• two', rows: [[1], [2]] })
  })

  it('skips an empty line in the middle without breaking the paragraph', () => {
    const layout = buildOcrText([boxless('alpha'), boxless(''), boxless('beta')], true)
    expect(layout).toEqual({ text: 'alpha beta', rows: [[0, 2]] })
  })

  it('decides by the text alone when no line has a box', () => {
    const lines = ['First line', 'wraps here.', 'Second', '1. item'].map(boxless)
    expect(buildOcrText(lines, true)).toEqual({
      text: 'First line wraps here.\nSecond\n1. item',
      rows: [[0, 1], [2], [3]],
    })
  })

  it('gives nothing for no lines', () => {
    expect(buildOcrText([], true)).toEqual({ text: '', rows: [] })
    expect(buildOcrText([], false)).toEqual({ text: '', rows: [] })
  })
})

describe('buildOcrText with joining on: the box rules', () => {
  const lineAt = (text: string, y: number, w = 0.9, h = 0.03, x = 0.05): OcrLine => ({ text, x, y, w, h })
  const cases: [string, OcrLine[], number[][]][] = [
    ['a gap of more than a line height starts a paragraph', [lineAt('one', 0.1), lineAt('two', 0.1 + 0.03 + 0.031)], [[0], [1]]],
    ['a gap of exactly the median height does not', [lineAt('one', 0.1), lineAt('two', 0.1 + 0.03 + 0.03)], [[0, 1]]],
    ['a line above the previous top is a new column', [lineAt('left col', 0.5, 0.4), lineAt('right col', 0.1, 0.4, 0.03, 0.55)], [[0], [1]]],
    ['a line overlapping the previous one is no new column', [lineAt('one', 0.1), lineAt('two', 0.09)], [[0, 1]]],
    ['a short previous line ends its paragraph', [lineAt('wide line', 0.1), lineAt('short', 0.14, 0.4), lineAt('next para', 0.18)], [[0, 1], [2]]],
    ['a previous line at 0.55 of the median width is not short', [lineAt('a', 0.1, 1), lineAt('b', 0.14, 0.55), lineAt('c', 0.18, 1)], [[0, 1, 2]]],
    ['the box test needs a box on both lines', [lineAt('boxed', 0.1, 0.1), boxless('boxless'), lineAt('boxed', 0.9)], [[0, 1, 2]]],
    // Far below 'one' but right under the empty line, which is its previous line.
    ['an empty line still counts as the previous line', [lineAt('one', 0.1), lineAt('', 0.5), lineAt('two', 0.54)], [[0, 2]]],
  ]
  it.each(cases)('%s', (_name, lines, rows) => {
    expect(buildOcrText(lines, true).rows).toEqual(rows)
  })

  it('uses the upper middle height of an even count as the median', () => {
    // Heights 0.01, 0.02, 0.04, 0.05: the median is 0.04, so a gap of 0.035 does not break.
    const lines = [lineAt('a', 0.1, 0.9, 0.01), lineAt('b', 0.11, 0.9, 0.02), lineAt('c', 0.13, 0.9, 0.04), lineAt('d', 0.205, 0.9, 0.05)]
    expect(buildOcrText(lines, true).rows).toEqual([[0, 1, 2, 3]])
    // With the lower middle (0.02) the same gap would break.
    const moved = [...lines.slice(0, 3), lineAt('d', 0.17 + 0.041, 0.9, 0.05)]
    expect(buildOcrText(moved, true).rows).toEqual([[0, 1, 2], [3]])
  })

  it('ignores boxless lines when taking the medians', () => {
    // Widths without the zeros: 1, 1, 1 (median 1); with them the median would be 0.
    const lines = [lineAt('a', 0.1, 1), boxless(''), boxless(''), boxless(''), lineAt('b', 0.14, 0.5), lineAt('c', 0.18, 1)]
    expect(buildOcrText(lines, true).rows).toEqual([[0, 4], [5]])
  })
})

describe('buildOcrText with joining off', () => {
  it('keeps one line per line and an empty line as an empty line', () => {
    expect(buildOcrText([boxless(' a '), boxless(''), boxless('b')], false)).toEqual({
      text: 'a\n\nb',
      rows: [[0], [1], [2]],
    })
  })

  it('does not join even wrapped lines', () => {
    expect(buildOcrText([row('The quick brown', 0), row('fox', 1)], false).text).toBe('The quick brown\nfox')
  })
})

describe('joinRowTranslations', () => {
  const lines: CloudOcrLine[] = [
    { ...boxless('The quick'), tr: ' Der schnelle ' },
    { ...boxless('brown fox.'), tr: 'braune Fuchs.' },
    { ...boxless('skipped'), tr: '   ' },
    { ...boxless('no tr') },
    { ...boxless('Next'), tr: '下一个' },
    { ...boxless('line'), tr: '段落' },
  ]
  const cases: [string, number[][], string, string][] = [
    ['joins with spaces for English', [[0, 1], [4, 5]], 'en', 'Der schnelle braune Fuchs.\n下一个 段落'],
    ['joins with nothing for other targets', [[0, 1], [4, 5]], 'zh-Hans', 'Der schnellebraune Fuchs.\n下一个段落'],
    ['drops blank and missing translations', [[0, 2, 3, 1]], 'en', 'Der schnelle braune Fuchs.'],
    ['drops rows that end up empty', [[2], [0], [3], [5]], 'ja', 'Der schnelle\n段落'],
    ['gives nothing without any translation', [[2, 3]], 'en', ''],
    ['gives nothing for no rows', [], 'en', ''],
    ['ignores indices outside the lines', [[0, 9]], 'en', 'Der schnelle'],
  ]
  it.each(cases)('%s', (_name, rows, target, text) => {
    expect(joinRowTranslations(lines, rows, target)).toBe(text)
  })
})

describe('scaledSize', () => {
  const cases: [number, number, number | undefined, [number, number]][] = [
    [4000, 1000, undefined, [2048, 512]],
    [1000, 4000, undefined, [512, 2048]],
    [100, 50, undefined, [100, 50]],
    [2048, 2048, undefined, [2048, 2048]],
    [3000, 1001, undefined, [2048, 683]],
    [100000, 10, undefined, [2048, 1]],
    [400, 100, 200, [200, 50]],
  ]
  it.each(cases)('%i x %i (longest %s) becomes %j', (w, h, longest, [sw, sh]) => {
    expect(scaledSize(w, h, longest)).toEqual({ width: sw, height: sh })
  })
})

describe('downscaleImage', () => {
  let dataUrl = 'data:image/jpeg;base64,QUJD'
  let toDataUrl: ReturnType<typeof vi.spyOn>

  beforeEach(() => {
    dataUrl = 'data:image/jpeg;base64,QUJD'
    toDataUrl = vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => dataUrl)
  })
  afterEach(() => {
    vi.restoreAllMocks()
    vi.unstubAllGlobals()
  })

  const withBitmap = (width: number, height: number) => {
    const close = vi.fn()
    const decode = vi.fn(async () => ({ width, height, close }))
    vi.stubGlobal('createImageBitmap', decode)
    return { decode, close }
  }

  it('draws a 4000 x 1000 image at 2048 x 512 over white and encodes JPEG at 0.85', async () => {
    const canvases = installFakeCanvas()
    const { close } = withBitmap(4000, 1000)
    await expect(downscaleImage(new Blob(['x']))).resolves.toBe('QUJD')
    const ctx = canvases.contexts[0]
    expect([ctx.canvas.width, ctx.canvas.height]).toEqual([2048, 512])
    const names = ctx.ops.map((op) => op[0])
    // White goes down before the picture, so transparent parts come out white.
    expect(names.indexOf('=fillStyle')).toBeLessThan(names.indexOf('fillRect'))
    expect(names.indexOf('fillRect')).toBeLessThan(names.indexOf('drawImage'))
    expect(ctx.state.fillStyle).toBe('#ffffff')
    expect(ctx.ops.find((op) => op[0] === 'fillRect')).toEqual(['fillRect', 0, 0, 2048, 512])
    expect(ctx.ops.find((op) => op[0] === 'drawImage')?.slice(2)).toEqual([0, 0, 2048, 512])
    expect(toDataUrl).toHaveBeenCalledWith('image/jpeg', 0.85)
    expect(close).toHaveBeenCalled()
  })

  it('keeps a 100 x 50 image at its size', async () => {
    const canvases = installFakeCanvas()
    withBitmap(100, 50)
    await downscaleImage(new Uint8Array([1, 2, 3]))
    expect([canvases.contexts[0].canvas.width, canvases.contexts[0].canvas.height]).toEqual([100, 50])
  })

  it('answers empty text when the encoder gives an address without data', async () => {
    installFakeCanvas()
    withBitmap(10, 10)
    dataUrl = 'data:,'
    await expect(downscaleImage(new Blob(['x']))).resolves.toBe('')
    dataUrl = 'nonsense'
    await expect(downscaleImage(new Blob(['x']))).resolves.toBe('')
  })

  it('rejects with the decoder error for an image that cannot be read', async () => {
    installFakeCanvas()
    vi.stubGlobal('createImageBitmap', vi.fn(async () => Promise.reject(new Error('bad image'))))
    await expect(downscaleImage(new Blob(['%PDF']))).rejects.toThrow('bad image')
  })
})

describe('cloudReadImage', () => {
  beforeEach(() => {
    invoke.mockReset()
    installFakeCanvas()
    vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => 'data:image/jpeg;base64,SlBH')
    vi.stubGlobal('createImageBitmap', vi.fn(async () => ({ width: 4000, height: 1000, close: () => undefined })))
  })
  afterEach(() => {
    invoke.mockReset()
    vi.restoreAllMocks()
    vi.unstubAllGlobals()
  })

  async function failure(p: Promise<unknown>): Promise<TranslateError> {
    try {
      await p
    } catch (e) {
      return e as TranslateError
    }
    throw new Error('resolved')
  }

  it('refuses the same language and a signed-out user without calling the service', async () => {
    const same = await failure(cloudReadImage(new Blob(['x']), 'en', 'en', true))
    expect([same.kind, same.from, same.to]).toEqual(['same', 'en', 'en'])
    // Same language is checked before the sign-in.
    expect((await failure(cloudReadImage(new Blob(['x']), 'ja', 'ja', false))).kind).toBe('same')
    const login = await failure(cloudReadImage(new Blob(['x']), 'en', 'ja', false))
    expect([login.kind, login.from, login.to]).toEqual(['login', 'en', 'ja'])
    expect(invoke).not.toHaveBeenCalled()
  })

  it('posts the shrunk JPEG with both languages and reads boxes in thousandths', async () => {
    invoke.mockResolvedValue({
      from: 'ja',
      lines: [
        { text: 'こんにちは', tr: 'Hello', box: [100, 200, 600, 250] },
        { text: 'three numbers', tr: 'x', box: [1, 2, 3] },
        { text: 'a word in the box', box: [0, 0, 'a', 10] },
        { text: 'no box' },
        { tr: 42, box: null },
      ],
    })
    const result = await cloudReadImage(new Blob(['png']), 'en', 'zh-Hans', true)
    expect(invoke).toHaveBeenCalledWith('api_call', {
      method: 'POST',
      path: '/translate/image',
      query: null,
      body: { image: 'SlBH', from: 'en', to: 'zh-Hans' },
    })
    expect(result.from).toBe('ja')
    expect(result.lines[0]).toEqual({ text: 'こんにちは', tr: 'Hello', x: 0.1, y: 0.2, w: 0.5, h: expect.closeTo(0.05, 9) })
    expect(result.lines[1]).toEqual({ text: 'three numbers', tr: 'x', x: 0, y: 0, w: 0, h: 0 })
    expect(result.lines[2]).toMatchObject({ x: 0, y: 0, w: 0, h: 0 })
    expect(result.lines[3]).toEqual({ text: 'no box', x: 0, y: 0, w: 0, h: 0 })
    expect(result.lines[4]).toEqual({ text: '', x: 0, y: 0, w: 0, h: 0 })
  })

  it('treats a cloud line with a three-number box as a line without a box in the layout', async () => {
    invoke.mockResolvedValue({
      from: 'en',
      lines: [
        { text: 'Top line', tr: 'a', box: [50, 100, 950, 130] },
        { text: 'far below', tr: 'b', box: [1, 2, 3] },
      ],
    })
    const { lines } = await cloudReadImage(new Blob(['png']), 'en', 'ja', true)
    // Without a box the gap rule cannot split them.
    expect(buildOcrText(lines, true).rows).toEqual([[0, 1]])
  })

  it('answers no lines for an answer without a list', async () => {
    invoke.mockResolvedValue(null)
    await expect(cloudReadImage(new Blob(['png']), 'en', 'ja', true)).resolves.toEqual({ lines: [], from: 'en' })
  })

  const errors: [string, unknown, string, string][] = [
    ['401 asks for a sign-in', { code: 401, message: 'Please sign in' }, 'login', 'login'],
    ['4108 asks for consent', { code: 4108, message: 'consent needed' }, 'consent', 'consent'],
    ['another code fails with the message', { code: 5000, message: 'Quota used up' }, 'failed', 'Quota used up'],
    ['a network error fails with its text', { code: -2, message: 'No network' }, 'failed', 'No network'],
    ['a plain text fails with the text', 'boom', 'failed', 'boom'],
  ]
  it.each(errors)('%s', async (_name, error, kind, message) => {
    invoke.mockRejectedValue(error)
    const e = await failure(cloudReadImage(new Blob(['png']), 'en', 'ja', true))
    expect(e).toBeInstanceOf(TranslateError)
    expect([e.kind, e.from, e.to, e.message]).toEqual([kind, 'en', 'ja', message])
  })

  it('passes an undecodable image on as the decoder error and calls nothing', async () => {
    vi.stubGlobal('createImageBitmap', vi.fn(async () => Promise.reject(new Error('cannot decode'))))
    await expect(cloudReadImage(new Blob(['heic']), 'en', 'ja', true)).rejects.toThrow('cannot decode')
    expect(invoke).not.toHaveBeenCalled()
  })
})
