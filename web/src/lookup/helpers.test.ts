import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const invoke = vi.fn()
vi.mock('../ipc/core', () => ({ invokeCommand: (...args: unknown[]) => invoke(...args), listenEvent: vi.fn() }))

async function fresh() {
  vi.resetModules()
  return import('./helpers')
}

beforeEach(() => invoke.mockReset())
afterEach(() => {
  invoke.mockReset()
  vi.unstubAllGlobals()
})

describe('classifyLookup', () => {
  it.each([
    ['quotes and comma around an English word are left on', '  “Hello,”  ', { plugin: 'vocab', q: 'Hello' }],
    ['two words are refused', 'hello world', { plugin: 'vocab', q: 'hello world' }],
    ['a hyphenated word is refused', 'e-mail', { plugin: 'vocab', q: 'e-mail' }],
    ['a curly apostrophe is refused', 'don’t', { plugin: 'vocab', q: 'don’t' }],
    ['a digit is accepted', '3D', undefined],
    ['other punctuation is accepted', 'a/b', undefined],
    ['exactly 40 characters are refused', 'a'.repeat(40), { plugin: 'vocab', q: 'a'.repeat(40) }],
    ['41 characters are accepted', 'a'.repeat(41), undefined],
    ['a leading hyphen is accepted', '-ism', undefined],
    ['a short Japanese word is refused', '食べる', { plugin: 'nihongo', q: '食べる' }],
    ['Japanese corner brackets are left on', '「猫」', { plugin: 'nihongo', q: '猫' }],
    ['Chinese is not sent to the Japanese list', '中文', { plugin: 'nihongo', q: '中文' }],
    ['the repeat mark alone is not Japanese', '々', { plugin: 'nihongo', q: '々' }],
    ['mixed text takes the English test', 'Tokyo東京', { plugin: 'nihongo', q: 'Tokyo東京' }],
    ['10 code points of Japanese are refused', 'あいうえおかきくけこ', { plugin: 'nihongo', q: 'あいうえおかきくけこ' }],
    ['a Japanese sentence of 11 code points is accepted', 'あいうえおかきくけこさ', undefined],
    ['astral characters are counted twice', '𠀋'.repeat(1) + 'あいうえおかきくけ', { plugin: 'nihongo', q: '𠀋あいうえおかきくけ' }],
    ['only punctuation gives a target', ' “」。 ', undefined],
    ['empty text gives a target', '', undefined],
  ])('%s', async (_fault, text, expected) => {
    const { classifyLookup } = await import('./helpers')
    expect(classifyLookup(text)).toEqual(expected)
  })
})

describe('cleanLookupText', () => {
  it.each([
    ['the leading run is not removed whole', ' ("‘word', 'word'],
    ['the trailing run is not removed whole', 'word!?。」 ', 'word'],
    ['inner punctuation is removed', 'a, b', 'a, b'],
    ['a closing bracket is removed at the start', ')word', ')word'],
    ['an opening bracket is removed at the end', 'word(', 'word('],
  ])('%s', async (_fault, text, expected) => {
    const { cleanLookupText } = await import('./helpers')
    expect(cleanLookupText(text)).toBe(expected)
  })
})

describe('tokenizeEnglish', () => {
  it.each([
    ["It's well-known.", [["It's", true], [' ', false], ['well-known', true], ['.', false]]],
    ['well- done', [['well', true], ['- ', false], ['done', true]]],
    ['a', [['a', true]]],
    ['  ', [['  ', false]]],
    ['', []],
    ['3D it’s', [['3', false], ['D', true], [' ', false], ['it’s', true]]],
    ["'quoted'", [["'", false], ['quoted', true], ["'", false]]],
  ])('%j', async (text, pieces) => {
    const { tokenizeEnglish } = await import('./helpers')
    const tokens = tokenizeEnglish(text)
    expect(tokens.map((t) => [t.t, t.word])).toEqual(pieces)
    expect(tokens.map((t) => t.t).join('')).toBe(text)
  })
})

describe('the service calls', () => {
  it('callApi sends all four keys with nulls for absent options', async () => {
    const { callApi } = await fresh()
    invoke.mockResolvedValue({ a: 1 })
    await expect(callApi('/x')).resolves.toEqual({ a: 1 })
    expect(invoke).toHaveBeenCalledWith('api_call', { method: 'GET', path: '/x', query: null, body: null })
  })

  it('callApi passes the core ApiError through unchanged', async () => {
    const { callApi, errorCodeOf, errorText } = await fresh()
    invoke.mockRejectedValue({ code: 401, message: 'Please sign in' })
    const e = await callApi('/x').catch((err: unknown) => err)
    expect(e).toEqual({ code: 401, message: 'Please sign in' })
    expect([errorCodeOf(e), errorText(e)]).toEqual([401, 'Please sign in'])
    expect([errorCodeOf('plain'), errorText('plain')]).toEqual([-1, 'plain'])
  })

  it.each([
    ['the word member', { word: { id: 3 } }, { id: 3 }],
    ['no word member', { other: 1 }, undefined],
    ['a null word', { word: null }, undefined],
  ])('pickEnglishWord gives %s', async (_case, answer, expected) => {
    const { pickEnglishWord } = await fresh()
    invoke.mockResolvedValue(answer)
    await expect(pickEnglishWord('cat')).resolves.toEqual(expected)
    expect(invoke).toHaveBeenCalledWith('api_call', {
      method: 'GET', path: '/plugin/vocab/x/pick', query: { q: 'cat' }, body: null,
    })
  })

  it.each([
    ['starred as a boolean', { word: { id: 1 }, starred: 1 }, { word: { id: 1 }, starred: true }],
    ['unstarred when absent', { word: { id: 1 } }, { word: { id: 1 }, starred: false }],
    ['nothing without a word', { starred: true }, undefined],
  ])('pickJapaneseWord: %s', async (_case, answer, expected) => {
    const { pickJapaneseWord } = await fresh()
    invoke.mockResolvedValue(answer)
    await expect(pickJapaneseWord('猫')).resolves.toEqual(expected)
    expect(invoke.mock.calls[0][1].path).toBe('/plugin/nihongo/x/pick')
  })

  it.each([
    ['title differs', true, { name: 'My Editor', title: 'a.txt' }, { title: 'My Editor · a.txt', url: 'app://My%20Editor' }],
    ['title equals the name', true, { name: 'Term', title: 'Term' }, { title: 'Term', url: 'app://Term' }],
    ['no title', true, { name: 'a/b', title: null }, { title: 'a/b', url: 'app://a%2Fb' }],
    ['no app name', true, { name: '', title: 'x' }, {}],
    ['no app', true, null, {}],
    ['unstarring', false, { name: 'Term', title: 'x' }, {}],
  ])('starWord sends the source only when starring with an app: %s', async (_case, on, app, source) => {
    const { starWord } = await fresh()
    invoke.mockResolvedValue(null)
    await starWord('vocab', 42, on, app)
    expect(invoke).toHaveBeenCalledWith('api_call', {
      method: 'POST', path: '/plugin/vocab/x/star', query: null, body: { wordId: 42, on, ...source },
    })
  })

  it('addRecent sends the item and swallows a failure', async () => {
    const { addRecent } = await fresh()
    invoke.mockRejectedValue('store')
    await expect(addRecent('vocab', ' cat ', 'a cat')).resolves.toBeUndefined()
    expect(invoke).toHaveBeenCalledWith('recent_add', { item: { plugin: 'vocab', word: ' cat ', brief: 'a cat' } })
  })
})

describe('resolveMediaUrl', () => {
  it.each([
    ['/img/a.png', 'B/img/a.png'],
    ['img/a.png', 'B/img/a.png'],
    ['//img', 'B//img'],
    ['https://cdn/a.mp3', 'https://cdn/a.mp3'],
    ['http://cdn/a.mp3', 'http://cdn/a.mp3'],
    ['', ''],
  ])('%s', async (path, expected) => {
    const { resolveMediaUrl } = await fresh()
    invoke.mockResolvedValue('B')
    await expect(resolveMediaUrl(path)).resolves.toBe(expected)
  })

  it('asks for the base once while it is known', async () => {
    const { resolveMediaUrl } = await fresh()
    invoke.mockResolvedValue('B')
    await resolveMediaUrl('/a')
    await resolveMediaUrl('/b')
    expect(invoke.mock.calls.filter((c) => c[0] === 'api_base')).toHaveLength(1)
  })

  it('an unreachable base gives the bare path and is asked again next time', async () => {
    const { resolveMediaUrl } = await fresh()
    invoke.mockRejectedValueOnce('down')
    await expect(resolveMediaUrl('/img/a.png')).resolves.toBe('/img/a.png')
    invoke.mockResolvedValueOnce('B')
    await expect(resolveMediaUrl('/img/a.png')).resolves.toBe('B/img/a.png')
    expect(invoke.mock.calls.filter((c) => c[0] === 'api_base')).toHaveLength(2)
  })
})

class FakeAudio {
  static made: FakeAudio[] = []
  paused = false
  constructor(readonly src: string) {
    FakeAudio.made.push(this)
  }
  play() {
    return this.src.includes('refuse') ? Promise.reject(new Error('NotAllowed')) : Promise.resolve()
  }
  pause() {
    this.paused = true
  }
}

describe('pronunciation', () => {
  beforeEach(() => {
    FakeAudio.made = []
    vi.stubGlobal('Audio', FakeAudio)
  })

  it('a second sound stops the first', async () => {
    const { playSound } = await fresh()
    invoke.mockResolvedValue('B')
    await playSound('/one.mp3')
    await playSound('/two.mp3')
    expect(FakeAudio.made.map((a) => [a.src, a.paused])).toEqual([['B/one.mp3', true], ['B/two.mp3', false]])
  })

  it('an empty address plays nothing and a refused playback does not reject', async () => {
    const { playSound, stopSound } = await fresh()
    invoke.mockResolvedValue('B')
    await playSound('')
    expect(FakeAudio.made).toHaveLength(0)
    await expect(playSound('/refuse.mp3')).resolves.toBeUndefined()
    stopSound()
    expect(FakeAudio.made[0].paused).toBe(true)
  })
})

describe('speech', () => {
  class Utterance {
    lang = ''
    constructor(readonly text: string) {}
  }

  it.each([
    ['zh-Hans', 'zh-CN'],
    ['zh-Hant', 'zh-TW'],
    ['ja', 'ja'],
    [undefined, ''],
  ])('language %s is spoken as %j after cancelling the current speech', async (code, lang) => {
    const synth = { cancel: vi.fn(), speak: vi.fn() }
    vi.stubGlobal('speechSynthesis', synth)
    vi.stubGlobal('SpeechSynthesisUtterance', Utterance)
    const { speak } = await fresh()
    speak('hello', code)
    expect(synth.cancel).toHaveBeenCalledBefore(synth.speak)
    expect(synth.speak.mock.calls[0][0]).toMatchObject({ text: 'hello', lang })
  })

  it('empty text or no speech synthesis does nothing', async () => {
    const synth = { cancel: vi.fn(), speak: vi.fn() }
    vi.stubGlobal('speechSynthesis', synth)
    vi.stubGlobal('SpeechSynthesisUtterance', Utterance)
    const { speak, stopSpeaking } = await fresh()
    speak('', 'en')
    expect(synth.speak).not.toHaveBeenCalled()
    stopSpeaking()
    expect(synth.cancel).toHaveBeenCalledOnce()
    vi.stubGlobal('speechSynthesis', undefined)
    expect(() => speak('hello', 'en')).not.toThrow()
    expect(() => stopSpeaking()).not.toThrow()
  })
})
